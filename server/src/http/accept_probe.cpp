#include "http/accept_probe.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "http/connection_counts.h"

namespace ddns::server {
namespace {

std::string probeKey(const sockaddr* address) {
  std::uint16_t port = 0;
  if (address != nullptr && address->sa_family == AF_INET) {
    port = reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  } else if (address != nullptr && address->sa_family == AF_INET6) {
    port = reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
  }
  return peerKey(address) + std::to_string(port);
}

// A socket bound to where a probe of the listening socket `listening`
// comes from, connecting to it; -1 when none can be made.
int startProbe(int listening, sockaddr_storage& source) {
  sockaddr_storage target{};
  socklen_t length = sizeof target;
  if (::getsockname(listening, reinterpret_cast<sockaddr*>(&target), &length) !=
      0) {
    return -1;
  }
  if (target.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) {
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
  } else if (target.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr))
      in6->sin6_addr = in6addr_loopback;
  } else {
    return -1;
  }
  int fd =
      ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  source = target;
  if (target.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&source)->sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6*>(&source)->sin6_port = 0;
  }
  socklen_t sourceLength = length;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&source), &sourceLength) !=
          0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool AcceptProbes::acceptedBy(const std::vector<int>& sockets,
                              std::chrono::steady_clock::time_point deadline) {
  if (sockets.empty()) return false;
  std::vector<int> probes;
  std::vector<std::string> keys;
  bool made = true;
  ++probing_;
  for (int listening : sockets) {
    sockaddr_storage source{};
    int fd = startProbe(listening, source);
    if (fd < 0) {
      made = false;
      break;
    }
    probes.push_back(fd);
    std::string key = probeKey(reinterpret_cast<sockaddr*>(&source));
    {
      std::lock_guard lock(mutex_);
      waiting_.insert(key);
    }
    keys.push_back(key);
    sockaddr_storage target{};
    socklen_t length = sizeof target;
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&target), &length);
    // The same target startProbe chose: a wildcard becomes loopback.
    if (target.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&target)->sin_addr =
          reinterpret_cast<sockaddr_in*>(&source)->sin_addr;
    } else {
      reinterpret_cast<sockaddr_in6*>(&target)->sin6_addr =
          reinterpret_cast<sockaddr_in6*>(&source)->sin6_addr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 &&
        errno != EINPROGRESS) {
      made = false;
      break;
    }
  }
  bool accepted = false;
  {
    std::unique_lock lock(mutex_);
    accepted = made && accepted_.wait_until(lock, deadline, [&] {
      for (const auto& key : keys) {
        if (waiting_.count(key) != 0) return false;
      }
      return true;
    });
    for (const auto& key : keys) waiting_.erase(key);
  }
  --probing_;
  for (int fd : probes) ::close(fd);
  return accepted;
}

bool AcceptProbes::claim(const sockaddr* address) {
  if (probing_.load() == 0) return false;
  std::lock_guard lock(mutex_);
  if (waiting_.erase(probeKey(address)) == 0) return false;
  accepted_.notify_all();
  return true;
}

}  // namespace ddns::server
