// The kernel's watch over kept connections, as the HTTP client sets it: what
// a silent path costs when more than one connection went over it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "support/environment.h"
#include "support/in_namespace.h"
#include "support/loopback_server.h"
#include "support/whole_program.h"

namespace ddns::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackServer;

// A client namespace with 192.0.2.2 on a link to a server namespace with
// 192.0.2.1, whose netfilter can make the flows open at some moment vanish
// while new ones pass, as behind a NAT that forgot them.
class SilentPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
    if (std::system("command -v nft >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs nft (Debian's nftables)";
    client_.emplace(std::vector<std::string>{});
    server_.emplace(std::vector<std::string>{
        "link add v0 type veth peer name v1 netns " + client_->name(),
        "addr add 192.0.2.1/24 dev v0", "link set v0 up"});
    client_->change("addr add 192.0.2.2/24 dev v1");
    client_->change("link set v1 up");
    // A conntrack rule that never matches makes the server's side follow
    // flows from their first packet on.
    server_->exec(
        "nft -f - <<'EOF'\n"
        "table inet t {\n"
        "  chain in {\n"
        "    type filter hook input priority 0;\n"
        "    ct mark 7 drop\n"
        "  }\n"
        "}\n"
        "EOF");
  }

  // From now on the packets of the flows open so far vanish.
  void silenceOpenFlows() const {
    server_->exec("nft add rule inet t in ct state new ct mark set 1");
    server_->exec("nft add rule inet t in ct mark 0 drop");
  }

  test::ServerOptions options() const {
    test::ServerOptions options;
    options.script = R"({"*": {"body": "ok"}})";
    options.address = "192.0.2.1";
    options.launcher = server_->launcher();
    return options;
  }

  std::optional<test::Namespace> client_, server_;
};

// Two connections kept over one path; the path goes silent just after the
// second last heard from its server, and the first takes a request. When the
// kernel times that one out (15 s), the second, whose own keepalive would
// only end it a second later, is dropped with it: the request for it opens a
// new connection at once instead of waiting out the user timeout again.
TEST_F(SilentPath, DropsTheOtherKeptConnectionsWhenOneTimesOut) {
  LoopbackServer first(options());
  LoopbackServer second(options());
  test::InNamespace in(*client_);
  ASSERT_TRUE(in.entered());
  HttpClient client(test::testClientOptions());
  ASSERT_FALSE(client.get(first.url("/a")).error);
  ASSERT_FALSE(client.get(second.url("/a")).error);
  silenceOpenFlows();
  auto result = client.get(first.url("/b"));
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(first.connections(), 2);
  auto start = Clock::now();
  result = client.get(second.url("/b"));
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_LT(Clock::now() - start, 5s)
      << "the second kept connection was tried after the first timed out";
  EXPECT_EQ(second.connections(), 2);
}

}  // namespace
}  // namespace ddns::platform
