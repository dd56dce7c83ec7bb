// The machine's own interface addresses, as the operating system lists them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ddns::platform {

// One unicast address of an interface, in network byte order. An IPv4
// address fills the first four bytes of `bytes` and leaves the rest zero.
// The state fields are read for IPv6 addresses only; where the system does
// not tell a state, the defaults hold: usable, stable and preferred.
struct InterfaceAddress {
  bool isIPv6 = false;
  std::array<std::uint8_t, 16> bytes{};
  // False while duplicate address detection is still running (tentative),
  // after it found another holder (duplicate), and for any other address the
  // system will not use. An optimistic address (RFC 4429) is usable.
  bool usable = true;
  // A privacy address (RFC 8981) that the system replaces about daily.
  bool temporary = false;
  // Its preferred lifetime has run out: the network is withdrawing it.
  bool deprecated = false;
};

// Lists every interface's own unicast addresses that come with a network
// prefix, IPv4 and IPv6 alike, whatever the interface's state, in the order
// the system gives them, with each IPv6 address's state where the system
// tells it. Returns nothing when the list cannot be obtained.
std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses();

}  // namespace ddns::platform
