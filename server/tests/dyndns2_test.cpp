// dyndns2 as routers send it, with curl: Basic authentication with the
// host's token as the password, myip with one or both families, several
// hosts in one request, and the challenge without credentials.
#include <gtest/gtest.h>

#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;

// Runs its tests against each kind of name server, with one update server started per test. The
// requests go through the real curl program, so the expected strings check the reply body and HTTP
// status together.
class Dyndns2Test : public ::testing::TestWithParam<NameServerKind> {
 protected:
  void SetUp() override {
    makeFixture(fixture_, GetParam());
    // A skip or fatal failure inside makeFixture returns only from that function, so it is checked
    // again here before fixture_ is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = fixture_->startServer();
  }

  // curl as a router: `user:password`, from kSources[0]; the body, then the
  // status on a line of its own.
  std::string router(const std::string& query, const std::string& credentials,
                     const std::vector<std::string>& more = {}) {
    // curl writes the status straight after the body, so it lands on its own line only because the
    // body ends in a newline: "notip\n" and 200 read as "notip\n200".
    std::vector<std::string> args = {"--interface", kSources[0],
                                     "-w",          "%{http_code}",
                                     "-A",          "FRITZ!Box test router"};
    // Without -u curl sends no Authorization header, which is how a test asks for the challenge.
    if (!credentials.empty()) args.insert(args.end(), {"-u", credentials});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(std::string("http://") + kServerV4 + ":" +
                   std::to_string(kHttpPort) + "/nic/update?" + query);
    return curl(fixture_->where(), args).out;
  }

  // Declared before server_ so that it is destroyed after it: members go in reverse order.
  std::optional<UpdateServerFixture> fixture_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(Dyndns2Test, BothFamiliesInOneRequestSetARecordAndAAAARecord) {
  std::string query = "hostname=" + kHome.name +
                      "&myip=198.51.100.7,2001:db8::7&wildcard=NOCHG";
  EXPECT_EQ(router(query, "router:" + kHome.token),
            "good 198.51.100.7,2001:db8::7\n200");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kAAAA),
            std::vector<std::string>{"2001:db8::7"});
  // The same addresses under another user name give nochg: the token decides, not the user name.
  EXPECT_EQ(router(query, "any-user:" + kHome.token),
            "nochg 198.51.100.7,2001:db8::7\n200");
  // One family changed: still one line naming both.
  EXPECT_EQ(
      router("hostname=" + kHome.name + "&myip=198.51.100.7&myipv6=2001:db8::8",
             "router:" + kHome.token),
      "good 198.51.100.7,2001:db8::8\n200");
}

// With no myip, the address is the one the connection came from, which --interface fixed as
// kSources[0].
TEST_P(Dyndns2Test, WithoutAnAddressTheSourceIsPublished) {
  EXPECT_EQ(router("hostname=" + kHome.name, "router:" + kHome.token),
            "good " + kSources[0] + "\n200");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{kSources[0]});
}

TEST_P(Dyndns2Test, EachHostOfARequestGetsItsOwnLine) {
  // One token opens its own host alone.
  std::string query = "hostname=" + kHome.name + "," + kOffice.name +
                      ",not_a_name,nowhere.example.net&myip=198.51.100.9";
  // The lines follow the order of the names asked for. kOffice exists but the token is not its
  // own, and it gets the same badauth as the unknown nowhere.example.net; the status stays 200
  // despite the refusals.
  EXPECT_EQ(router(query, "router:" + kHome.token),
            "good 198.51.100.9\nbadauth\nnotfqdn\nbadauth\n200");
  EXPECT_EQ(fixture_->dns().lookup(kOffice.name, RecordType::kA),
            std::vector<std::string>{});
  EXPECT_EQ(router("hostname=" + kHome.name + "&myip=127.0.0.1",
                   "router:" + kHome.token),
            "notip\n200");
}

TEST_P(Dyndns2Test, NoCredentialsGetsABasicChallenge) {
  std::string reply =
      router("hostname=" + kHome.name + "&myip=198.51.100.7", "", {"-D", "-"});
  // "-D -" puts the response headers on standard output ahead of the body, so they can be searched
  // here.
  EXPECT_NE(reply.find("HTTP/1.1 401"), std::string::npos) << reply;
  EXPECT_NE(reply.find("WWW-Authenticate: Basic realm="), std::string::npos)
      << reply;
  EXPECT_TRUE(reply.ends_with("401")) << reply;
  // Credentials that are present but wrong get badauth with status 200, not another 401.
  EXPECT_EQ(router("hostname=" + kHome.name + "&myip=198.51.100.7",
                   "router:" + kOffice.token),
            "badauth\n200");
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(NameServers, Dyndns2Test,
                         ::testing::ValuesIn(kNameServerKinds),
                         [](const auto& kind) {
                           return std::string(kindName(kind.param));
                         });

}  // namespace
}  // namespace ddns::server::test
