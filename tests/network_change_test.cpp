// The whole program while the network under it changes, with the kernel's own
// TCP, routing and netfilter. Three namespaces: the client, where the program
// runs; a home router that masquerades the client's IPv4, keeps state on
// every flow and drops what it does not know (strict home routers and carrier
// NATs do), and in one test also forgets a flow idle for 15 seconds; and the
// server side, where the IP-echo service answers with the address each
// request came from.
//
//   client c0 ---- r0  router  r1 ---- s0 server
//   192.0.2.10       192.0.2.1   203.0.113.2      203.0.113.1
//   2001:db8:1::10   2001:db8:1::1  2001:db8:3::2  2001:db8:3::1
//
// The program is a copy with the shipped bound on a request (60 seconds) and
// its IP-echo URL at https://echo.test/checkip. Linux only: the namespaces,
// and nothing leaves them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"
#include "support/program.h"
#include "support/whole_program.h"

namespace ddns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::join;
using test::kLinesPerPass;
using test::LoopbackServer;
using test::Namespace;
using test::Program;

// The copies of the program under test, and the pause between their passes.
struct Copy {
  const char* path;
  std::chrono::seconds interval;
};
// Further apart than the forgetful router keeps an idle flow.
constexpr Copy kSlowCopy{DDNS_PROGRAM_UNDER_TEST_16S, 16s};
// Close together, so that a test of many changes stays short.
constexpr Copy kBriskCopy{DDNS_PROGRAM_UNDER_TEST_5S, 5s};
// A generous bound on any pass of these tests: a pass that meets a dead path
// learns of it from the kernel within seconds and opens a new connection;
// today's bound on a request alone is 60 seconds.
constexpr auto kSlowPass = 40s;
// A pass that meets a silent path: the kernel ends the connection that took
// its first request after the user timeout (15 s), and the rest takes
// milliseconds; the other 10 s are for a loaded machine. A second wait of
// 15 s, for a connection kept over the same path, does not fit.
constexpr auto kSilentPathPass = 25s;
// A pass after the machine's own address changed tries no connection kept
// from the old one, each of which would cost the user timeout (15 s): it
// takes milliseconds, as an ordinary pass does (the bench measures both),
// and this bound leaves the rest to a loaded machine.
constexpr auto kQuickPass = 8s;

constexpr const char* kWanAddress = "203.0.113.2";
constexpr const char* kClientIPv6 = "2001:db8:1::10";

// The client's hosts file (ip netns exec mounts it over /etc/hosts): the
// IP-echo host of the copy under test, and an API reachable over both
// families.
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.1 echo.test\n"
    "203.0.113.1 api.test\n"
    "2001:db8:3::1 api.test\n";

// The router's rules: drop what conntrack cannot place (with loose pick-up
// off, a mid-stream packet of a forgotten flow), and masquerade IPv4 out of
// the WAN side.
constexpr const char* kRouterRules =
    "table inet router {\n"
    "  chain forward {\n"
    "    type filter hook forward priority 0;\n"
    "    ct state invalid drop\n"
    "  }\n"
    "  chain postrouting {\n"
    "    type nat hook postrouting priority 100;\n"
    "    meta nfproto ipv4 oifname \"r1\" masquerade\n"
    "  }\n"
    "}\n";

std::string ipv4Line(const std::string& address) {
  return "公网IPv4地址: " + address;
}
std::string ipv6Line(const std::string& address) {
  return "公网IPv6地址: " + address;
}
const std::string kNoIPv6 = "公网IPv6地址: 未找到IPv6地址";
const std::string kUpdated = "DNS 更新成功: ok";

// The address each update request carried, in order.
std::vector<std::string> updatedAddresses(const LoopbackServer& api) {
  std::vector<std::string> addresses;
  for (const auto& request : api.requests()) {
    auto at = request.target.find("&addr=");
    if (request.target.starts_with("/ddnsapi.php") && at != std::string::npos) {
      addresses.push_back(request.target.substr(at + 6));
    }
  }
  return addresses;
}

class NetworkChangeTest : public test::WholeProgramTest {
 protected:
  void SetUp() override {
    if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
    if (std::system("command -v nft >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs nft (Debian's nftables) for the router";
  }

  void TearDown() override {
    program_.reset();
    echoServer_.reset();
    apiServer_.reset();
    if (!hostsDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(hostsDir_, ignored);
    }
  }

  // Builds the three namespaces; the client gets a global IPv6 address only
  // when `clientIPv6`, and publishes the IPv4 address the echo sees
  // otherwise. The router forgets idle flows after 15 seconds only when
  // `forgetful`; otherwise after the kernel's five days, so that the other
  // changes are each seen on their own.
  void buildNetwork(bool clientIPv6, bool forgetful = false) {
    server_.emplace(std::vector<std::string>{});
    router_.emplace(std::vector<std::string>{
        "link add r1 type veth peer name s0 netns " + server_->name(),
        "link set r1 up", "addr add " + std::string(kWanAddress) + "/24 dev r1",
        "addr add 2001:db8:3::2/64 dev r1 nodad"});
    std::vector<std::string> client = {
        "link add c0 type veth peer name r0 netns " + router_->name(),
        "link set c0 up", "addr add 192.0.2.10/24 dev c0",
        "route add default via 192.0.2.1"};
    if (clientIPv6) {
      client.push_back("addr add " + std::string(kClientIPv6) +
                       "/64 dev c0 nodad");
      client.push_back("-6 route add default via 2001:db8:1::1 dev c0");
    }
    useNewNamespace(client);
    server_->change("link set s0 up");
    server_->change("addr add 203.0.113.1/24 dev s0");
    server_->change("addr add 2001:db8:3::1/64 dev s0 nodad");
    server_->change("-6 route add default via 2001:db8:3::2");
    router_->change("link set r0 up");
    router_->change("addr add 192.0.2.1/24 dev r0");
    router_->change("addr add 2001:db8:1::1/64 dev r0 nodad");
    router_->exec(std::string("nft -f - <<'EOF'\n") + kRouterRules + "EOF");
    router_->exec(
        "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 "
        "net.netfilter.nf_conntrack_tcp_loose=0");
    if (forgetful) {
      router_->exec(
          "sysctl -qw net.netfilter.nf_conntrack_tcp_timeout_established=15");
    }
    client_ = launcher().back();
    test::ip("netns exec " + client_ +
             " sysctl -qw net.ipv6.conf.c0.keep_addr_on_down=1");
    hostsDir_ = "/etc/netns/" + client_;
    std::filesystem::create_directories(hostsDir_);
    std::ofstream(hostsDir_ + "/hosts") << kHosts;
  }

  // The IP-echo and API servers on the server side; `idleSeconds` closes
  // their connections idle that long (0: never). The API answers with
  // `apiScript`, and keeps the port it had before, if any.
  void startServers(int idleSeconds = 0,
                    const std::string& apiScript = test::kApiOk) {
    echoServer_.emplace(
        test::ServerOptions{.script = R"({"/checkip": {"echo_caller": true}})",
                            .tls = true,
                            .ipv6 = true,
                            .address = "::",
                            .port = 443,
                            .idleTimeoutSeconds = idleSeconds,
                            .launcher = server_->launcher()});
    apiServer_.emplace(test::ServerOptions{.script = apiScript,
                                           .tls = true,
                                           .ipv6 = true,
                                           .address = "::",
                                           .port = apiPort_,
                                           .idleTimeoutSeconds = idleSeconds,
                                           .launcher = server_->launcher()});
    apiPort_ = apiServer_->port();
  }

  void startProgram(const Copy& copy) {
    copy_ = copy;
    program_.emplace(settings("https://api.test:" + std::to_string(apiPort_) +
                              "/ddnsapi.php"),
                     launcher(), copy.path);
  }

  // Waits for pass `n` (from 0) to print its lines, running each of `due`
  // when its time comes; at most until its start plus `bound`. Returns its
  // lines, fewer when it did not end in time.
  std::vector<std::string> pass(
      std::size_t n, std::chrono::milliseconds bound = kSlowPass,
      std::vector<std::pair<Clock::time_point, std::function<void()>>> due =
          {}) {
    const std::size_t want = (n + 1) * kLinesPerPass;
    const auto until = (n == 0 ? Clock::now() : start(n)) + bound;
    std::vector<std::string> lines;
    for (;;) {
      auto next = until;
      for (const auto& [at, action] : due) next = std::min(next, at);
      lines = program_->waitForLines(
          want, std::chrono::duration_cast<std::chrono::milliseconds>(
                    next - Clock::now()));
      for (auto& [at, action] : due) {
        if (action && at <= Clock::now()) std::exchange(action, nullptr)();
      }
      std::erase_if(due, [](const auto& d) { return !d.second; });
      if (lines.size() >= want || Clock::now() >= until) break;
    }
    EXPECT_GE(lines.size(), want) << "pass " << n << " did not end in time:\n"
                                  << join(lines);
    if (lines.size() < want) return {};
    return {lines.begin() + static_cast<std::ptrdiff_t>(n * kLinesPerPass),
            lines.begin() + static_cast<std::ptrdiff_t>(want)};
  }

  // When pass `n` > 0 began: a pause after the previous one printed its
  // last line.
  Clock::time_point start(std::size_t n) const {
    return program_->arrivals().at(n * kLinesPerPass - 1) + copy_.interval;
  }
  // In the sleep before pass `n`: after the pass before it has been quiet
  // for a second, and early enough that a change of a few commands is done
  // before the kept connections are used again, on a loaded machine too.
  Clock::time_point inSleep(std::size_t n) const { return start(n) - 4s; }
  Clock::time_point end(std::size_t n) const {
    return program_->arrivals().at((n + 1) * kLinesPerPass - 1);
  }
  std::chrono::milliseconds duration(std::size_t n) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end(n) -
                                                                 start(n));
  }

  // Changes the router's WAN address in each of `count` sleeps in a
  // row; every pass after a change must publish the new address.
  void changeWanAddress(int count) {
    buildNetwork(false);
    startServers();
    startProgram(kBriskCopy);
    ASSERT_EQ(pass(0), (std::vector<std::string>{ipv4Line(kWanAddress), kNoIPv6,
                                                 kUpdated}));
    std::string old = kWanAddress;
    for (int change = 1; change <= count; ++change) {
      SCOPED_TRACE("change " + std::to_string(change));
      const std::string now = "203.0.113." + std::to_string(2 + change);
      const auto n = static_cast<std::size_t>(change);
      auto renumber = [&] {
        router_->change("addr del " + old + "/24 dev r1");
        router_->change("addr add " + now + "/24 dev r1");
      };
      ASSERT_EQ(pass(n, kSlowPass, {{inSleep(n), renumber}}),
                (std::vector<std::string>{ipv4Line(now), kNoIPv6, kUpdated}));
      auto addresses = updatedAddresses(*apiServer_);
      ASSERT_EQ(addresses.size(), n + 1) << join(addresses);
      EXPECT_EQ(addresses.back(), now);
      // The first kept connection waits out the user timeout (15 s); the
      // other one, kept over the same silent path, must not wait again.
      EXPECT_LE(duration(n), kSilentPathPass);
      old = now;
    }
  }

  // From `from` until `to`, the router drops every packet that comes from
  // the client, as a link that loses a few seconds does; the other way works.
  std::vector<std::pair<Clock::time_point, std::function<void()>>> blackout(
      Clock::time_point from, Clock::time_point to) const {
    return {{from,
             [this] {
               router_->exec(
                   "nft -f - <<'EOF'\n"
                   "table inet blackout {\n"
                   "  chain forward {\n"
                   "    type filter hook forward priority -10;\n"
                   "    iifname \"r0\" drop\n"
                   "  }\n"
                   "}\n"
                   "EOF");
             }},
            {to, [this] { router_->exec("nft delete table inet blackout"); }}};
  }

  // Runs `command` in the client ("ip -n CLIENT ...").
  void client(const std::string& command) const { changeNamespace(command); }

  std::optional<Namespace> server_, router_;
  std::string client_, hostsDir_;
  int apiPort_ = 0;
  Copy copy_ = kSlowCopy;
  // Declared after the namespaces, so they end before them.
  std::optional<LoopbackServer> echoServer_, apiServer_;
  std::optional<Program> program_;
};

// The client's own addresses of both families are replaced in a sleep, as a
// renumbering does: the kept connections still name the old ones. The next
// pass must neither lose a request to them nor wait on them.
TEST_F(NetworkChangeTest, PublishesTheMachinesNewAddressesInTheNextPass) {
  buildNetwork(true);
  startServers();
  startProgram(kBriskCopy);
  const std::vector<std::string> before = {ipv4Line(kWanAddress),
                                           ipv6Line(kClientIPv6), kUpdated};
  ASSERT_EQ(pass(0), before);
  ASSERT_EQ(pass(1), before);  // an ordinary pass, on kept connections
  const std::string newIPv6 = "2001:db8:1::20";
  auto renumber = [&] {
    client("addr del 192.0.2.10/24 dev c0");
    client("addr add 192.0.2.20/24 dev c0");
    client("route replace default via 192.0.2.1");
    client("addr add " + newIPv6 + "/64 dev c0 nodad");
    client("addr del " + std::string(kClientIPv6) + "/64 dev c0");
    client("-6 route replace default via 2001:db8:1::1 dev c0");
  };
  auto lines = pass(2, kSlowPass, {{inSleep(2), renumber}});
  EXPECT_EQ(lines, (std::vector<std::string>{ipv4Line(kWanAddress),
                                             ipv6Line(newIPv6), kUpdated}));
  if (lines.empty()) return;
  EXPECT_LE(duration(2), kQuickPass)
      << "an ordinary pass took " << duration(1).count() << " ms";
  auto addresses = updatedAddresses(*apiServer_);
  ASSERT_EQ(addresses.size(), 3u) << join(addresses);
  EXPECT_EQ(addresses[2], newIPv6);
}

// A router that forgets a flow idle for 15 seconds, with passes further apart
// than that: every pass still succeeds, and on the connections it kept.
TEST_F(NetworkChangeTest, KeepsItsConnectionsThroughAStrictNat) {
  buildNetwork(true, true);
  startServers();
  startProgram(kSlowCopy);
  constexpr std::size_t kPasses = 10;
  // One connection to each server would do; a few more are allowed, two per
  // pass are not.
  constexpr int kHandful = 6;
  for (std::size_t n = 0; n < kPasses; ++n) {
    SCOPED_TRACE("pass " + std::to_string(n));
    auto lines = pass(n);
    ASSERT_EQ(lines,
              (std::vector<std::string>{ipv4Line(kWanAddress),
                                        ipv6Line(kClientIPv6), kUpdated}));
    ASSERT_LE(echoServer_->connections() + apiServer_->connections(), kHandful)
        << echoServer_->connections() << " to the IP-echo server, "
        << apiServer_->connections() << " to the API";
  }
  EXPECT_EQ(updatedAddresses(*apiServer_),
            std::vector<std::string>(kPasses, kClientIPv6));
}

// Packets lost for a few seconds on a path that works: first in a sleep, 9 s
// after a pass, when one keepalive probe goes unanswered; then 9.5 s into the
// 20 s the API takes over an update it has acknowledged, which it then
// answers and closes its connection after. Each connection outlives both
// losses, the update goes out once, and the API's late close, which says
// nothing about the path, leaves the IP-echo connection kept.
TEST_F(NetworkChangeTest, KeepsItsConnectionsThroughShortLossesAndALateClose) {
  buildNetwork(false);
  startServers(0, R"({"/ddnsapi.php": [
      {"body": "{\"success\": true, \"message\": \"ok\"}"},
      {"stall_before": 20, "close": true,
       "body": "{\"success\": true, \"message\": \"ok\"}"},
      {"body": "{\"success\": true, \"message\": \"ok\"}"}]})");
  startProgram(kSlowCopy);
  const std::vector<std::string> normal = {ipv4Line(kWanAddress), kNoIPv6,
                                           kUpdated};
  ASSERT_EQ(pass(0), normal);
  auto due = blackout(end(0) + 9s, end(0) + 13s);
  auto inTheWait = blackout(start(1) + 9500ms, start(1) + 14s);
  due.insert(due.end(), inTheWait.begin(), inTheWait.end());
  EXPECT_EQ(pass(1, kSlowPass, due), normal);
  EXPECT_EQ(updatedAddresses(*apiServer_).size(), 2u)
      << "the slow update was sent again";
  EXPECT_EQ(apiServer_->connections(), 1);
  EXPECT_EQ(pass(2), normal);
  EXPECT_EQ(echoServer_->connections(), 1)
      << "the IP-echo connection was not kept through the losses and the "
         "API's late close";
  EXPECT_EQ(apiServer_->connections(), 2);  // after the API closed its own
  EXPECT_EQ(updatedAddresses(*apiServer_).size(), 3u);
}

// The router's own WAN address changes in a sleep, as a PPPoE session
// that reconnects: the router forgets the flows it had masqueraded behind the
// old address, so the kept connections now lead nowhere. The next pass
// publishes the new address, which the IP-echo service sees.
TEST_F(NetworkChangeTest, PublishesTheRoutersNewWanAddressInTheNextPass) {
  changeWanAddress(1);
}

// Seven such changes in a row, one in each sleep: each pass after one needs
// its requests sent again on new connections, however often that happened
// before.
TEST_F(NetworkChangeTest, PublishesEachOfSevenWanAddressesInTurn) {
  changeWanAddress(7);
}

// The client's link goes down for a minute (its addresses stay, as
// keep_addr_on_down=1 keeps the IPv6 ones): a pass in the outage ends soon,
// failing, rather than waiting out its bounds on kept connections, and the
// first pass after it publishes again. Bringing a link up does not restore
// the routes through it: that is the network's manager's job, done here.
TEST_F(NetworkChangeTest, FailsQuicklyWhileTheLinkIsDownAndRecovers) {
  buildNetwork(true);
  startServers();
  startProgram(kBriskCopy);
  const std::vector<std::string> normal = {ipv4Line(kWanAddress),
                                           ipv6Line(kClientIPv6), kUpdated};
  ASSERT_EQ(pass(0), normal);
  const auto down = end(0) + 2s;
  const auto up = down + 60s;
  auto linkDown = [&] { client("link set c0 down"); };
  auto linkUp = [&] {
    client("link set c0 up");
    client("route replace default via 192.0.2.1");
    client("-6 route replace default via 2001:db8:1::1 dev c0");
  };
  std::size_t n = 1;
  for (; start(n) < up; ++n) {
    SCOPED_TRACE("pass " + std::to_string(n) + ", in the outage");
    std::vector<std::pair<Clock::time_point, std::function<void()>>> due;
    if (n == 1) due.emplace_back(down, linkDown);
    if (n == 1 || end(n - 1) < up) due.emplace_back(up, linkUp);
    auto lines = pass(n, 25s, due);
    ASSERT_EQ(lines.size(), kLinesPerPass);
    EXPECT_LE(duration(n), 25s);
  }
  ASSERT_GT(n, 1u) << "no pass began in the outage";
  SCOPED_TRACE("pass " + std::to_string(n) + ", the first after the outage");
  std::vector<std::pair<Clock::time_point, std::function<void()>>> due;
  if (end(n - 1) < up) due.emplace_back(up, linkUp);
  EXPECT_EQ(pass(n, kSlowPass, due), normal);
  auto addresses = updatedAddresses(*apiServer_);
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.back(), kClientIPv6);
}

// The servers restart in a sleep, then the program is stopped (a laptop's
// sleep) while the servers close the connections it kept: each pass after
// either finds its connections closed by the peer and opens new ones.
TEST_F(NetworkChangeTest, SucceedsAfterServersRestartAndAfterAStop) {
  buildNetwork(true);
  startServers();
  startProgram(kSlowCopy);
  const std::vector<std::string> normal = {ipv4Line(kWanAddress),
                                           ipv6Line(kClientIPv6), kUpdated};
  ASSERT_EQ(pass(0), normal);
  auto restart = [&] {
    echoServer_.reset();
    apiServer_.reset();
    // These close a connection idle for 3 seconds.
    startServers(3);
  };
  EXPECT_EQ(pass(1, kSlowPass, {{end(0) + 2s, restart}}), normal);
  // Stopped for longer than the servers keep an idle connection: first for
  // less than the program itself keeps one (90 seconds), so the connections
  // are still candidates for reuse when it wakes, then for 100 seconds, a
  // laptop's short sleep, past that limit too.
  std::size_t passes = 2;
  for (auto stopped : {30s, 100s}) {
    SCOPED_TRACE("stopped for " + std::to_string(stopped.count()) + " s");
    const int pid = program_->pid();
    const auto stopAt = end(passes - 1) + 1s;
    std::this_thread::sleep_until(stopAt);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_until(stopAt + stopped);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // Its sleep ended while it was stopped: the pass begins now.
    ++passes;
    auto lines = program_->waitForLines(passes * kLinesPerPass, kSlowPass);
    ASSERT_EQ(lines.size(), passes * kLinesPerPass) << join(lines);
    EXPECT_EQ(std::vector<std::string>(
                  lines.begin() +
                      static_cast<std::ptrdiff_t>((passes - 1) * kLinesPerPass),
                  lines.end()),
              normal);
  }
  EXPECT_EQ(updatedAddresses(*apiServer_),
            std::vector<std::string>(3, kClientIPv6))
      << "the restarted API saw the passes after the restart";
}

}  // namespace
}  // namespace ddns
