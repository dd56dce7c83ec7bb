// The server's two limits, with the time passed in so that tests drive it:
// failed authentications per source address, and record changes per host.
// Both are safe to call from several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rules/addresses.h"

namespace ddns::server {

using Clock = std::chrono::steady_clock;

// 10 failed authentications from one source address within 10 minutes lock
// it for 10 minutes from the 10th: every request from it is refused then, a
// right token included. A right token never clears earlier failures (one
// host's owner could otherwise guess at other hosts without end).
//
// Memory stays bounded under a flood of distinct addresses: at most
// `capacity` addresses are tracked (about 200 bytes each); a new one past
// that evicts the address whose last failure is oldest (a locked address's
// last failure is its locking one). Lifting a lock that way takes failures
// from `capacity` other addresses after it, and whoever has that many
// addresses is not held back by a lock on one of them.
class FailureLock {
 public:
  static constexpr int kFailures = 10;
  static constexpr Clock::duration kWindow = std::chrono::minutes(10);
  static constexpr Clock::duration kLockedFor = std::chrono::minutes(10);
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit FailureLock(std::size_t capacity = kDefaultCapacity);

  // True while `source` is locked at `now`.
  bool locked(const IpAddress& source, Clock::time_point now);

  // Counts one failed authentication; true when it locks `source`.
  bool recordFailure(const IpAddress& source, Clock::time_point now);

  // How many addresses are tracked.
  std::size_t tracked() const;

 private:
  using Order = std::list<IpAddress>;
  struct Entry {
    // The last failures, a ring of which `count` are set, oldest at `first`.
    std::array<Clock::time_point, kFailures> failures{};
    int first = 0;
    int count = 0;
    Clock::time_point lockedUntil{};
    Order::iterator position;
  };
  struct Hash {
    std::size_t operator()(const IpAddress& address) const;
  };

  void forget(const IpAddress& source);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  Order order_;  // least recently failed first
  std::unordered_map<IpAddress, Entry, Hash> entries_;
};

// At most 30 record changes for one host in any sliding hour. A change past
// that is refused until the oldest of the 30 leaves the hour. Hosts are
// named canonically; only configured hosts reach it, which bounds it.
class ChangeBudget {
 public:
  static constexpr std::size_t kChanges = 30;
  static constexpr Clock::duration kWindow = std::chrono::hours(1);

  explicit ChangeBudget(std::size_t changes = kChanges);

  // True, and the change counted at `now`, when `host` has room for one;
  // false when the change must be refused (abuse).
  bool tryReserve(std::string_view host, Clock::time_point now);

  // Takes back a change counted by tryReserve at `reservedAt` that did not
  // happen (the DNS server refused it or did not answer), so that an outage
  // does not use up the hour.
  void release(std::string_view host, Clock::time_point reservedAt);

 private:
  std::mutex mutex_;
  std::size_t changes_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> hosts_;
};

}  // namespace ddns::server
