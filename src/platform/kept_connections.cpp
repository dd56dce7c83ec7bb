#include "platform/kept_connections.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace ddns::platform {

int KeptConnections::openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  std::lock_guard lock(mutex);
  opened.push_back(fd);
  open[fd] = 0;
  return fd;
}

int KeptConnections::closeSocket(int fd) {
  std::lock_guard lock(mutex);
  std::erase(opened, fd);
  open.erase(fd);
  return ::close(fd);
}

void KeptConnections::beginHop() {
  std::lock_guard lock(mutex);
  opened.clear();
  for (auto& [fd, baseline] : open) baseline = bytesReceived(fd);
}

std::uint64_t bytesReceived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace ddns::platform
