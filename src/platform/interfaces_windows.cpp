// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>

#include "platform/interfaces.h"

namespace ddns::platform {

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  // Starts as an overflow so that the loop makes its first call. When the buffer is too small, the
  // call puts the size it needs in `size` and the next round grows to it: if 20000 bytes are
  // needed, the first round fails with 16384 and the second passes 20000. After four overflows the
  // error remains in `rc` and the result is nullopt.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that reads.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, flags, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Having no addresses is an answer, not a failure, so it gives an empty list.
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != NO_ERROR) return std::nullopt;

  std::vector<InterfaceAddress> addresses;
  // The adapters, their address nodes and the sockaddrs behind them all lie in `buffer`, which
  // must stay alive and unresized during the walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      InterfaceAddress entry;
      if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(entry.bytes.data(), &v4->sin_addr, 4);
      } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(entry.bytes.data(), &v6->sin6_addr, 16);
        entry.isIPv6 = true;
      } else {
        continue;
      }
      addresses.push_back(entry);
    }
  }
  return addresses;
}

}  // namespace ddns::platform
