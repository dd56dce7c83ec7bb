/*
 * Turns text and socket addresses into IpAddress values and back, decides which addresses may be
 * published, and works out where a request came from. Most text goes through parseAddress, which
 * the CIDR, endpoint, publishing and X-Forwarded-For code share, and samePrefix does the bit
 * matching for the fixed range tables and for callers' CIDR lists alike. Parse failures come back
 * as an empty optional or as a Result holding the error text. The only state kept between calls is
 * the range sets in unpublishableReason, built on its first call.
 */
#include "rules/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "rules/whitespace.h"

namespace ddns::server {

namespace {

// The first 96 bits of ::ffff:0:0/96; the four bytes that follow them in a mapped address are the
// IPv4 address.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const IpAddress& address) {
  return address.family == Family::kIPv6 &&
         std::memcmp(address.bytes.data(), kMappedPrefix, 12) == 0;
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
IpAddress unmapped(const IpAddress& address) {
  if (!isMapped(address)) return address;
  IpAddress out;
  out.family = Family::kIPv4;
  std::memcpy(out.bytes.data(), address.bytes.data() + 12, 4);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number without sign or leading zero, at most `max`.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
  // Five digits are enough for the largest limit used here, 65535, and keep value at 99999 or
  // less, so the multiplication below cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  // "0" alone passes, "010" does not: some parsers would read that as octal 8.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// True when the first `prefix` bits of `a` and `b` agree.
bool samePrefix(const std::uint8_t* a, const std::uint8_t* b, int prefix) {
  // Compares the whole bytes first, then the bits left over. For prefix 10, whole is 1 and rest is
  // 2, so one byte must be equal and the next is compared under the mask 0xc0.
  const auto whole = static_cast<std::size_t>(prefix / 8);
  if (std::memcmp(a, b, whole) != 0) return false;
  const int rest = prefix % 8;
  // Besides saving work, this return keeps a[whole] in bounds: at prefix 128 whole is 16, one past
  // the end of the address bytes.
  if (rest == 0) return true;
  // The shift happens in int, so 0xff << 6 is 0x3fc0; the cast drops the high bits and leaves
  // 0xc0.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// One row of the tables below. The network must be text that parseAddress accepts, and the reason
// ends up in the error a caller sees.
struct Range {
  const char* network;
  int prefix;
  const char* reason;
};

// Addresses that never name a host on the internet. Ranges a careful reader
// might expect here and that stay publishable, since hosts do hold them:
// 2002::/16 (6to4) and 2001::/32 (Teredo) are global addresses of their
// hosts; 64:ff9b::/96 (NAT64) is routable to its translator; 198.18.0.0/15
// (benchmarking) is what test labs run on.
constexpr Range kNeverIPv4[] = {
    {"0.0.0.0", 8, "unspecified"},        {"127.0.0.0", 8, "loopback"},
    {"169.254.0.0", 16, "link-local"},    {"224.0.0.0", 4, "multicast"},
    {"255.255.255.255", 32, "broadcast"}, {"240.0.0.0", 4, "reserved"},
};
// These are refused only while allowPrivate is false, unlike the table above, which applies in
// both cases.
constexpr Range kPrivateIPv4[] = {
    {"10.0.0.0", 8, "private"},
    {"172.16.0.0", 12, "private"},
    {"192.168.0.0", 16, "private"},
    {"100.64.0.0", 10, "private (CGNAT)"},
};
constexpr Range kNeverIPv6[] = {
    {"::", 128, "unspecified"},
    {"::1", 128, "loopback"},
    {"::ffff:0:0", 96, "IPv4-mapped"},
    // The rest of ::/96: IPv4-compatible, deprecated since RFC 4291.
    {"::", 96, "IPv4-compatible"},
    {"fe80::", 10, "link-local"},
    {"ff00::", 8, "multicast"},
    // Site-local, deprecated by RFC 3879: no network assigns it any more.
    {"fec0::", 10, "site-local"},
    // RFC 6666: a prefix that routers discard, never a host's.
    {"100::", 64, "discard-only"},
};
constexpr Range kPrivateIPv6[] = {
    {"fc00::", 7, "private (unique local)"},
};

// A table with its networks already parsed, in table order. The reasons are pointers to the string
// literals in the tables, so they need no owner.
struct RangeSet {
  std::vector<std::pair<Cidr, const char*>> ranges;

  template <std::size_t N>
  explicit RangeSet(const Range (&table)[N]) {
    // The parse result is dereferenced without a test, so a mistyped network in a table is
    // undefined behaviour rather than an error message. Check the spelling of each new row.
    for (const Range& range : table) {
      ranges.push_back(
          {{*parseAddress(range.network), range.prefix}, range.reason});
    }
  }

  // The reason of the first range holding `address`, or null.
  const char* find(const IpAddress& address) const {
    for (const auto& [cidr, reason] : ranges) {
      if (cidrContains(cidr, address)) return reason;
    }
    return nullptr;
  }
};

// One X-Forwarded-For entry: an address, an IPv6 one bare or bracketed. A
// port is refused: the proxies this server sits behind add none, and an
// entry read by a guess could name another source.
std::optional<IpAddress> parseForwardedEntry(std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    return parseIPv6(entry.substr(1, entry.size() - 2));
  }
  auto address = parseAddress(entry);
  // A mapped entry names its IPv4 host, as a mapped peer does.
  if (address) *address = unmapped(*address);
  return address;
}

}  // namespace

// Takes one number off the front of the text in each of four rounds.
std::optional<IpAddress> parseIPv4(std::string_view text) {
  IpAddress address;
  address.family = Family::kIPv4;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 3;
    // The first three rounds need a dot after the number and the fourth must find none. This one
    // test refuses both "1.2.3" (no dot in the third round) and "1.2.3.4.5" (a dot in the fourth).
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = parseDecimal(text.substr(0, dot), 255);
    if (!part) return std::nullopt;
    address.bytes[i] = static_cast<std::uint8_t>(*part);
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

// INET6_ADDRSTRLEN counts the terminating NUL, so the longest text let through is one character
// shorter. The copy exists to give inet_pton the terminator that a string_view does not promise.
std::optional<IpAddress> parseIPv6(std::string_view text) {
  // inet_pton takes a C string: a NUL inside the text must not end it early.
  if (text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(text);
  IpAddress address;
  address.family = Family::kIPv6;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

std::optional<IpAddress> parseAddress(std::string_view text) {
  if (auto v4 = parseIPv4(text)) return v4;
  return parseIPv6(text);
}

std::string formatAddress(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == Family::kIPv4) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
           std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  // RFC 5952: hex fields without leading zeros in lower case; the longest
  // run of two or more zero fields (the first of equal runs) becomes "::".
  // Mixed notation only for IPv4-mapped addresses (section 5); glibc's
  // inet_ntop also writes it for ::/96, which the RFC does not ask for.
  const bool mapped = isMapped(address);
  // For a mapped address only the first six fields are written in hex; the last two are printed as
  // a dotted quad at the end.
  const int fields = mapped ? 6 : 8;
  unsigned words[8];
  for (int i = 0; i < 8; ++i) {
    words[i] = static_cast<unsigned>(b[static_cast<std::size_t>(2 * i)] << 8 |
                                     b[static_cast<std::size_t>(2 * i + 1)]);
  }
  int bestStart = -1;
  // Starting at 1 with a strict comparison below means a single zero field is never shortened, and
  // of two equal runs the first is kept. 2001:db8:0:0:1:0:0:1 has runs of two at fields 2 and 5,
  // so it prints as 2001:db8::1:0:0:1.
  int bestLength = 1;
  for (int i = 0; i < fields;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < fields && words[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < fields; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the run except for its last field, which the loop's own increment passes. The "::"
      // already ends in a colon, so the next field adds no separator.
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // to_chars writes no terminator, so the digits end at result.ptr. A field has at most four hex
    // digits, which fits the buffer.
    const auto result = std::to_chars(hex, hex + sizeof hex, words[i], 16);
    out.append(hex, result.ptr);
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    out += std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
           std::to_string(b[14]) + "." + std::to_string(b[15]);
  }
  return out;
}

// The ranges that are never publishable are tested before allowPrivate is looked at, so that
// setting cannot let loopback or multicast through. The hint about the setting is added only to
// the private ranges, where changing it would help.
std::string unpublishableReason(const IpAddress& address, bool allowPrivate) {
  // Static locals are initialised once, and thread-safely, on the first call; later calls only
  // read them.
  static const RangeSet neverIPv4(kNeverIPv4), neverIPv6(kNeverIPv6);
  static const RangeSet privateIPv4(kPrivateIPv4), privateIPv6(kPrivateIPv6);
  const bool v4 = address.family == Family::kIPv4;
  if (const char* never = (v4 ? neverIPv4 : neverIPv6).find(address)) {
    return never;
  }
  if (allowPrivate) return "";
  if (const char* lan = (v4 ? privateIPv4 : privateIPv6).find(address)) {
    return std::string(lan) + ": set allow_private_addresses";
  }
  return "";
}

Result<IpAddress> publishableAddress(std::string_view text, bool allowPrivate) {
  const auto address = parseAddress(text);
  if (!address) {
    return Result<IpAddress>::failure("not an IPv4 or IPv6 address");
  }
  std::string reason = unpublishableReason(*address, allowPrivate);
  if (!reason.empty()) return Result<IpAddress>::failure(std::move(reason));
  return {*address, std::nullopt};
}

// Both branches go through the same lambda, take, so the request's source is held to the same
// rules as a named address. On an error the result carries an empty pair, never one that is half
// filled.
Result<AddressPair> addressesToPublish(const std::vector<std::string>& given,
                                       const IpAddress& source,
                                       bool allowPrivate) {
  AddressPair pair;
  auto take = [&](const IpAddress& address) -> std::optional<Error> {
    std::string reason = unpublishableReason(address, allowPrivate);
    if (!reason.empty()) return Error{std::move(reason)};
    auto& slot = address.family == Family::kIPv4 ? pair.ipv4 : pair.ipv6;
    if (slot) {
      return Error{address.family == Family::kIPv4 ? "two IPv4 addresses"
                                                   : "two IPv6 addresses"};
    }
    slot = address;
    return std::nullopt;
  };
  if (given.empty()) {
    if (auto error = take(source)) {
      // Says that the address was not named in the request, as in "source address is loopback".
      return {AddressPair{}, Error{"source address is " + error->text}};
    }
    return {pair, std::nullopt};
  }
  for (const auto& text : given) {
    const auto address = parseAddress(text);
    if (!address) {
      return Result<AddressPair>::failure("not an IPv4 or IPv6 address");
    }
    if (auto error = take(*address)) return {AddressPair{}, *error};
  }
  return {pair, std::nullopt};
}

Result<Cidr> parseCidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parseAddress(text.substr(0, slash));
  if (!address) {
    return Result<Cidr>::failure("not an IPv4 or IPv6 network");
  }
  const int bits = address->family == Family::kIPv4 ? 32 : 128;
  Cidr cidr{*address, bits};
  if (slash != std::string_view::npos) {
    const auto prefix =
        parseDecimal(text.substr(slash + 1), static_cast<unsigned>(bits));
    if (!prefix) {
      return Result<Cidr>::failure("prefix length is not 0-" +
                                   std::to_string(bits));
    }
    cidr.prefix = static_cast<int>(*prefix);
  }
  IpAddress network{address->family, {}};
  const auto whole = static_cast<std::size_t>(cidr.prefix / 8);
  std::memcpy(network.bytes.data(), address->bytes.data(), whole);
  // Also guards the index: at /128 whole is 16, past the last byte, but the remainder is 0 and
  // nothing is written.
  if (cidr.prefix % 8 != 0) {
    network.bytes[whole] = static_cast<std::uint8_t>(
        address->bytes[whole] & (0xff << (8 - cidr.prefix % 8)));
  }
  if (network != *address) {
    return Result<Cidr>::failure(
        "has bits set past the prefix (the network "
        "is " +
        formatCidr({network, cidr.prefix}) + ")");
  }
  return {cidr, std::nullopt};
}

bool cidrContains(const Cidr& cidr, const IpAddress& address) {
  return cidr.network.family == address.family &&
         samePrefix(cidr.network.bytes.data(), address.bytes.data(),
                    cidr.prefix);
}

// An empty list contains no address.
bool anyContains(const std::vector<Cidr>& cidrs, const IpAddress& address) {
  for (const auto& cidr : cidrs) {
    if (cidrContains(cidr, address)) return true;
  }
  return false;
}

std::string formatCidr(const Cidr& cidr) {
  return formatAddress(cidr.network) + "/" + std::to_string(cidr.prefix);
}

// First splits the text into host and port by brackets and colons, then parses each. Whether a
// missing port is an error depends only on defaultPort.
Result<Endpoint> parseEndpoint(std::string_view text,
                               std::optional<std::uint16_t> defaultPort) {
  std::string_view host = text;
  std::string_view port;
  bool hasPort = false;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Result<Endpoint>::failure("has no ']' after the IPv6 address");
    }
    host = text.substr(1, close - 1);
    bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Result<Endpoint>::failure("has text after ']' that is no port");
      }
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    // One colon separates a port and two or more mean IPv6. With a default port, "2001:db8::1:53"
    // is therefore read whole as an address whose last field is 53, not as port 53.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos &&
        text.find(':', colon + 1) != std::string_view::npos) {
      // Several colons: an IPv6 address, bare only when no port may follow.
      if (!defaultPort) {
        return Result<Endpoint>::failure(
            "needs brackets around the IPv6 address, as in [::1]:8443");
      }
    } else if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      hasPort = true;
    }
  }
  Endpoint endpoint;
  const auto address = bracketed ? parseIPv6(host) : parseAddress(host);
  if (!address) {
    return Result<Endpoint>::failure(
        bracketed ? "not an IPv6 address in brackets"
                  : "not an IPv4 address or an IPv6 address in brackets");
  }
  endpoint.address = *address;
  if (!bracketed && address->family == Family::kIPv6 && hasPort) {
    return Result<Endpoint>::failure(
        "needs brackets around the IPv6 address, as in [::1]:8443");
  }
  if (hasPort) {
    const auto number = parseDecimal(port, 65535);
    // parseDecimal accepts "0", so port 0 has to be refused separately.
    if (!number || *number == 0) {
      return Result<Endpoint>::failure("port is not 1-65535");
    }
    endpoint.port = static_cast<std::uint16_t>(*number);
  } else if (defaultPort) {
    endpoint.port = *defaultPort;
  } else {
    return Result<Endpoint>::failure("has no port (address:port)");
  }
  return {endpoint, std::nullopt};
}

std::string formatEndpoint(const Endpoint& endpoint) {
  const std::string address = formatAddress(endpoint.address);
  const std::string port = std::to_string(endpoint.port);
  if (endpoint.address.family == Family::kIPv6) {
    return "[" + address + "]:" + port;
  }
  return address + ":" + port;
}

// The caller must pass a pointer to storage as large as the structure its family calls for,
// because that many bytes are copied. Copying into a local also avoids reading through a pointer
// of the wrong type or alignment.
std::optional<IpAddress> fromSockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress out;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    out.family = Family::kIPv4;
    std::memcpy(out.bytes.data(), &in.sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    out.family = Family::kIPv6;
    std::memcpy(out.bytes.data(), in6.sin6_addr.s6_addr, 16);
    // A dual-stack socket reports IPv4 peers as mapped addresses; without this step they would not
    // match IPv4 networks in a CIDR list.
    return unmapped(out);
  }
  return std::nullopt;
}

// The returned length is that of the family's own structure, not of sockaddr_storage. The port is
// converted to network order here, while the address bytes are already in it.
socklen_t toSockaddr(const Endpoint& endpoint, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (endpoint.address.family == Family::kIPv4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(endpoint.port);
    std::memcpy(&in.sin_addr, endpoint.address.bytes.data(), 4);
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(endpoint.port);
  std::memcpy(&in6.sin6_addr, endpoint.address.bytes.data(), 16);
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

Result<IpAddress> requestSource(
    const IpAddress& peer, const std::vector<std::string_view>& forwardedFor,
    const std::vector<Cidr>& trustedProxies) {
  if (!anyContains(trustedProxies, peer)) return {peer, std::nullopt};
  // The entries are all parsed before the walk starts, so a bad one fails the request even if it
  // stands left of the address that would have been chosen.
  std::vector<IpAddress> entries;
  for (const std::string_view header : forwardedFor) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = header.find(',', start);
      const std::string_view entry = trimSpaces(header.substr(
          start, comma == std::string_view::npos ? std::string_view::npos
                                                 : comma - start));
      const auto address = parseForwardedEntry(entry);
      if (!address) {
        return Result<IpAddress>::failure(
            entry.empty() ? "X-Forwarded-For has an empty entry"
                          : "X-Forwarded-For has an entry that is no address");
      }
      entries.push_back(*address);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Reached only when there was no header value at all; an empty value counts as one empty entry
  // and has already failed above.
  if (entries.empty()) return {peer, std::nullopt};
  // Each proxy appends the address it received from, so the right end was written by the nearest
  // one. Whatever stands left of the first address outside trustedProxies is only that host's
  // claim.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!anyContains(trustedProxies, *it)) return {*it, std::nullopt};
  }
  return {entries.front(), std::nullopt};
}

}  // namespace ddns::server
