// nginx in front of the server as the trusted proxy, with the configuration
// docs/server.md shows: the client's address comes from X-Forwarded-For
// then, and from anyone else the same header is not read.
#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/update_server.h"

namespace ddns::server::test {
namespace {

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& why :
         {UpdateServerFixture::whyNot(NameServerKind::kKnot), whyNoNginx()}) {
      if (!why.empty()) GTEST_SKIP() << why;
    }
    fixture_.emplace();
    ASSERT_TRUE(fixture_->dns().ready()) << fixture_->dns().log();
    // The server on loopback alone, behind the proxy, as the docs show it.
    ServerSettings settings;
    settings.listen = {"127.0.0.1:8080", "[::1]:8080"};
    settings.trustedProxies = {"127.0.0.1/32", "::1/128"};
    server_ = fixture_->startServer(settings);
    std::string certificates = DDNS_TEST_CERT_DIR;
    nginx_.emplace(
        fixture_->where(),
        configurationFrom("nginx_proxy.conf.in",
                          {{"@LISTEN@", std::string(kServerV4) + ":443"},
                           {"@NAME@", "api.test"},
                           {"@CERT@", certificates + "/server.pem"},
                           {"@KEY@", certificates + "/server.key"}}),
        kServerV4, 443);
    ASSERT_TRUE(nginx_->ready()) << nginx_->log();
  }

  // curl from `source` through nginx (https://api.test/...).
  std::string throughProxy(const std::string& source, const std::string& target,
                           const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {
        "--interface", source,
        "--resolve",   std::string("api.test:443:") + kServerV4,
        "--cacert",    std::string(DDNS_TEST_CERT_DIR) + "/ca.pem"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("https://api.test" + target);
    return curl(fixture_->where(), args).out;
  }

  std::string update(const std::string& addr) {
    return fixture_->updateTarget(kHome, addr);
  }

  std::optional<UpdateServerFixture> fixture_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<Nginx> nginx_;
};

TEST_F(ProxyTest, TheClientsAddressComesFromTheTrustedProxysHeader) {
  EXPECT_EQ(throughProxy(kSources[0], update("")),
            R"({"success":true,"message":"good 192.0.2.10"})");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{kSources[0]});
  EXPECT_EQ(throughProxy(kSources[2], "/checkip"), kSources[2] + "\n");
  // dyndns2's credentials pass through the proxy too.
  EXPECT_EQ(throughProxy(kSources[2], "/nic/update?hostname=" + kOffice.name,
                         {"-u", "router:" + kOffice.token}),
            "good " + kSources[2] + "\n");
  EXPECT_TRUE(server_->waitForLine(kSources[0] + " home.dyn.example.org good",
                                   std::chrono::milliseconds(5000)))
      << server_->transcript();
}

TEST_F(ProxyTest, AnEntryTheClientAddedItselfIsNotBelieved) {
  // nginx appends the peer it saw: "203.0.113.50, 192.0.2.11".
  EXPECT_EQ(throughProxy(kSources[1], update(""),
                         {"-H", "X-Forwarded-For: 203.0.113.50"}),
            R"({"success":true,"message":"good 192.0.2.11"})");
}

TEST_F(ProxyTest, TheSameHeaderFromAnUntrustedPeerIsIgnored) {
  GetOptions options;
  options.address = "127.0.0.1";
  options.source = kSources[1];
  options.headers = {"X-Forwarded-For: 203.0.113.50"};
  HttpAnswer direct = get(fixture_->where(), kHttpPort, update(""), options);
  EXPECT_EQ(replyMessage(direct), "good " + kSources[1]);
  // From the trusted proxy's own address, the header is read, and one that
  // does not parse is refused.
  options.address = "127.0.0.1";
  options.source = "127.0.0.1";
  options.headers = {"X-Forwarded-For: unknown"};
  HttpAnswer refused = get(fixture_->where(), kHttpPort, update(""), options);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(replyCode(refused), "badrequest");
  options.headers = {"X-Forwarded-For: 203.0.113.50"};
  HttpAnswer believed = get(fixture_->where(), kHttpPort, update(""), options);
  EXPECT_EQ(replyMessage(believed), "good 203.0.113.50");
}

}  // namespace
}  // namespace ddns::server::test
