#include "service_manager.h"

#include <gtest/gtest.h>

namespace ddns::server {
namespace {

constexpr pid_t kSelf = 4242;

TEST(HandedSocketCount, OnlyForThisProcessAndOnlyACount) {
  struct Case {
    const char* name;
    std::optional<std::string_view> listenPid;
    std::optional<std::string_view> listenFds;
    int count;
    const char* error;  // null: none
  };
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, 0, nullptr},
      {"this process's", "4242", "2", 2, nullptr},
      {"none handed", "4242", "0", 0, nullptr},
      {"the most taken", "4242", "1024", 1024, nullptr},
      {"another process's, whatever its count", "1", "two", 0, nullptr},
      {"a pid that is no number", "4242x", "1", 0, nullptr},
      {"an empty pid", "", "1", 0, nullptr},
      {"no count beside the pid", "4242", std::nullopt, 0,
       "LISTEN_FDS: (unset) is no count of sockets"},
      {"a word", "4242", "two", 0, "LISTEN_FDS: two is no count of sockets"},
      {"empty", "4242", "", 0, "LISTEN_FDS:  is no count of sockets"},
      {"negative", "4242", "-1", 0, "LISTEN_FDS: -1 is no count of sockets"},
      {"past the most", "4242", "1025", 0,
       "LISTEN_FDS: 1025 is no count of sockets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = handedSocketCount(c.listenPid, c.listenFds, kSelf);
    if (c.error == nullptr) {
      ASSERT_FALSE(count.error) << count.error->text;
      EXPECT_EQ(count.value, c.count);
    } else {
      ASSERT_TRUE(count.error);
      EXPECT_EQ(count.error->text, c.error);
    }
  }
}

TEST(WatchdogInterval, APositiveCountForThisProcess) {
  struct Case {
    const char* name;
    std::optional<std::string_view> usec;
    std::optional<std::string_view> pid;
    std::optional<std::chrono::microseconds> interval;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt},
      {"for whoever reads it", "400000", std::nullopt,
       std::chrono::microseconds(400000)},
      {"for this process", "400000", "4242", std::chrono::microseconds(400000)},
      {"for another process", "400000", "1", std::nullopt},
      {"for a pid that is no number", "400000", "", std::nullopt},
      {"zero", "0", std::nullopt, std::nullopt},
      {"negative", "-400000", std::nullopt, std::nullopt},
      {"a word", "soon", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watchdogInterval(c.usec, c.pid, kSelf), c.interval);
  }
}

}  // namespace
}  // namespace ddns::server
