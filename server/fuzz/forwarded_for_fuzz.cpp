// Any X-Forwarded-For headers from a peer trusted or not: the source is the
// peer or one of the headers' entries; an untrusted peer's headers are never
// read; every entry right of the source is a trusted proxy, and the source
// is an untrusted one unless all are trusted, when it is the left-most.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "rules/addresses.h"

namespace {

using ddns::server::Cidr;
using ddns::server::IpAddress;

Cidr cidr(const char* text) { return ddns::server::parseCidr(text).value; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// An IPv4-mapped address as the IPv4 address it stands for.
IpAddress unmapped(const IpAddress& address) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0,    0,
                                               0, 0, 0, 0, 0xff, 0xff};
  if (address.family != ddns::server::Family::kIPv6 ||
      std::memcmp(address.bytes.data(), kPrefix, 12) != 0) {
    return address;
  }
  IpAddress out;
  std::memcpy(out.bytes.data(), address.bytes.data() + 12, 4);
  return out;
}

// The header's entries as this target reads them (a mapped one as its IPv4
// address), or false when one is no address: bare, or an IPv6 address in
// brackets.
bool entries(const std::vector<std::string_view>& headers,
             std::vector<IpAddress>* out) {
  for (const std::string_view header : headers) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = header.find(',', start);
      std::string_view entry = trim(header.substr(
          start, comma == std::string_view::npos ? std::string_view::npos
                                                 : comma - start));
      std::optional<IpAddress> address;
      if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
        address = ddns::server::parseIPv6(entry.substr(1, entry.size() - 2));
      } else {
        address = ddns::server::parseAddress(entry);
      }
      if (!address) return false;
      out->push_back(unmapped(*address));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the peer; the rest are headers, one a line.
  static const std::vector<Cidr> trusted = {cidr("127.0.0.0/8"), cidr("::1"),
                                            cidr("10.0.0.0/8"),
                                            cidr("2001:db8:aaaa::/48")};
  static const IpAddress peers[] = {
      *ddns::server::parseAddress("127.0.0.1"),
      *ddns::server::parseAddress("::1"),
      *ddns::server::parseAddress("10.1.2.3"),
      *ddns::server::parseAddress("198.51.100.1"),
  };
  const IpAddress& peer = peers[data[0] % 4];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  std::vector<std::string_view> headers;
  if (data[0] & 4) {
    std::size_t start = 0;
    while (true) {
      const std::size_t newline = rest.find('\n', start);
      headers.push_back(rest.substr(start, newline == std::string_view::npos
                                               ? std::string_view::npos
                                               : newline - start));
      if (newline == std::string_view::npos) break;
      start = newline + 1;
    }
  }

  const auto source = ddns::server::requestSource(peer, headers, trusted);
  const bool peerTrusted = ddns::server::anyContains(trusted, peer);
  if (!peerTrusted) {
    FUZZ_CHECK(!source.error && source.value == peer);
    return 0;
  }
  std::vector<IpAddress> list;
  const bool parses = entries(headers, &list);
  FUZZ_CHECK(source.error.has_value() == !parses);
  if (!parses) return 0;
  if (list.empty()) {
    FUZZ_CHECK(source.value == peer);
    return 0;
  }
  // The source is an entry, and every entry right of its right-most place
  // is a trusted proxy.
  std::size_t at = list.size();
  while (at > 0 && !(list[at - 1] == source.value)) --at;
  FUZZ_CHECK(at > 0);
  for (std::size_t i = at; i < list.size(); ++i) {
    FUZZ_CHECK(ddns::server::anyContains(trusted, list[i]));
  }
  // A trusted source only when all are: then the left-most.
  if (ddns::server::anyContains(trusted, source.value)) {
    for (const IpAddress& entry : list) {
      FUZZ_CHECK(ddns::server::anyContains(trusted, entry));
    }
    FUZZ_CHECK(source.value == list.front());
  }
  return 0;
}
