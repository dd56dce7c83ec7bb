// The protocol is a few lines over a datagram socket, so libsystemd is not
// linked for it: one library less for the package to depend on, and nothing
// for the Windows build to leave out.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/service_manager.h"

namespace ddns::platform {

void notifyServiceManager(std::string_view state) {
  // The service manager sets it before the program starts, so it is read
  // once, not on every pass.
  static const std::optional<std::string> socketPath =
      readEnvironment("NOTIFY_SOCKET");
  if (!socketPath || socketPath->empty()) return;
  sendServiceNotification(*socketPath, state);
}

bool sendServiceNotification(const std::string& socketPath,
                             std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path fills sun_path with its closing NUL; an abstract name replaces the
  // '@' with a NUL byte and has none after it (unix(7)).
  const bool abstract = socketPath.size() > 1 && socketPath[0] == '@';
  const bool path = socketPath.size() > 1 && socketPath[0] == '/';
  if ((!abstract && !path) || socketPath.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + socketPath.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket nobody reads (an inherited variable, a stuck manager) is full
  // after a few datagrams; waiting on it would stop the passes for good, so a
  // full socket loses this datagram instead.
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace ddns::platform
