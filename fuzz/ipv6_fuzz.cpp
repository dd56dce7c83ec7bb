// Any list of interface addresses (the first byte gives how many; then 17
// bytes each: a flag byte, whose bits 0 to 3 say IPv6, temporary, deprecated
// and not usable, then 16 address bytes): formatIPv6 writes each in RFC 5952
// form, and selectIPv6 picks the first usable, preferred, stable IPv6 address
// outside the ranges that the internet cannot reach, else the first such
// temporary one.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "address_discovery.h"
#include "fuzz_check.h"
#include "platform/interfaces.h"

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Only the first `bits` bits count, from the top bit of bytes[0] on. Bytes that an initializer
// leaves out are zero, and `bits` must not exceed 128, or bit() would index past the array.
struct Prefix {
  Bytes bytes;
  std::size_t bits;
};

// ::/128, ::1/128, ::ffff:0:0/96, fe80::/10, fec0::/10, fc00::/7, ff00::/8.
const Prefix kUnreachable[] = {
    {{}, 128},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},
    {{0xfe, 0x80}, 10},
    {{0xfe, 0xc0}, 10},
    {{0xfc}, 7},
    {{0xff}, 8},
};

// Index 0 is the top bit of the first byte: index 9 reads byte 1 shifted right by 6.
bool bit(const Bytes& bytes, std::size_t index) {
  return ((bytes[index / 8] >> (7 - index % 8)) & 1) != 0;
}

// For fe80::/10 the first ten bits decide, so febf:: is inside and fec0:: is not.
bool inPrefix(const Bytes& address, const Prefix& prefix) {
  for (std::size_t i = 0; i < prefix.bits; ++i) {
    if (bit(address, i) != bit(prefix.bytes, i)) return false;
  }
  return true;
}

// Judges family and range only; the caller tests usable and deprecated itself.
bool isCandidate(const ddns::platform::InterfaceAddress& address) {
  if (!address.isIPv6) return false;
  for (const Prefix& prefix : kUnreachable) {
    if (inPrefix(address.bytes, prefix)) return false;
  }
  return true;
}

// Empty text gives no fields rather than one empty field, so checkFormat counts zero groups on a
// side of "::" that has nothing.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> fields;
  if (text.empty()) return fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    // Without a further colon, `colon` is npos and substr cuts the oversized count at the end of
    // the text.
    fields.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) return fields;
    start = colon + 1;
  }
}

// A group as RFC 5952 writes it: lowercase hexadecimal, no leading zeros.
void checkGroup(std::string_view field, unsigned want) {
  FUZZ_CHECK(!field.empty() && field.size() <= 4);
  FUZZ_CHECK(field.size() == 1 || field[0] != '0');
  unsigned value = 0;
  for (const char c : field) {
    const bool digit = c >= '0' && c <= '9';
    FUZZ_CHECK(digit || (c >= 'a' && c <= 'f'));
    value = value * 16 + static_cast<unsigned>(digit ? c - '0' : c - 'a' + 10);
  }
  FUZZ_CHECK(value == want);
}

void checkFormat(const Bytes& bytes) {
  const std::string text = ddns::formatIPv6(bytes);

  in6_addr parsed{};
  FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), &parsed) == 1);
  FUZZ_CHECK(std::memcmp(&parsed, bytes.data(), bytes.size()) == 0);
  // inet_pton also accepts uppercase digits and a dotted IPv4 tail, so the round trip alone would
  // let both through.
  FUZZ_CHECK(text.find_first_not_of("0123456789abcdef:") == std::string::npos);

  std::array<unsigned, 8> groups{};
  for (std::size_t g = 0; g < 8; ++g) {
    groups[g] = unsigned{bytes[2 * g]} * 256 + bytes[2 * g + 1];
  }
  // The first longest run of two or more zero groups.
  std::size_t runStart = 0;
  std::size_t runLength = 0;
  for (std::size_t g = 0; g < 8; ++g) {
    std::size_t length = 0;
    while (g + length < 8 && groups[g + length] == 0) ++length;
    // The strict comparison keeps the earlier of two equal runs, and a start inside a run only
    // measures a shorter one. For 1:0:0:2:0:0:0:3 the run at 1 gives way to the longer one at 4.
    if (length >= 2 && length > runLength) {
      runStart = g;
      runLength = length;
    }
  }

  const std::size_t gap = text.find("::");
  if (runLength == 0) {
    FUZZ_CHECK(gap == std::string::npos);
    const auto fields = split(text);
    FUZZ_CHECK(fields.size() == 8);
    for (std::size_t g = 0; g < 8; ++g) checkGroup(fields[g], groups[g]);
    return;
  }
  FUZZ_CHECK(gap != std::string::npos);
  // Searching from gap + 1 also catches three colons in a row.
  FUZZ_CHECK(text.find("::", gap + 1) == std::string::npos);
  // 2001:db8::1 has its run at group 2 with length 5, which leaves two fields before the gap and 8
  // - 2 - 5 = 1 after it.
  const auto before = split(std::string_view(text).substr(0, gap));
  const auto after = split(std::string_view(text).substr(gap + 2));
  FUZZ_CHECK(before.size() == runStart);
  FUZZ_CHECK(after.size() == 8 - runStart - runLength);
  for (std::size_t g = 0; g < before.size(); ++g) {
    checkGroup(before[g], groups[g]);
  }
  for (std::size_t g = 0; g < after.size(); ++g) {
    checkGroup(after[g], groups[runStart + runLength + g]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<ddns::platform::InterfaceAddress> addresses;
  const std::size_t count = size > 0 ? data[0] : 0;
  // Empty input makes count 0, which stops the loop before size - at could wrap around. A trailing
  // record of fewer than 17 bytes is dropped.
  for (std::size_t at = 1; addresses.size() < count && size - at >= 17;
       at += 17) {
    ddns::platform::InterfaceAddress address;
    address.isIPv6 = (data[at] & 1u) != 0;
    address.temporary = (data[at] & 2u) != 0;
    address.deprecated = (data[at] & 4u) != 0;
    address.usable = (data[at] & 8u) == 0;
    std::memcpy(address.bytes.data(), data + at + 1, address.bytes.size());
    addresses.push_back(address);
  }

  std::string want(ddns::ipv6NotFound);
  std::string firstTemporary;
  for (const auto& address : addresses) {
    // Runs before the filter, so unreachable and unusable addresses have their format checked too.
    checkFormat(address.bytes);
    if (!isCandidate(address) || !address.usable || address.deprecated) {
      continue;
    }
    if (!address.temporary) {
      want = ddns::formatIPv6(address.bytes);
      break;
    }
    // Empty means none seen yet; a formatted address has passed inet_pton and cannot be empty.
    if (firstTemporary.empty())
      firstTemporary = ddns::formatIPv6(address.bytes);
  }
  if (want == ddns::ipv6NotFound && !firstTemporary.empty()) {
    want = firstTemporary;
  }
  // selectIPv6 scans once for stable and once for temporary addresses; the single pass above must
  // reach the same choice.
  FUZZ_CHECK(ddns::selectIPv6(addresses) == want);
  return 0;
}
