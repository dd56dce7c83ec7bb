/*
 * Turns the text of systemd's environment variables into checked descriptors and a watchdog
 * interval, and sends states back. socketsFromServiceManager first counts the sockets meant for
 * this process, then checks each one; a failure in either step comes back as one line of text. The
 * variables and the process ID arrive as arguments, so these functions read no environment
 * themselves.
 */
#include "service_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/service_manager.h"
#include "rules/addresses.h"

namespace ddns::server {
namespace {

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "12x" leaves `end` short of the text's end and gives nothing. A leading space or plus sign, or a
// value too large for Number, gives nothing too.
template <typename Number>
std::optional<Number> parseNumber(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  Number value{};
  auto [end, error] =
      std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

// An empty string means the descriptor passed. The type is asked first because that call also
// tells a closed descriptor and a plain file apart from a socket.
std::string describeFault(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    return errno == ENOTSOCK ? "not a socket"
           : errno == EBADF  ? "not open"
                             : std::strerror(errno);
  }
  if (type != SOCK_STREAM) return "not a stream socket";
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::strerror(errno);
  }
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    return "not an IPv4 or IPv6 socket";
  }
  int listening = 0;
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) {
    return std::strerror(errno);
  }
  if (listening == 0) return "not listening";
  return "";
}

}  // namespace

Result<int> handedSocketCount(std::optional<std::string_view> listenPid,
                              std::optional<std::string_view> listenFds,
                              pid_t self) {
  auto pid = parseNumber<long long>(listenPid);
  // Variables inherited from a parent process carry another process ID; that counts as no sockets,
  // not as a failure.
  if (!pid || *pid != self) return {0, std::nullopt};
  auto count = parseNumber<int>(listenFds);
  // The upper bound also keeps the descriptor loop in checkHandedSockets short and its sum far
  // from overflow.
  if (!count || *count < 0 || *count > 1024) {
    return Result<int>::failure(
        "LISTEN_FDS: " + std::string(listenFds.value_or("(unset)")) +
        " is no count of sockets");
  }
  return {*count, std::nullopt};
}

Result<std::vector<int>> checkHandedSockets(int count) {
  std::vector<int> fds;
  for (int fd = kFirstHandedSocket; fd < kFirstHandedSocket + count; ++fd) {
    if (std::string fault = describeFault(fd); !fault.empty()) {
      return Result<std::vector<int>>::failure(
          "LISTEN_FDS: descriptor " + std::to_string(fd) +
          " systemd handed over is " + fault +
          " (a listening TCP socket of IPv4 or IPv6 is needed)");
    }
    // The flags are read first so that setting FD_CLOEXEC keeps the others.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    fds.push_back(fd);
  }
  return {fds, std::nullopt};
}

Result<std::vector<int>> socketsFromServiceManager(
    std::optional<std::string_view> listenPid,
    std::optional<std::string_view> listenFds, pid_t self) {
  auto count = handedSocketCount(listenPid, listenFds, self);
  if (count.error) return Result<std::vector<int>>::failure(count.error->text);
  return checkHandedSockets(count.value);
}

std::string socketName(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "descriptor " + std::to_string(fd);
  }
  auto ip = fromSockaddr(reinterpret_cast<const sockaddr*>(&address));
  if (!ip) return "descriptor " + std::to_string(fd);
  // The port is stored in network byte order and sits in a different struct for each family.
  std::uint16_t port =
      address.ss_family == AF_INET
          ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
          : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return formatEndpoint({*ip, port});
}

std::optional<std::chrono::microseconds> watchdogInterval(
    std::optional<std::string_view> watchdogUsec,
    std::optional<std::string_view> watchdogPid, pid_t self) {
  auto usec = parseNumber<long long>(watchdogUsec);
  if (!usec || *usec <= 0) return std::nullopt;
  // An absent process ID accepts the interval, but one that is present and unreadable refuses it.
  if (watchdogPid) {
    auto pid = parseNumber<long long>(watchdogPid);
    if (!pid || *pid != self) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

void ServiceNotifier::notify(std::string_view state) const {
  if (socketPath_.empty()) return;
  platform::sendServiceNotification(socketPath_, state);
}

std::string reloadingState() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 12 s and 345678900 ns give 12345678.
  long long usec =
      static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace ddns::server
