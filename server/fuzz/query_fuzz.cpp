// Any query string, and the same bytes as an Authorization header: the
// parsers never yield more bytes than they read, a parsed query encoded
// again parses to itself, the requests agree with the query they come from,
// and Basic credentials encoded again decode to themselves.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "rules/query.h"

namespace {

using ddns::server::BasicCredentials;

// Encodes every byte, letters too, so that an '&', '=', '+' or '%' inside a decoded key or value
// cannot be read as syntax when the result is parsed again: "a&" becomes "%61%26".
std::string percentEncodeAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // char may be signed; without the cast a byte from 0x80 up could shift to a negative index
    // into kHex.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// Turns each three bytes into four digits of six bits and pads the last group with '='. For "a:"
// the bytes 0x61 0x3a and a zero make the digits 24, 19 and 40, so the result is "YTo=".
std::string base64(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // Past the end it gives zero, so the last group needs no case of its own; the tests on i + 1
    // and i + 2 below turn the digits without input into '='.
    auto byte = [&](std::size_t at) -> std::uint32_t {
      return at < text.size() ? static_cast<std::uint8_t>(text[at]) : 0u;
    };
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < text.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// front() and back() need a character to look at, hence the test for empty first.
bool hasEdgeSpace(const std::string& item) {
  return !item.empty() && (item.front() == ' ' || item.front() == '\t' ||
                           item.back() == ' ' || item.back() == '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto query = ddns::server::parseQuery(input);
  if (!query.error) {
    // Counts key and value bytes without separators. An escape such as "%41" shrinks from three
    // bytes to one, so the sum cannot pass the input's size.
    std::size_t decoded = 0;
    std::set<std::string> keys;
    std::string encoded;
    for (const auto& [key, value] : query.value) {
      decoded += key.size() + value.size();
      // insert() reports false for a key already there: an accepted query must not name a key
      // twice.
      FUZZ_CHECK(keys.insert(key).second);
      // The '=' is added even for an empty key and value, so after the first pair this is never
      // empty and no '&' is left out.
      if (!encoded.empty()) encoded += '&';
      encoded += percentEncodeAll(key) + "=" + percentEncodeAll(value);
      // A pair with both sides empty can come only from a piece holding an '='; an empty piece, as
      // between the two signs of "a&&b", must not turn into a pair.
      FUZZ_CHECK(!key.empty() || !value.empty() ||
                 input.find('=') != std::string_view::npos);
    }
    FUZZ_CHECK(decoded <= size);
    const auto again = ddns::server::parseQuery(encoded);
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.value == query.value);
    // Without '%' every byte decodes to itself: the pairs are the input's
    // pieces.
    if (input.find('%') == std::string_view::npos) {
      for (const auto& [key, value] : query.value) {
        FUZZ_CHECK(input.find(key) != std::string_view::npos);
        FUZZ_CHECK(input.find(value) != std::string_view::npos);
      }
    }
  }

  const auto client = ddns::server::parseClientRequest(input);
  if (!client.error) {
    // A request is accepted only if the plain query parser accepts the same bytes, which also lets
    // the loop below read query.value.
    FUZZ_CHECK(!query.error);
    FUZZ_CHECK(!client.value.domain.empty() && !client.value.token.empty());
    FUZZ_CHECK(client.value.domain.size() + client.value.token.size() +
                   client.value.addr.size() <=
               size);
    for (const auto& [key, value] : query.value) {
      FUZZ_CHECK(key == "domain" || key == "token" || key == "addr");
    }
  } else if (!query.error) {
    // The query itself is sound here, so the refusal must be about its keys: one missing, or one
    // other than those known.
    FUZZ_CHECK(client.error->text.find("missing") != std::string::npos ||
               client.error->text.find("other than") != std::string::npos);
  }

  const auto dyndns2 = ddns::server::parseDyndns2Request(input);
  if (!dyndns2.error) {
    FUZZ_CHECK(!query.error);
    std::size_t bytes = 0;
    for (const auto& name : dyndns2.value.hostnames) {
      FUZZ_CHECK(name.find(',') == std::string::npos);
      FUZZ_CHECK(!hasEdgeSpace(name));
      bytes += name.size();
    }
    // An empty item would add nothing to the byte count, so the length of the list has a bound of
    // its own.
    FUZZ_CHECK(dyndns2.value.addresses.size() <= size);
    for (const auto& address : dyndns2.value.addresses) {
      FUZZ_CHECK(address.find(',') == std::string::npos);
      FUZZ_CHECK(!hasEdgeSpace(address));
      bytes += address.size();
    }
    FUZZ_CHECK(bytes <= size);
  }

  const auto credentials = ddns::server::parseBasicCredentials(input);
  if (credentials.state != BasicCredentials::State::kPresent) {
    // Any state but kPresent must leave both fields empty, so that half-read credentials cannot
    // reach a caller.
    FUZZ_CHECK(credentials.user.empty() && credentials.password.empty());
  } else {
    // The first colon ends the user, so only the password may hold one: "a:b:c" is user "a" and
    // password "b:c". This is also why joining them with ':' below can be undone.
    FUZZ_CHECK(credentials.user.find(':') == std::string::npos);
    // Strictly less than the input, because the scheme's name, the colon and base64's four
    // characters for three bytes take up room too.
    FUZZ_CHECK(credentials.user.size() + credentials.password.size() < size);
    const auto again = ddns::server::parseBasicCredentials(
        "Basic " + base64(credentials.user + ":" + credentials.password));
    FUZZ_CHECK(again.state == BasicCredentials::State::kPresent);
    FUZZ_CHECK(again.user == credentials.user);
    FUZZ_CHECK(again.password == credentials.password);
  }
  return 0;
}
