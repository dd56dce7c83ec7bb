/*
 * Keeps two kinds of sliding-window counters, each behind its own mutex. A failure drops that
 * address's expired times, adds the new one and, at the tenth, starts a lock that locked() merely
 * compares with the clock. A change is reserved before it is made and released if it did not
 * happen. Nothing runs in the background: old times go when the same key is next counted.
 */
#include "rules/rate_limits.h"

#include <algorithm>

namespace ddns::server {

std::size_t FailureLock::Hash::operator()(const IpAddress& address) const {
  // FNV-1a over the family and the bytes.
  std::size_t hash = 14695981039346656037ull;
  auto mix = [&](std::uint8_t byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  mix(static_cast<std::uint8_t>(address.family));
  for (const std::uint8_t byte : address.bytes) mix(byte);
  return hash;
}

// At least one entry, so a full table has a front to evict.
FailureLock::FailureLock(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool FailureLock::locked(const IpAddress& source, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(source);
  return it != entries_.end() && now < it->second.lockedUntil;
}

bool FailureLock::recordFailure(const IpAddress& source,
                                Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    // Evicts before adding, so the table does not grow past capacity_ even briefly.
    if (entries_.size() >= capacity_) forget(order_.front());
    order_.push_back(source);
    Entry entry;
    entry.position = std::prev(order_.end());
    it = entries_.emplace(source, entry).first;
  } else {
    // splice moves the list node itself, so the iterator kept in the entry stays valid.
    order_.splice(order_.end(), order_, it->second.position);
  }
  Entry& entry = it->second;
  // A failure while locked (the caller asked too late) adds nothing.
  if (now < entry.lockedUntil) return false;
  auto at = [&](int i) -> Clock::time_point& {
    return entry
        .failures[static_cast<std::size_t>((entry.first + i) % kFailures)];
  };
  // A failure exactly kWindow old no longer counts. Afterwards count is below kFailures, since
  // reaching it resets the ring, so the next slot is free: with first 8 and count 3 it is (8 + 3)
  // % 10 = 1.
  while (entry.count > 0 && at(0) <= now - kWindow) {
    entry.first = (entry.first + 1) % kFailures;
    --entry.count;
  }
  at(entry.count) = now;
  ++entry.count;
  if (entry.count < kFailures) return false;
  entry.first = 0;
  entry.count = 0;
  entry.lockedUntil = now + kLockedFor;
  return true;
}

std::size_t FailureLock::tracked() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

// The caller holds mutex_. `source` may refer to the list node erased here, so it is not read
// after that; the map entry goes by iterator.
void FailureLock::forget(const IpAddress& source) {
  const auto it = entries_.find(source);
  if (it == entries_.end()) return;
  order_.erase(it->second.position);
  entries_.erase(it);
}

ChangeBudget::ChangeBudget(std::size_t changes) : changes_(changes) {}

bool ChangeBudget::tryReserve(std::string_view host, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto& changes = hosts_[std::string(host)];
  while (!changes.empty() && changes.front() <= now - kWindow) {
    changes.pop_front();
  }
  if (changes.size() >= changes_) return false;
  changes.push_back(now);
  return true;
}

void ChangeBudget::release(std::string_view host,
                           Clock::time_point reservedAt) {
  const std::lock_guard lock(mutex_);
  const auto it = hosts_.find(std::string(host));
  if (it == hosts_.end()) return;
  auto& changes = it->second;
  // Finds the time by equality, so the caller must pass the very value it gave tryReserve. Equal
  // times are interchangeable. std::next(at).base() is the forward iterator to the element `at`
  // refers to.
  const auto at = std::find(changes.rbegin(), changes.rend(), reservedAt);
  if (at != changes.rend()) changes.erase(std::next(at).base());
  if (changes.empty()) hosts_.erase(it);
}

}  // namespace ddns::server
