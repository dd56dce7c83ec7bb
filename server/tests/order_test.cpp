// One host's requests are applied one at a time in the order they came, so
// the record ends as the last one set it; another host's go on beside them,
// even while a zone's primary keeps its requests waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "rules/tokens.h"
#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;

const TestHost kFar{"far.slow.example.net", "00112233445566778899aabbccddeeff"};

class OrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeFixture(fixture_);
    // A skip or fatal failure inside makeFixture ends that function alone, so SetUp has to return
    // here itself before it touches fixture_.
    if (IsSkipped() || HasFatalFailure()) return;
    // A second zone whose primary never answers.
    ServerSettings settings;
    settings.more =
        "\n[[zone]]\nname = \"slow.example.net\"\n"
        "server = \"127.0.0.1:5300\"\ntsig_key_file = \"" +
        fixture_->dns().keyFile() + "\"\nttl = 60\n\n[[host]]\nname = \"" +
        kFar.name + "\"\n" + tokenHashLine(kFar.token) + "\n";
    fixture_->where().exec("nft add table inet far");
    fixture_->where().exec(
        "nft add chain inet far in '{ type filter hook input priority 0 ; }'");
    // Dropped packets leave the server with no answer at all, while a port that is merely closed
    // would refuse at once and keep nothing waiting. Both transports are covered, since DNS runs
    // over either.
    fixture_->where().exec("nft add rule inet far in udp dport 5300 drop");
    fixture_->where().exec("nft add rule inet far in tcp dport 5300 drop");
    server_ = fixture_->startServer(settings);
  }

  std::optional<UpdateServerFixture> fixture_;
  // Declared after fixture_ and so destroyed before it, while the fixture still exists.
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(OrderTest, OneHostsRequestsApplyInTheOrderTheyCame) {
  constexpr int kRequests = 8;
  std::vector<int> connections;
  for (int i = 1; i <= kRequests; ++i) {
    // Each request has its own connection and all are sent before any reply is read, so the server
    // can hold several for this host at once.
    int fd = connectIn(fixture_->where(), kServerV4, kHttpPort, kSources[0]);
    ASSERT_GE(fd, 0);
    std::string text = requestText(
        fixture_->updateTarget(kHome, "198.51.100." + std::to_string(i)));
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
    connections.push_back(fd);
    // Separate connections carry no order among themselves; the pause gives each request time to
    // arrive before the next is sent.
    std::this_thread::sleep_for(milliseconds(3));
  }
  for (int i = 1; i <= kRequests; ++i) {
    SCOPED_TRACE(i);
    HttpAnswer answer = readReply(connections[static_cast<std::size_t>(i - 1)],
                                  milliseconds(15000));
    EXPECT_EQ(replyMessage(answer), "good 198.51.100." + std::to_string(i));
    ::close(connections[static_cast<std::size_t>(i - 1)]);
  }
  EXPECT_EQ(
      fixture_->dns().lookup(kHome.name, RecordType::kA),
      std::vector<std::string>{"198.51.100." + std::to_string(kRequests)});
  // The log has them in the same order.
  std::vector<std::string> applied;
  for (const auto& line : server_->outputLines()) {
    if (line.find(" home.dyn.example.org good ") != std::string::npos) {
      applied.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  // Fatal, because the loop below indexes applied up to kRequests - 1.
  ASSERT_EQ(applied.size(), static_cast<std::size_t>(kRequests))
      << server_->transcript();
  for (int i = 1; i <= kRequests; ++i) {
    EXPECT_EQ(applied[static_cast<std::size_t>(i - 1)],
              "198.51.100." + std::to_string(i));
  }
}

TEST_F(OrderTest, AnotherHostIsServedWhileOnesPrimaryKeepsItWaiting) {
  auto far = std::async(std::launch::async, [&] {
    return fixture_->update(kFar, "198.51.100.20", kSources[0]);
  });
  // Gives the other thread time to get its request to the server first.
  std::this_thread::sleep_for(milliseconds(300));
  HttpAnswer home = fixture_->update(kHome, "198.51.100.21", kSources[1]);
  EXPECT_EQ(replyMessage(home), "good 198.51.100.21");
  // A wait of zero only polls; timeout means the other thread has not finished although the home
  // reply is already in.
  EXPECT_EQ(far.wait_for(milliseconds(0)), std::future_status::timeout)
      << "the silent primary's request should still be waiting";
  HttpAnswer farAnswer = far.get();
  EXPECT_EQ(replyCode(farAnswer), "dnserr");
  EXPECT_LT(home.took, farAnswer.took);
}

}  // namespace
}  // namespace ddns::server::test
