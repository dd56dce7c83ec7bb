// When the zone's primary does not do what the server asks: down, silent,
// refusing the key, or holding a record someone else changed. The reply
// names the cause within the 10 s bound, and a later request puts it right.
#include <gtest/gtest.h>

#include <thread>

#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DnsFailureTest : public ::testing::TestWithParam<NameServerKind> {
 protected:
  void SetUp() override {
    makeFixture(fixture_, GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
  }

  std::optional<UpdateServerFixture> fixture_;
};

TEST_P(DnsFailureTest, ThePrimaryDownIsDnserrThenGoodOnceItIsBack) {
  auto server = fixture_->startServer();
  fixture_->dns().stop();
  HttpAnswer down = fixture_->update(kHome, "198.51.100.7");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(replyCode(down), "dnserr");
  EXPECT_GT(replyMessage(down).size(), std::string("dnserr ").size())
      << "the cause is named: " << down.body;
  EXPECT_LT(down.took, seconds(11));
  EXPECT_TRUE(server->waitForLine("home.dyn.example.org dnserr 198.51.100.7: ",
                                  milliseconds(5000)))
      << server->transcript();

  ASSERT_TRUE(fixture_->dns().start()) << fixture_->dns().log();
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.7")),
            "good 198.51.100.7");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"198.51.100.7"});
}

TEST_P(DnsFailureTest, ASilentPrimaryIsAnsweredWithinTenSeconds) {
  auto server = fixture_->startServer();
  fixture_->silenceNameServer(true);
  HttpAnswer silent = fixture_->update(kHome, "198.51.100.7");
  EXPECT_EQ(replyCode(silent), "dnserr") << silent.body;
  // Each exchange waits its 5 s, within the request's 10.
  EXPECT_GE(silent.took, milliseconds(4900));
  EXPECT_LT(silent.took, seconds(11));
  // Others are answered meanwhile.
  EXPECT_EQ(get(fixture_->where(), kHttpPort, "/healthz").status, 200);
  fixture_->silenceNameServer(false);
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.7")),
            "good 198.51.100.7");
}

TEST_P(DnsFailureTest, AKeyThePrimaryRefusesIsDnserrNamingTheRefusal) {
  struct Case {
    const char* name;
    std::string keyFile;
  };
  const Case cases[] = {
      {"the right name with a wrong secret",
       fixture_->dns().wrongSecretKeyFile()},
      {"a key the primary does not know", fixture_->dns().unknownKeyFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings;
    settings.keyFile = c.keyFile;
    auto server = fixture_->startServer(settings);
    HttpAnswer refused = fixture_->update(kHome, "198.51.100.7");
    EXPECT_EQ(refused.status, 502);
    std::string message = replyMessage(refused);
    EXPECT_TRUE(message.starts_with("dnserr ")) << message;
    bool named = message.find("NOTAUTH") != std::string::npos ||
                 message.find("BADSIG") != std::string::npos ||
                 message.find("BADKEY") != std::string::npos ||
                 message.find("REFUSED") != std::string::npos;
    EXPECT_TRUE(named) << message;
    EXPECT_EQ(message.find(fixture_->dns().key().secret), std::string::npos);
  }
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{});
}

TEST_P(DnsFailureTest, ARecordChangedBehindTheServersBackIsPutRight) {
  auto server = fixture_->startServer();
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.7")),
            "good 198.51.100.7");
  ASSERT_TRUE(fixture_->dns().setRecords(kHome.name, RecordType::kA,
                                         {"203.0.113.9", "203.0.113.10"}));
  // Within the 5 s the server trusts what it set, it asks nothing.
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.7")),
            "nochg 198.51.100.7");
  std::this_thread::sleep_for(milliseconds(5200));
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.7")),
            "good 198.51.100.7");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"198.51.100.7"});
  // A record the server did not set, already right, is left alone.
  ASSERT_TRUE(fixture_->dns().setRecords(kOffice.name, RecordType::kAAAA,
                                         {"2001:db8::9"}));
  EXPECT_EQ(replyMessage(fixture_->update(kOffice, "2001:db8::9")),
            "nochg 2001:db8::9");
}

TEST_P(DnsFailureTest, ABusyHostsRecordChangedBehindItsBackIsPutRightToo) {
  // A request every 300 ms keeps the known value in use: it is read again
  // in the background before it runs out, and the change is seen then.
  auto server = fixture_->startServer();
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.7")),
            "good 198.51.100.7");
  ASSERT_TRUE(
      fixture_->dns().setRecords(kHome.name, RecordType::kA, {"203.0.113.9"}));
  auto start = std::chrono::steady_clock::now();
  std::string message;
  while (std::chrono::steady_clock::now() - start < seconds(15)) {
    message = replyMessage(fixture_->update(kHome, "198.51.100.7"));
    if (message != "nochg 198.51.100.7") break;
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_EQ(message, "good 198.51.100.7");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(7));
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"198.51.100.7"});
}

INSTANTIATE_TEST_SUITE_P(NameServers, DnsFailureTest,
                         ::testing::ValuesIn(kNameServerKinds),
                         [](const auto& kind) {
                           return std::string(kindName(kind.param));
                         });

}  // namespace
}  // namespace ddns::server::test
