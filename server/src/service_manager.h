// What the server takes from systemd and tells it: the listening sockets of
// sd_listen_fds(3), the notifications of sd_notify(3) and the watchdog's
// interval, each by hand (the protocols are a few variables and datagrams).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace ddns::server {

// The first descriptor systemd hands over.
inline constexpr int kFirstHandedSocket = 3;

// How many sockets LISTEN_PID and LISTEN_FDS (either may be null) hand to the
// process `self`: 0 when they are absent or meant for another process, a
// failure when LISTEN_FDS is no count.
Result<int> handedSocketCount(const char* listenPid, const char* listenFds,
                              pid_t self);

// Checks that each of the `count` descriptors from kFirstHandedSocket on is a
// listening TCP socket of IPv4 or IPv6, and keeps them from programs the
// server might start (FD_CLOEXEC). The failure names the descriptor and its
// fault.
Result<std::vector<int>> checkHandedSockets(int count);

// The sockets systemd handed to this process (none without), checked as
// above; the variables are unset, so that nothing started later takes them
// for its own.
Result<std::vector<int>> socketsFromServiceManager();

// The address a listening socket is bound to, as "[::]:443".
std::string socketName(int fd);

// The interval of WATCHDOG_USEC (either may be null) when it is meant for
// the process `self` (WATCHDOG_PID absent or `self`).
std::optional<std::chrono::microseconds> watchdogInterval(
    const char* watchdogUsec, const char* watchdogPid, pid_t self);

// "RELOADING=1" with the monotonic clock now, which systemd 253 and later
// want, to tell this reload from a later one.
std::string reloadingState();

}  // namespace ddns::server
