#include "http/connection_counts.h"

#include <netinet/in.h>

#include "http/http_service.h"

namespace ddns::server {

std::string peerKey(const sockaddr* address) {
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      return std::string(bytes + 12, 4);
    return std::string(bytes, 16);
  }
  return "";
}

bool ConnectionCounts::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (counted_ >= kConnectionsInAll) return false;
  unsigned& count = perAddress_[key];
  if (count >= kConnectionsPerAddress) return false;
  ++count;
  ++counted_;
  return true;
}

void ConnectionCounts::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = perAddress_.find(key);
  if (found != perAddress_.end() && --found->second == 0) {
    perAddress_.erase(found);
  }
  --counted_;
}

}  // namespace ddns::server
