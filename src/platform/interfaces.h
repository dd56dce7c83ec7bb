// The machine's own interface addresses, as the operating system lists them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ddns::platform {

// One unicast address of an interface, in network byte order. An IPv4
// address fills the first four bytes of `bytes` and leaves the rest zero.
struct InterfaceAddress {
  bool isIPv6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

// Lists every interface's own unicast addresses that come with a network
// prefix, IPv4 and IPv6 alike, whatever the interface's state, in the order
// the system gives them. Returns nothing when the list cannot be obtained.
std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses();

}  // namespace ddns::platform
