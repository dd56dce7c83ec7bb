// Any bytes as one datagram of an RTM_GETADDR dump: parseAddressDump reads
// nothing outside them (the input is an exact-size heap copy, so
// AddressSanitizer sees any over-read), and every address it gives is a copy
// of bytes of the input, in the input's order. An IPv4 address fills four
// bytes and carries no state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/netlink_addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::vector<ddns::platform::InterfaceAddress> out;
  ddns::platform::parseAddressDump({copy.get(), size}, out);

  const std::uint8_t* end = data + size;
  const std::uint8_t* from = data;
  for (const auto& address : out) {
    const std::size_t n = address.isIPv6 ? 16 : 4;
    const std::uint8_t* at = std::search(from, end, address.bytes.begin(),
                                         address.bytes.begin() + n);
    FUZZ_CHECK(at != end);
    from = at + 1;
    if (!address.isIPv6) {
      FUZZ_CHECK(std::all_of(address.bytes.begin() + 4, address.bytes.end(),
                             [](std::uint8_t b) { return b == 0; }));
      FUZZ_CHECK(address.usable && !address.temporary && !address.deprecated);
    }
  }
  return 0;
}
