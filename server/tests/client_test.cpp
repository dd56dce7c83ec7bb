// The real client against the real server over TLS, the server's /checkip
// as its IP echo, with Knot and with BIND as the zone's primary.
#include <gtest/gtest.h>

#include "support/program.h"
#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;

std::map<std::string, std::string> clientSettings() {
  return {{"DOMAIN", kHome.name},
          {"TOKEN", kHome.token},
          {"API_URL", "https://api.test:8443/ddnsapi.php"},
          {"SSL_CERT_FILE", std::string(DDNS_TEST_CERT_DIR) + "/ca.pem"}};
}

// The server over TLS, and the client beside it once it has printed
// `lineCount` lines (fewer when it gave up waiting).
struct ClientRun {
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ddns::test::Program> client;
  std::vector<std::string> lines;
};

ClientRun runClient(UpdateServerFixture& fixture, std::size_t lineCount) {
  ServerSettings settings;
  settings.tls = true;
  ClientRun run;
  run.server = fixture.startServer(settings);
  run.client = std::make_unique<ddns::test::Program>(
      clientSettings(), fixture.where().launcher(), DDNS_SERVER_TEST_CLIENT);
  run.lines = run.client->waitForLines(lineCount, milliseconds(30000));
  return run;
}

class ClientTest : public ::testing::TestWithParam<NameServerKind> {
 protected:
  void SetUp() override {
    if (std::string why = UpdateServerFixture::whyNot(GetParam());
        !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

TEST_P(ClientTest, FirstPassIsGoodTheNextNochgAndTheZoneHoldsTheAddress) {
  UpdateServerFixture fixture(GetParam(), /*withIPv6=*/false);
  ASSERT_TRUE(fixture.dns().ready()) << fixture.dns().log();
  fixture.setHostsFile(std::string(kServerV4) + " echo.test api.test\n");
  auto [server, client, lines] = runClient(fixture, 6);
  ASSERT_GE(lines.size(), 6u)
      << ddns::test::join(lines) << server->transcript();
  // The server's /checkip saw the client come from the address it reached
  // the server at.
  EXPECT_EQ(lines[0], std::string("公网IPv4地址: ") + kServerV4);
  EXPECT_EQ(lines[2], std::string("DNS 更新成功: good ") + kServerV4);
  EXPECT_EQ(lines[5], std::string("DNS 更新成功: nochg ") + kServerV4);
  EXPECT_EQ(fixture.dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{kServerV4});
  EXPECT_TRUE(server
                  ->waitForLine(std::string(kServerV4) +
                                    " home.dyn.example.org good " + kServerV4,
                                milliseconds(5000))
                  .has_value())
      << server->transcript();
}

TEST_P(ClientTest, AnEmptyAddressPublishesTheRequestsSource) {
  UpdateServerFixture fixture(GetParam(), /*withIPv6=*/false);
  ASSERT_TRUE(fixture.dns().ready()) << fixture.dns().log();
  // The namespace has no route to the IP echo's address, so the client
  // sends "addr=".
  fixture.setHostsFile(std::string("203.0.113.1 echo.test\n") + kServerV4 +
                       " api.test\n");
  auto [server, client, lines] = runClient(fixture, 3);
  ASSERT_GE(lines.size(), 3u)
      << ddns::test::join(lines) << server->transcript();
  EXPECT_TRUE(lines[0].starts_with("获取IPv4地址出错: ")) << lines[0];
  EXPECT_EQ(lines[2], std::string("DNS 更新成功: good ") + kServerV4);
  EXPECT_EQ(fixture.dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{kServerV4});
}

TEST_P(ClientTest, AnIPv6AddressSetsTheAAAARecordAndLeavesTheA) {
  UpdateServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.dns().ready()) << fixture.dns().log();
  ASSERT_TRUE(
      fixture.dns().setRecords(kHome.name, RecordType::kA, {"203.0.113.5"}));
  fixture.setHostsFile(std::string(kServerV4) + " echo.test api.test\n");
  auto [server, client, lines] = runClient(fixture, 3);
  ASSERT_GE(lines.size(), 3u)
      << ddns::test::join(lines) << server->transcript();
  const std::string label = "公网IPv6地址: ";
  ASSERT_TRUE(lines[1].starts_with(label)) << lines[1];
  std::string address = lines[1].substr(label.size());
  EXPECT_EQ(lines[2], "DNS 更新成功: good " + address);
  EXPECT_EQ(fixture.dns().lookup(kHome.name, RecordType::kAAAA),
            std::vector<std::string>{address});
  EXPECT_EQ(fixture.dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"203.0.113.5"});
}

INSTANTIATE_TEST_SUITE_P(NameServers, ClientTest,
                         ::testing::ValuesIn(kNameServerKinds),
                         [](const auto& kind) {
                           return std::string(kindName(kind.param));
                         });

}  // namespace
}  // namespace ddns::server::test
