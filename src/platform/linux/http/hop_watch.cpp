#include "platform/linux/http/hop_watch.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto lookEvery = std::chrono::milliseconds(50);

timespec timespecOf(Clock::duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return timespec{static_cast<time_t>(secs.count()),
                  static_cast<long>(nanos.count())};
}

}  // namespace

// A socket shut down from here ends libcurl's loop at once, and the
// connection is closed, never reused. The thread lives as long as the client,
// so that a pass starts none, and it sleeps on a timer that a hop arms for
// its first look and disarms when it ends: a hop that ends sooner, as nearly
// all do, never wakes it. Without a timer the thread ends at once and hops go
// unwatched, which only a process out of file descriptors would see.
HopWatch::HopWatch(KeptConnections& connections, std::size_t floodBytes)
    : connections_(connections),
      floodBytes_(floodBytes),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
  // A process at its limit of threads gets std::system_error here; the timer
  // must not outlive the watch that was never made.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    if (timer_ >= 0) ::close(timer_);
    throw;
  }
}

HopWatch::~HopWatch() {
  quitting_ = true;
  arm(std::chrono::nanoseconds(1));
  thread_.join();
  if (timer_ >= 0) ::close(timer_);
}

void HopWatch::begin(Clock::time_point deadline) {
  flooded_ = false;
  overran_ = false;
  std::lock_guard lock(mutex_);
  // Past the deadline libcurl ends the hop itself unless it is stuck in that
  // loop; the grace keeps the two from racing.
  last_ = deadline + std::chrono::milliseconds(500);
  watching_ = true;
  arm(lookEvery);
}

void HopWatch::end() {
  std::lock_guard lock(mutex_);
  watching_ = false;
  arm(Clock::duration::zero());
}

// Sets the timer to fire after `first` and every `lookEvery` after that; zero
// disarms it.
void HopWatch::arm(Clock::duration first) {
  if (timer_ < 0) return;
  itimerspec when{};
  if (first != Clock::duration::zero()) {
    when.it_value = timespecOf(first);
    when.it_interval = timespecOf(lookEvery);
  }
  ::timerfd_settime(timer_, 0, &when, nullptr);
}

void HopWatch::run() {
  for (;;) {
    std::uint64_t expirations = 0;
    ssize_t got = ::read(timer_, &expirations, sizeof expirations);
    if (quitting_) return;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return;
    std::lock_guard lock(mutex_);
    if (watching_ && stopFloodedOrLateHop()) {
      watching_ = false;
      arm(Clock::duration::zero());
    }
  }
}

// Shuts the hop's sockets when it floods or runs late; true when it did.
bool HopWatch::stopFloodedOrLateHop() {
  bool late = Clock::now() > last_;
  std::lock_guard socketsLock(connections_.mutex);
  std::uint64_t received = 0;
  std::vector<int> active;  // sockets that brought bytes in this hop
  for (const auto& [fd, socket] : connections_.open) {
    std::uint64_t now = bytesReceived(fd);
    if (now > socket.received) {
      received += now - socket.received;
      active.push_back(fd);
    }
  }
  bool flood = received > floodBytes_;
  if (!flood && !late) return false;
  (flood ? flooded_ : overran_) = true;
  const auto& opened = connections_.opened;
  for (const auto& [fd, socket] : connections_.open) {
    if (std::find(active.begin(), active.end(), fd) != active.end() ||
        std::find(opened.begin(), opened.end(), fd) != opened.end()) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  return true;
}

}  // namespace ddns::platform
