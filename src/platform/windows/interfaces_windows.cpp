// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>

#include "platform/interfaces.h"

namespace ddns::platform {
namespace {

// How Windows states what this program asks of an address, per
// IP_ADAPTER_UNICAST_ADDRESS_LH ("DadState", "SuffixOrigin", "Flags"):
// https://learn.microsoft.com/en-us/windows/win32/api/iptypes/ns-iptypes-ip_adapter_unicast_address_lh
// and NL_DAD_STATE / NL_SUFFIX_ORIGIN in nldef.h:
// - DadState decides usable and deprecated: Preferred is usable, Deprecated is
//   usable but withdrawn, Tentative, Duplicate and Invalid are not usable; a
//   value outside these is taken as Preferred.
// - Temporary is a random suffix on a prefix from a router advertisement
//   (how Windows forms privacy addresses), or an address that Windows itself
//   does not flag IP_ADAPTER_ADDRESS_DNS_ELIGIBLE ("legal to appear in DNS").
//   Where the two disagree the address counts as temporary: that only ranks
//   it after the stable ones and never drops it, so a system that leaves
//   these fields empty still publishes its first address.
void setState(const IP_ADAPTER_UNICAST_ADDRESS& unicast,
              InterfaceAddress& entry) {
  switch (unicast.DadState) {
    case IpDadStateInvalid:
    case IpDadStateTentative:
    case IpDadStateDuplicate:
      entry.usable = false;
      break;
    case IpDadStateDeprecated:
      entry.deprecated = true;
      break;
    case IpDadStatePreferred:
      break;
  }
  const bool randomFromRouter =
      unicast.PrefixOrigin == IpPrefixOriginRouterAdvertisement &&
      unicast.SuffixOrigin == IpSuffixOriginRandom;
  const bool dnsEligible =
      (unicast.Flags & IP_ADAPTER_ADDRESS_DNS_ELIGIBLE) != 0;
  entry.temporary = randomFromRouter || !dnsEligible;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that reads.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, flags, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != NO_ERROR) return std::nullopt;

  std::vector<InterfaceAddress> addresses;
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
        setState(*unicast, entry);
      } else {
        continue;
      }
      addresses.push_back(entry);
    }
  }
  return addresses;
}

}  // namespace ddns::platform
