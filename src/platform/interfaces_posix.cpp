/*
 * Walks the linked list from getifaddrs once and copies each IPv4 or IPv6 address that has a
 * netmask into a vector, in list order. Entries of other families, such as the link-layer ones
 * Linux lists, are skipped. An empty vector means nothing matched; nullopt means the call itself
 * failed.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "platform/interfaces.h"

namespace ddns::platform {

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return std::nullopt;
  // Takes ownership only after success, so the list is freed on every later way out, also when
  // push_back throws.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(first, freeifaddrs);

  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr;
       entry = entry->ifa_next) {
    // Entries without a netmask are not an interface's own address.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    InterfaceAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      address.isIPv6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace ddns::platform
