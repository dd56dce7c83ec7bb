// Any text as an address, a network and an endpoint: an accepted IPv4
// address is exactly the strict grammar and prints as itself; an accepted
// IPv6 address is what inet_pton reads and prints in a form that reads back
// as itself, inet_ntop's outside ::/96; allowing private addresses only ever
// lets more through; networks and endpoints print and parse back alike.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "rules/addresses.h"

namespace {

using ddns::server::Family;
using ddns::server::IpAddress;

// Four runs of 1-3 digits joined by dots, each 0-255 without a leading zero.
bool strictIPv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(
        start,
        dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool inIPv4Space(const IpAddress& address) {
  static constexpr std::uint8_t kZero[12] = {};
  return std::memcmp(address.bytes.data(), kZero, 12) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto v4 = ddns::server::parseIPv4(text);
  FUZZ_CHECK(v4.has_value() == strictIPv4(text));
  if (v4) {
    FUZZ_CHECK(v4->family == Family::kIPv4);
    FUZZ_CHECK(ddns::server::formatAddress(*v4) == text);
  }

  const auto v6 = ddns::server::parseIPv6(text);
  if (v6) {
    FUZZ_CHECK(v6->family == Family::kIPv6);
    const std::string copy(text);
    in6_addr raw{};
    FUZZ_CHECK(inet_pton(AF_INET6, copy.c_str(), &raw) == 1);
    FUZZ_CHECK(std::memcmp(&raw, v6->bytes.data(), 16) == 0);
    const std::string printed = ddns::server::formatAddress(*v6);
    const auto again = ddns::server::parseIPv6(printed);
    FUZZ_CHECK(again && *again == *v6);
    FUZZ_CHECK(ddns::server::formatAddress(*again) == printed);
    FUZZ_CHECK(printed.find_first_not_of("0123456789abcdef:.") ==
               std::string::npos);
    if (!inIPv4Space(*v6)) {
      char ntop[INET6_ADDRSTRLEN];
      FUZZ_CHECK(inet_ntop(AF_INET6, &raw, ntop, sizeof ntop) != nullptr);
      FUZZ_CHECK(printed == ntop);
    }
  }
  FUZZ_CHECK(!(v4 && v6));

  const auto address = ddns::server::parseAddress(text);
  FUZZ_CHECK(address.has_value() == (v4 || v6));
  if (address) {
    const std::string strict =
        ddns::server::unpublishableReason(*address, false);
    const std::string lenient =
        ddns::server::unpublishableReason(*address, true);
    if (!lenient.empty()) FUZZ_CHECK(strict == lenient);
    const auto published = ddns::server::publishableAddress(text, false);
    FUZZ_CHECK(published.error.has_value() == !strict.empty());
    if (!published.error) FUZZ_CHECK(published.value == *address);
  } else {
    FUZZ_CHECK(ddns::server::publishableAddress(text, true).error->text ==
               "not an IPv4 or IPv6 address");
  }

  const auto cidr = ddns::server::parseCidr(text);
  if (!cidr.error) {
    FUZZ_CHECK(ddns::server::cidrContains(cidr.value, cidr.value.network));
    const auto again =
        ddns::server::parseCidr(ddns::server::formatCidr(cidr.value));
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.value.network == cidr.value.network &&
               again.value.prefix == cidr.value.prefix);
  }

  const auto endpoint = ddns::server::parseEndpoint(text, std::nullopt);
  if (!endpoint.error) {
    FUZZ_CHECK(endpoint.value.port != 0);
    const auto again = ddns::server::parseEndpoint(
        ddns::server::formatEndpoint(endpoint.value), std::nullopt);
    FUZZ_CHECK(!again.error && again.value == endpoint.value);
    // A port that must be there may also be defaulted: the same answer.
    const auto defaulted = ddns::server::parseEndpoint(text, 53);
    FUZZ_CHECK(!defaulted.error && defaulted.value == endpoint.value);
  }
  return 0;
}
