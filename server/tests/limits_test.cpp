// The server's limits: failed authentications lock one source address and
// no other, a host's changes an hour, connections per address and in all,
// and the whole-request deadline that a client trickling bytes cannot
// stretch; none of them holds up anyone else.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// True when the server closed `fd` (it reads as ended) within `wait`.
bool closedWithin(int fd, milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeFixture(fixture_);
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = fixture_->startServer();
  }

  // The client's request from `source` to 127.0.0.1.
  HttpAnswer fromLoopback(const std::string& source, const TestHost& host,
                          const std::string& token, const std::string& addr) {
    GetOptions options;
    options.source = source;
    return get(fixture_->where(), kHttpPort,
               fixture_->updateTarget({host.name, token}, addr), options);
  }

  std::optional<UpdateServerFixture> fixture_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(LimitsTest, TenFailuresLockOneAddressWhileAnotherUpdates) {
  const std::string wrong = "00000000000000000000000000000000";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(
        replyCode(fromLoopback("127.0.0.2", kHome, wrong, "198.51.100.1")),
        "badauth");
  }
  // dyndns2's failures count toward the same limit.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto reply =
        curl(fixture_->where(),
             {"--interface", "127.0.0.2", "-u", "router:" + wrong,
              "http://127.0.0.1:8080/nic/update?hostname=" + kHome.name +
                  "&myip=198.51.100.1"});
    EXPECT_EQ(reply.out, "badauth\n");
  }
  HttpAnswer locked =
      fromLoopback("127.0.0.2", kHome, kHome.token, "198.51.100.1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(replyCode(locked), "abuse");
  EXPECT_EQ(curl(fixture_->where(),
                 {"--interface", "127.0.0.2", "-u", "router:" + kHome.token,
                  "http://127.0.0.1:8080/nic/update?hostname=" + kHome.name +
                      "," + kOffice.name + "&myip=198.51.100.1"})
                .out,
            "abuse\nabuse\n");
  HttpAnswer other =
      fromLoopback("127.0.0.3", kHome, kHome.token, "198.51.100.3");
  EXPECT_EQ(replyMessage(other), "good 198.51.100.3");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"198.51.100.3"});
}

TEST_F(LimitsTest, AHostHasThirtyChangesAnHour) {
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE(i);
    std::string address = "198.51.100." + std::to_string(i);
    EXPECT_EQ(replyMessage(fixture_->update(kHome, address)),
              "good " + address);
  }
  HttpAnswer over = fixture_->update(kHome, "198.51.100.31");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(replyCode(over), "abuse");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"198.51.100.30"});
  // Unchanged is still answered, and another host has its own hour.
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.30")),
            "nochg 198.51.100.30");
  EXPECT_EQ(replyMessage(fixture_->update(kOffice, "198.51.100.31")),
            "good 198.51.100.31");
}

TEST_F(LimitsTest, SixteenConnectionsFromOneAddressTheSeventeenthClosedAtOnce) {
  // Which one is the 17th is the polling threads' race, each taking its
  // connections from a socket of its own.
  std::vector<int> connections;
  for (int i = 0; i < 17; ++i) {
    int fd = connectIn(fixture_->where(), kServerV4, kHttpPort, kSources[0]);
    ASSERT_GE(fd, 0);
    connections.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  std::vector<int> open;
  for (int fd : connections) {
    if (closedWithin(fd, milliseconds(0))) {
      ::close(fd);
    } else {
      open.push_back(fd);
    }
  }
  EXPECT_EQ(open.size(), 16u);
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.5", kSources[1])),
            "good 198.51.100.5");
  // Each of the 16 is still served.
  ASSERT_FALSE(open.empty());
  ASSERT_EQ(::send(open[0], "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 34,
                   MSG_NOSIGNAL),
            34);
  EXPECT_EQ(readReply(open[0], milliseconds(10000)).status, 200);
  for (int fd : open) ::close(fd);
}

TEST_F(LimitsTest, AClientTricklingBytesIsClosedAfter15sAndHoldsNoOneUp) {
  // Beside it, a kept connection left idle after its reply: its 15 s run
  // from that reply.
  int kept = connectIn(fixture_->where(), kServerV4, kHttpPort, kSources[2]);
  ASSERT_GE(kept, 0);
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: ddns.test\r\n\r\n";
  ::send(kept, health.data(), health.size(), MSG_NOSIGNAL);
  ASSERT_EQ(readReply(kept, milliseconds(10000)).status, 200);
  auto replied = Steady::now();

  int slow = connectIn(fixture_->where(), kServerV4, kHttpPort, kSources[0]);
  ASSERT_GE(slow, 0);
  auto opened = Steady::now();
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: ddns.test\r\nUser-Agent: slow\r\n"
      "X-Padding: 0123456789\r\n\r\n";
  std::optional<Steady::duration> closedAfter;
  std::vector<long> othersMs;
  for (std::size_t i = 0; i < request.size() && !closedAfter; ++i) {
    ::send(slow, &request[i], 1, MSG_NOSIGNAL);
    // Others are served meanwhile, quickly.
    if (i % 3 == 0) {
      HttpAnswer other = fixture_->update(kHome, "198.51.100.6", kSources[1]);
      EXPECT_EQ(other.status, 200);
      othersMs.push_back(other.took.count());
    }
    if (closedWithin(slow, milliseconds(1000))) {
      closedAfter = Steady::now() - opened;
    }
  }
  ::close(slow);
  ASSERT_TRUE(closedAfter) << "the slow client was never closed";
  auto after = std::chrono::duration_cast<milliseconds>(*closedAfter).count();
  EXPECT_GE(after, 14000);
  EXPECT_LT(after, 25000);
  for (long ms : othersMs) EXPECT_LT(ms, 5000);

  bool keptClosed = closedWithin(kept, milliseconds(10000));
  auto keptFor =
      std::chrono::duration_cast<milliseconds>(Steady::now() - replied).count();
  ::close(kept);
  EXPECT_TRUE(keptClosed);
  EXPECT_GE(keptFor, 14000);
}

TEST_F(LimitsTest, AThousandIdleConnectionsHoldNoUpdateUp) {
  // Every descriptor the test may have: 1,000 sockets are past the usual
  // soft limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200) GTEST_SKIP() << "too few file descriptors";

  // 16 from each of 63 loopback addresses (the limit for one), 1,000 in all.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    std::string source = "127.0.1." + std::to_string(1 + i / 16);
    int fd = connectIn(fixture_->where(), "127.0.0.1", kHttpPort, source);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  HttpAnswer update = fixture_->update(kHome, "198.51.100.7");
  EXPECT_EQ(replyMessage(update), "good 198.51.100.7");
  EXPECT_LT(update.took.count(), 5000);
  int dropped = 0;
  for (int fd : idle) dropped += closedWithin(fd, milliseconds(0)) ? 1 : 0;
  EXPECT_EQ(dropped, 0);

  // 1,024 in all: one more is closed at once. Which one is the 1,025th is
  // the polling threads' race, each taking its connections from a socket
  // of its own.
  for (int i = 0; i < 25; ++i) {
    int fd = connectIn(fixture_->where(), kServerV4, kHttpPort,
                       kSources[static_cast<std::size_t>(i % 3)]);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(1000));
  int closed = 0;
  for (int fd : idle) closed += closedWithin(fd, milliseconds(0)) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  for (int fd : idle) ::close(fd);
  // Once they are gone, there is room again.
  HttpAnswer later;
  for (int i = 0; i < 50 && later.status == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    later = fixture_->update(kHome, "198.51.100.7", kSources[2]);
  }
  EXPECT_EQ(replyMessage(later), "nochg 198.51.100.7");
}

}  // namespace
}  // namespace ddns::server::test
