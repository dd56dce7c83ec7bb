/*
 * Splits a URL query into decoded key and value pairs and builds from them the request of this
 * project's client or of a dyndns2 client; it also reads Basic credentials from an Authorization
 * header. Both request parsers run parseQuery first, which refuses duplicate keys, then refuse
 * keys they do not know, and only then pick out values. Addresses and names are passed on as text,
 * without a check of their form.
 */
#include "rules/query.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "rules/whitespace.h"

namespace ddns::server {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 percent-decoding. '+' is left as it is: this project's client puts
// its values into the URL unchanged, so a '+' in a token is the token's own;
// and no name, address or token a router sends holds a space.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" fails here, while "%41" becomes 'A' (4 * 16 + 1 =
    // 65).
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The trimmed comma-separated items of `list`; none when it is empty.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> items;
  if (trimSpaces(list).empty()) return items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    items.emplace_back(trimSpaces(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// The pointer refers into pairs and is valid only while pairs is neither changed nor destroyed.
// Null means the key is absent; a key without a value gives an empty string.
const std::string* findValue(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

template <std::size_t N>
bool allKnown(const QueryPairs& pairs,
              const std::array<std::string_view, N>& known) {
  return std::all_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
    return std::find(known.begin(), known.end(), pair.first) != known.end();
  });
}

// RFC 4648 base64 with padding; nothing when `text` is not exactly that.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int value;
      if (c >= 'A' && c <= 'Z') {
        value = c - 'A';
      } else if (c >= 'a' && c <= 'z') {
        value = c - 'a' + 26;
      } else if (c >= '0' && c <= '9') {
        value = c - '0' + 52;
      } else if (c == '+') {
        value = 62;
      } else if (c == '/') {
        // Padding counts only as the third or fourth character of the last group, so "A===" is
        // refused.
        value = 63;
      } else if (c == '=' && lastGroup && j >= 2) {
        value = 0;
        ++padding;
      } else {
        return std::nullopt;
      }
      // Nothing but padding after the first '='.
      if (padding > 0 && c != '=') return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Bits that the padding drops must be zero (RFC 4648 section 3.5).
    if ((padding == 1 && (group & 0xff) != 0) ||
        (padding == 2 && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(group >> 16 & 0xff));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// This form of std::equal takes both ends, so strings of different length are unequal and neither
// is read past its end.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

// The text is split at '&' and the first '=' before decoding, so an encoded %26 or %3D stays part
// of its value, as does any later '='.
Result<QueryPairs> parseQuery(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    // Stray separators are harmless: "a=1&&b=2" gives two pairs, and an empty query gives none.
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    auto key = percentDecode(piece.substr(0, equals));
    auto value = percentDecode(equals == std::string_view::npos
                                   ? std::string_view()
                                   : piece.substr(equals + 1));
    if (!key || !value) {
      return Result<QueryPairs>::failure(
          "the query has a '%' that is not followed by two hex digits");
    }
    // Keys are compared after decoding, so "token" and "%74oken" count as the same key.
    if (findValue(pairs, *key)) {
      // The key is named only when it is one of ours: another might be a
      // token pasted in the wrong place.
      static constexpr std::array<std::string_view, 6> kNamed = {
          "domain", "token", "addr", "hostname", "myip", "myipv6"};
      const bool named =
          std::find(kNamed.begin(), kNamed.end(), *key) != kNamed.end();
      return Result<QueryPairs>::failure(
          named ? "key \"" + *key + "\" given twice" : "a key given twice");
    }
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return {std::move(pairs), std::nullopt};
}

Result<ClientRequest> parseClientRequest(std::string_view query) {
  auto parsed = parseQuery(query);
  if (parsed.error) return {ClientRequest{}, parsed.error};
  const QueryPairs& pairs = parsed.value;
  static constexpr std::array<std::string_view, 3> kKeys = {"domain", "token",
                                                            "addr"};
  // This project's client sends these three and no other; a fourth is a
  // mistake, and "adr=" read as no address would publish the wrong one.
  if (!allKnown(pairs, kKeys)) {
    return Result<ClientRequest>::failure(
        "a key other than domain, token and addr");
  }
  ClientRequest request;
  // Checks both required keys for presence and a non-empty value, which is what allows the two
  // findValue results below to be dereferenced.
  for (const auto key : {"domain", "token"}) {
    const std::string* value = findValue(pairs, key);
    if (value == nullptr || value->empty()) {
      return Result<ClientRequest>::failure("key \"" + std::string(key) +
                                            "\" missing");
    }
  }
  request.domain = *findValue(pairs, "domain");
  request.token = *findValue(pairs, "token");
  // An absent addr leaves the field at its default, while "addr=" stores an empty string.
  if (const std::string* addr = findValue(pairs, "addr")) {
    request.addr = *addr;
  }
  return {std::move(request), std::nullopt};
}

// No key is required here: without hostname or addresses the lists stay empty, and judging that is
// left to the caller.
Result<Dyndns2Request> parseDyndns2Request(std::string_view query) {
  auto parsed = parseQuery(query);
  if (parsed.error) return {Dyndns2Request{}, parsed.error};
  const QueryPairs& pairs = parsed.value;
  // dyndns2 clients add their own keys (ddclient sends system, wildcard, mx,
  // backmx, offline); they say nothing this server acts on.
  static constexpr std::array<std::string_view, 8> kKeys = {
      "hostname", "myip", "myipv6", "offline",
      "wildcard", "mx",   "backmx", "system"};
  if (!allKnown(pairs, kKeys)) {
    return Result<Dyndns2Request>::failure(
        "a key other than hostname, myip and myipv6");
  }
  Dyndns2Request request;
  if (const std::string* hostname = findValue(pairs, "hostname")) {
    request.hostnames = splitList(*hostname);
  }
  // Both keys feed one list, myip first. Nothing ties a key to a family, so an IPv6 address under
  // myip is taken as well.
  for (const auto key : {"myip", "myipv6"}) {
    if (const std::string* value = findValue(pairs, key)) {
      for (auto& item : splitList(*value)) {
        request.addresses.push_back(std::move(item));
      }
    }
  }
  return {std::move(request), std::nullopt};
}

// No header, or one with another scheme, returns the credentials in their default state; once the
// scheme is Basic, each failure is reported as malformed.
BasicCredentials parseBasicCredentials(
    std::optional<std::string_view> authorization) {
  BasicCredentials credentials;
  if (!authorization) return credentials;
  const std::string_view header = trimSpaces(*authorization);
  const std::size_t space = header.find(' ');
  if (!equalsIgnoringCase(header.substr(0, space), "basic")) {
    return credentials;
  }
  // Set ahead of the checks so that each early return below reports it; only the end of the
  // function replaces it with kPresent.
  credentials.state = BasicCredentials::State::kMalformed;
  if (space == std::string_view::npos) return credentials;
  const auto decoded = base64Decode(trimSpaces(header.substr(space + 1)));
  if (!decoded) return credentials;
  const std::size_t colon = decoded->find(':');
  // The explicit length 3 is needed because the set begins with a NUL, which would otherwise end
  // it at once. The split is at the first colon, so "user:a:b" has the password "a:b".
  if (colon == std::string::npos || decoded->find_first_of(std::string_view(
                                        "\0\r\n", 3)) != std::string::npos) {
    return credentials;
  }
  credentials.state = BasicCredentials::State::kPresent;
  credentials.user = decoded->substr(0, colon);
  credentials.password = decoded->substr(colon + 1);
  return credentials;
}

}  // namespace ddns::server
