// What the server takes from systemd and tells it: the listening sockets of
// sd_listen_fds(3), the notifications of sd_notify(3), the watchdog's
// interval and the credentials directory, each by hand (the protocols are a
// few variables and datagrams).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace ddns::server {

// What systemd says through the process environment, each variable as set
// or nothing. main reads them once, at start, and hands each part the values
// it needs; nothing else in the server reads the environment.
struct ServiceEnvironment {
  std::optional<std::string> listenPid;             // LISTEN_PID
  std::optional<std::string> listenFds;             // LISTEN_FDS
  std::optional<std::string> notifySocket;          // NOTIFY_SOCKET
  std::optional<std::string> watchdogUsec;          // WATCHDOG_USEC
  std::optional<std::string> watchdogPid;           // WATCHDOG_PID
  std::optional<std::string> credentialsDirectory;  // CREDENTIALS_DIRECTORY
};

// The first descriptor systemd hands over.
inline constexpr int kFirstHandedSocket = 3;

// How many sockets LISTEN_PID and LISTEN_FDS (either may be absent) hand to
// the process `self`: 0 when they are absent or meant for another process, a
// failure when LISTEN_FDS is no count.
Result<int> handedSocketCount(std::optional<std::string_view> listenPid,
                              std::optional<std::string_view> listenFds,
                              pid_t self);

// Checks that each of the `count` descriptors from kFirstHandedSocket on is a
// listening TCP socket of IPv4 or IPv6, and keeps them from programs the
// server might start (FD_CLOEXEC). The failure names the descriptor and its
// fault.
Result<std::vector<int>> checkHandedSockets(int count);

// The sockets LISTEN_PID and LISTEN_FDS hand to the process `self` (none
// without), counted and checked as above.
Result<std::vector<int>> socketsFromServiceManager(
    std::optional<std::string_view> listenPid,
    std::optional<std::string_view> listenFds, pid_t self);

// The address a listening socket is bound to, as "[::]:443".
std::string socketName(int fd);

// The interval of WATCHDOG_USEC (either may be absent) when it is meant for
// the process `self` (WATCHDOG_PID absent or `self`).
std::optional<std::chrono::microseconds> watchdogInterval(
    std::optional<std::string_view> watchdogUsec,
    std::optional<std::string_view> watchdogPid, pid_t self);

// Sends states (such as "READY=1") to the socket NOTIFY_SOCKET names, one
// datagram each. Without one (a run by hand) nothing is sent; a failure to
// send is ignored, since systemd acts on a missing notification itself.
class ServiceNotifier {
 public:
  explicit ServiceNotifier(std::optional<std::string> socketPath)
      : socketPath_(std::move(socketPath).value_or("")) {}
  void notify(std::string_view state) const;

 private:
  std::string socketPath_;
};

// "RELOADING=1" with the monotonic clock now, which systemd 253 and later
// want, to tell this reload from a later one.
std::string reloadingState();

}  // namespace ddns::server
