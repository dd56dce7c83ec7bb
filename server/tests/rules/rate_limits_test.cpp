#include "rules/rate_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ddns::server {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(24);

IpAddress ip(const char* text) { return *parseAddress(text); }

IpAddress numbered(std::uint32_t n) {
  IpAddress address;
  address.family = Family::kIPv6;
  address.bytes[0] = 0x20;
  address.bytes[1] = 0x01;
  for (int i = 0; i < 4; ++i) {
    address.bytes[static_cast<std::size_t>(15 - i)] =
        static_cast<std::uint8_t>(n >> (8 * i));
  }
  return address;
}

TEST(FailureLock, TenFailuresWithinTenMinutesLockForTenMinutes) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> failures;  // after kStart
    Clock::duration askedAt;
    bool locked;
  };
  auto times = [](int count, Clock::duration step, Clock::duration from = {}) {
    std::vector<Clock::duration> out;
    for (int i = 0; i < count; ++i) out.push_back(from + i * step);
    return out;
  };
  const Case cases[] = {
      {"nine are not enough", times(9, seconds(1)), seconds(10), false},
      {"the tenth locks", times(10, seconds(1)), seconds(10), true},
      {"locked until ten minutes after the tenth", times(10, seconds(1)),
       seconds(9) + minutes(10) - seconds(1), true},
      {"free ten minutes after the tenth", times(10, seconds(1)),
       seconds(9) + minutes(10), false},
      {"the first ten minutes before the tenth has left",
       {seconds(0), seconds(1), seconds(2), seconds(3), seconds(4), seconds(5),
        seconds(6), seconds(7), seconds(8), minutes(10)},
       minutes(10) + seconds(1),
       false},
      {"ten just within ten minutes lock",
       times(10, (minutes(10) - seconds(9)) / 9), minutes(10), true},
      {"old failures fall out", times(9, seconds(1)), minutes(30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureLock lock;
    for (const auto at : c.failures)
      lock.recordFailure(ip("198.51.100.1"), kStart + at);
    EXPECT_EQ(lock.locked(ip("198.51.100.1"), kStart + c.askedAt), c.locked);
    EXPECT_FALSE(lock.locked(ip("198.51.100.2"), kStart + c.askedAt));
  }
}

TEST(FailureLock, ReportsTheLockingFailureAndStartsAfreshAfterTheLock) {
  FailureLock lock;
  const IpAddress source = ip("2001:db8::1");
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(lock.recordFailure(source, kStart + seconds(i)));
  }
  EXPECT_TRUE(lock.recordFailure(source, kStart + seconds(9)));
  // Failures while locked (requests already past the check) add nothing.
  EXPECT_FALSE(lock.recordFailure(source, kStart + minutes(5)));
  const auto free = kStart + seconds(9) + minutes(10);
  EXPECT_FALSE(lock.locked(source, free));
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(lock.recordFailure(source, free + seconds(i)));
  }
  EXPECT_FALSE(lock.locked(source, free + seconds(9)));
  EXPECT_TRUE(lock.recordFailure(source, free + seconds(9)));
  EXPECT_TRUE(lock.locked(source, free + seconds(10)));
  // IPv4 and IPv6 addresses with the same bytes are different sources.
  EXPECT_FALSE(lock.locked(ip("32.1.13.184"), free + seconds(10)));
}

TEST(FailureLock, MemoryStaysBoundedUnderAFloodOfAddresses) {
  FailureLock lock(100);
  const IpAddress attacker = ip("203.0.113.66");
  for (int i = 0; i < 10; ++i) lock.recordFailure(attacker, kStart);
  ASSERT_TRUE(lock.locked(attacker, kStart + seconds(1)));
  // 99 other addresses fit beside it...
  for (std::uint32_t n = 0; n < 99; ++n) {
    lock.recordFailure(numbered(n), kStart + seconds(1));
  }
  EXPECT_EQ(lock.tracked(), 100u);
  EXPECT_TRUE(lock.locked(attacker, kStart + seconds(2)));
  // ...and the next evicts the address whose last failure is oldest.
  lock.recordFailure(numbered(1000), kStart + seconds(2));
  EXPECT_EQ(lock.tracked(), 100u);
  EXPECT_FALSE(lock.locked(attacker, kStart + seconds(3)));
  // A flood of many more stays at the bound.
  for (std::uint32_t n = 0; n < 100000; ++n) {
    lock.recordFailure(numbered(2000 + n), kStart + seconds(3));
  }
  EXPECT_EQ(lock.tracked(), 100u);
}

TEST(FailureLock, EvictsTheLeastRecentlyFailed) {
  FailureLock lock(2);
  const IpAddress a = ip("198.51.100.1");
  const IpAddress b = ip("198.51.100.2");
  for (int i = 0; i < 9; ++i) lock.recordFailure(a, kStart);
  lock.recordFailure(b, kStart + seconds(1));
  lock.recordFailure(a, kStart + seconds(2));  // a's tenth: locked, newest
  lock.recordFailure(ip("198.51.100.3"), kStart + seconds(3));  // evicts b
  EXPECT_TRUE(lock.locked(a, kStart + seconds(4)));
  EXPECT_EQ(lock.tracked(), 2u);
}

TEST(FailureLock, ManyThreadsCountEveryFailure) {
  FailureLock lock;
  std::vector<std::thread> threads;
  std::atomic<int> locking{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        const IpAddress source = numbered(static_cast<std::uint32_t>(i));
        if (lock.recordFailure(source, kStart + seconds(t))) ++locking;
        lock.locked(source, kStart + seconds(t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight failures from each of 1000 addresses: none locked.
  EXPECT_EQ(locking.load(), 0);
  EXPECT_EQ(lock.tracked(), 1000u);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    lock.recordFailure(numbered(i), kStart + seconds(8));
    lock.recordFailure(numbered(i), kStart + seconds(9));
    ASSERT_TRUE(lock.locked(numbered(i), kStart + seconds(10))) << i;
  }
}

TEST(ChangeBudget, ThirtyChangesInAnySlidingHour) {
  ChangeBudget budget;
  const std::string host = "home.dyn.example.org.";
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(budget.tryReserve(host, kStart + minutes(i))) << i;
  }
  EXPECT_FALSE(budget.tryReserve(host, kStart + minutes(30)));
  EXPECT_FALSE(budget.tryReserve(host, kStart + minutes(59)));
  // Other hosts have their own hour.
  EXPECT_TRUE(
      budget.tryReserve("other.dyn.example.org.", kStart + minutes(59)));
  // The oldest leaves the hour at kStart + 60 min: one more fits, then not.
  EXPECT_FALSE(budget.tryReserve(
      host, kStart + minutes(60) - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(budget.tryReserve(host, kStart + minutes(60)));
  EXPECT_FALSE(budget.tryReserve(host, kStart + minutes(60) + seconds(30)));
  EXPECT_TRUE(budget.tryReserve(host, kStart + minutes(61)));
}

TEST(ChangeBudget, AChangeThatDidNotHappenIsGivenBack) {
  ChangeBudget budget(2);
  const std::string host = "home.dyn.example.org.";
  ASSERT_TRUE(budget.tryReserve(host, kStart));
  ASSERT_TRUE(budget.tryReserve(host, kStart + seconds(1)));
  ASSERT_FALSE(budget.tryReserve(host, kStart + seconds(2)));
  budget.release(host, kStart + seconds(1));
  EXPECT_TRUE(budget.tryReserve(host, kStart + seconds(3)));
  EXPECT_FALSE(budget.tryReserve(host, kStart + seconds(4)));
  // Releasing what was never reserved changes nothing.
  budget.release(host, kStart + seconds(99));
  budget.release("unknown.example.org.", kStart);
  EXPECT_FALSE(budget.tryReserve(host, kStart + seconds(5)));
}

TEST(ChangeBudget, ManyThreadsNeverPassTheBudget) {
  ChangeBudget budget;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (budget.tryReserve("home.dyn.example.org.", kStart)) ++granted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 30);
}

}  // namespace
}  // namespace ddns::server
