// The whole program as a process: settings in through its environment, lines
// out on its standard output, requests seen by the loopback servers it talks
// to. Its IP-echo URL is https://localhost:DDNS_TEST_ECHO_PORT/checkip and its
// passes come a second apart. Every API_URL points at a loopback server, or
// the program runs in a namespace that nothing can leave.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/program.h"
#include "support/whole_program.h"

namespace ddns {
namespace {

using namespace std::chrono_literals;
using test::interfacesWith;
using test::join;
using test::kLinesPerPass;
using test::kToken;
using test::LoopbackServer;
using test::matches;
using test::Program;

// Each wait ends as soon as the lines it waits for arrive; the bound is only
// for a program that never prints them, and is wide enough for wine or qemu
// starting on a busy machine.
constexpr auto kDeadline = 120s;

class UpdateLoopTest : public test::WholeProgramTest {
 protected:
  struct Passes {
    std::vector<std::string> lines;
    std::vector<test::RecordedRequest> updates;
  };
  // Runs the program for `count` passes against an IP-echo server that
  // answers 203.0.113.7 and an API that says ok, in the current namespace.
  Passes runPasses(std::size_t count) {
    LoopbackServer echoServer(echo("203.0.113.7"));
    LoopbackServer apiServer(api());
    auto program = start(settings(apiServer.url("/ddnsapi.php")));
    auto lines = program->waitForLines(count * kLinesPerPass, kDeadline);
    program.reset();
    return {lines, apiServer.requests()};
  }
};

// Each pass prints its three lines, and the address it chooses goes out on
// every pass though it has not changed.
TEST_F(UpdateLoopTest, EveryPassPrintsItsLinesAndSendsThePreferredAddress) {
  if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> ipv6;
    std::optional<std::string> echoBody;  // no echo server when empty
    std::vector<std::string> lines;       // of one pass
    std::optional<std::string> addr;      // no update when empty
  };
  const Case cases[] = {
      {"a global IPv6 address wins over IPv4",
       {"fd00::1/64 dev v1", "2001:db8::5/64 dev v0"},
       "<html>Current IP Address: 203.0.113.7</html>",
       {"公网IPv4地址: 203.0.113.7", "公网IPv6地址: 2001:db8::5",
        "DNS 更新成功: ok"},
       "2001:db8::5"},
      {"IPv4 when no IPv6 address can be reached",
       {"fd00::1/64 dev v0", "fec0::1/64 dev v1"},
       "203.0.113.7",
       {"公网IPv4地址: 203.0.113.7", "公网IPv6地址: 未找到IPv6地址",
        "DNS 更新成功: ok"},
       "203.0.113.7"},
      {"neither address: nothing is sent",
       {"fd00::1/64 dev v0"},
       "no address here",
       {"公网IPv4地址: 未找到IPv4地址", "公网IPv6地址: 未找到IPv6地址",
        "无法获取有效的公网IP地址"},
       std::nullopt},
      {"a failed IPv4 lookup sends the empty address",
       {},
       std::nullopt,
       {"获取IPv4地址出错: Get \"https://localhost:" +
            std::to_string(test::echoPort()) + "/checkip\": ",
        "公网IPv6地址: 未找到IPv6地址", "DNS 更新成功: ok"},
       ""},
  };
  constexpr std::size_t kPasses = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useNewNamespace(interfacesWith(c.ipv6));
    std::optional<LoopbackServer> echoServer;
    if (c.echoBody) echoServer.emplace(echo(*c.echoBody));
    LoopbackServer apiServer(api());
    auto program = start(settings(apiServer.url("/ddnsapi.php")));
    auto lines = program->waitForLines(kPasses * kLinesPerPass, kDeadline);
    // Ended before its next pass can begin, a second after this one.
    program.reset();

    ASSERT_EQ(lines.size(), kPasses * kLinesPerPass) << join(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(matches(lines[i], c.lines[i % kLinesPerPass]))
          << "line " << i << " of\n"
          << join(lines);
    }
    auto requests = apiServer.requests();
    EXPECT_EQ(requests.size(), c.addr ? kPasses : 0u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.target,
                std::string("/ddnsapi.php?domain=home.example&token=") +
                    kToken + "&addr=" + c.addr.value_or("?"));
    }
    if (echoServer) {
      auto asked = echoServer->requests();
      EXPECT_EQ(asked.size(), kPasses);
      for (const auto& request : asked) EXPECT_EQ(request.target, "/checkip");
    }
  }
}

// What `command` prints on its standard output.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      text.append(buffer, n);
    }
    ::pclose(pipe);
  }
  return text;
}

// The global IPv6 addresses of v1 in namespace `name`, as `ip` lists them:
// one line each, with the kernel's words for their states, in the kernel's
// order. Waits up to 20 seconds for `ready` to hold of them.
std::string globalAddressesOnceReady(
    const std::string& name,
    const std::function<bool(const std::string&)>& ready) {
  const std::string command =
      "ip -n " + name + " -6 -o addr show dev v1 scope global";
  std::string listed;
  for (int i = 0; i < 100; ++i) {
    listed = output(command);
    if (ready(listed)) break;
    std::this_thread::sleep_for(200ms);
  }
  return listed;
}

void sysctl(const std::string& name, const std::string& setting) {
  test::ip("netns exec " + name + " sysctl -qw " + setting);
}

// radvd advertising `prefix` on v0 of namespace `name` while this lives.
class Radvd {
 public:
  Radvd(const std::string& name, const std::string& prefix) {
    char dir[] = "/tmp/ddns-radvd-XXXXXX";
    dir_ = ::mkdtemp(dir);
    std::ofstream(dir_ / "radvd.conf") << "interface v0 {\n"
                                          "  AdvSendAdvert on;\n"
                                          "  MinRtrAdvInterval 3;\n"
                                          "  MaxRtrAdvInterval 4;\n"
                                          "  prefix "
                                       << prefix
                                       << " {\n"
                                          "    AdvOnLink on;\n"
                                          "    AdvAutonomous on;\n"
                                          "  };\n"
                                          "};\n";
    test::ip("netns exec " + name + " radvd -C " +
             (dir_ / "radvd.conf").string() + " -p " +
             (dir_ / "radvd.pid").string() + " -m logfile -l " +
             (dir_ / "radvd.log").string());
  }
  ~Radvd() {
    const auto pidFile = dir_ / "radvd.pid";
    std::string pid;
    for (int i = 0; i < 50 && pid.empty(); ++i) {
      std::ifstream(pidFile) >> pid;
      if (pid.empty()) std::this_thread::sleep_for(100ms);
    }
    if (!pid.empty()) {
      std::system(("kill " + pid + " 2>/dev/null").c_str());
      // radvd removes its own pid file as it ends.
      for (int i = 0; i < 50 && std::filesystem::exists("/proc/" + pid); ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Radvd(const Radvd&) = delete;
  Radvd& operator=(const Radvd&) = delete;

 private:
  std::filesystem::path dir_;
};

std::string nameOf(const std::vector<std::string>& launcher) {
  return launcher.back();
}

// A router advertises a /64 and the kernel forms two addresses from it by
// SLAAC: a stable one from the interface's MAC and a temporary one, which
// Linux lists first. The record must follow the stable one.
TEST_F(UpdateLoopTest, PublishesTheStableAddressThatSlaacForms) {
  if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
  test::Namespace router({});
  const std::string routerName = nameOf(router.launcher());
  useNewNamespace({"link add v0 type veth peer name v1",
                   "link set v1 address 02:00:00:00:00:01",
                   "link set v0 netns " + routerName});
  const std::string host = nameOf(launcher());
  for (const char* setting :
       {"net.ipv6.conf.v1.accept_ra=2", "net.ipv6.conf.v1.autoconf=1",
        "net.ipv6.conf.v1.use_tempaddr=2",
        "net.ipv6.conf.v1.dad_transmits=0"}) {
    sysctl(host, setting);
  }
  sysctl(routerName, "net.ipv6.conf.all.forwarding=1");
  sysctl(routerName, "net.ipv6.conf.v0.dad_transmits=0");
  router.change("link set v0 up");
  changeNamespace("link set v1 up");
  Radvd radvd(routerName, "2001:db8:1::/64");

  const std::string stable = "2001:db8:1::ff:fe00:1";
  // Both formed, and both past duplicate address detection.
  auto ready = [&](const std::string& l) {
    return l.find(stable + "/64") != std::string::npos &&
           l.find("temporary") != std::string::npos &&
           l.find("tentative") == std::string::npos;
  };
  const std::string listed = globalAddressesOnceReady(host, ready);
  ASSERT_NE(listed.find(stable + "/64"), std::string::npos) << listed;
  ASSERT_LT(listed.find("temporary"), listed.find(stable)) << listed;

  constexpr std::size_t kPasses = 3;
  auto [lines, updates] = runPasses(kPasses);
  ASSERT_EQ(lines.size(), kPasses * kLinesPerPass) << join(lines);
  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    EXPECT_EQ(lines[pass * kLinesPerPass + 1], "公网IPv6地址: " + stable)
        << join(lines);
  }
  for (const auto& request : updates) {
    EXPECT_TRUE(request.target.ends_with("&addr=" + stable)) << request.target;
  }
}

// Addresses the kernel holds but that must not be published: one the network
// is withdrawing (deprecated), one another host holds (duplicate address
// detection failed), and one still under detection (tentative). With only
// those, the IPv4 address goes out.
TEST_F(UpdateLoopTest, NeverPublishesDeprecatedDuplicateOrTentativeAddresses) {
  if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
  test::Namespace peer({});
  const std::string peerName = nameOf(peer.launcher());
  useNewNamespace(
      {"link add v0 type veth peer name v1", "link set v0 netns " + peerName});
  const std::string host = nameOf(launcher());
  sysctl(peerName, "net.ipv6.conf.v0.dad_transmits=0");
  peer.change("addr add 2001:db8:3::5/64 dev v0 nodad");
  peer.change("link set v0 up");
  changeNamespace("link set v1 up");
  changeNamespace("addr add 2001:db8:2::5/64 dev v1 nodad preferred_lft 0");
  changeNamespace("addr add 2001:db8:3::5/64 dev v1");
  globalAddressesOnceReady(host, [](const std::string& l) {
    return l.find("dadfailed") != std::string::npos;
  });
  // Detection of the next address takes 100 probes 10 seconds apart.
  sysctl(host, "net.ipv6.conf.v1.dad_transmits=100");
  sysctl(host, "net.ipv6.neigh.v1.retrans_time_ms=10000");
  changeNamespace("addr add 2001:db8:4::5/64 dev v1");

  const std::string listed =
      output("ip -n " + host + " -6 -o addr show dev v1 scope global");
  // The kernel's own words for each address's state, on its line.
  const std::pair<const char*, const char*> held[] = {
      {"2001:db8:2::5/64", " deprecated"},
      {"2001:db8:3::5/64", " dadfailed"},
      {"2001:db8:4::5/64", " tentative"},
  };
  for (const auto& [address, word] : held) {
    const std::size_t at = listed.find(address);
    ASSERT_NE(at, std::string::npos) << address << " in\n" << listed;
    const std::string line = listed.substr(at, listed.find('\n', at) - at);
    EXPECT_NE(line.find(word), std::string::npos) << line;
  }

  constexpr std::size_t kPasses = 2;
  auto [lines, updates] = runPasses(kPasses);
  ASSERT_EQ(lines.size(), kPasses * kLinesPerPass) << join(lines);
  for (std::size_t i = 0; i < lines.size(); i += kLinesPerPass) {
    EXPECT_EQ(lines[i], "公网IPv4地址: 203.0.113.7");
    EXPECT_EQ(lines[i + 1], "公网IPv6地址: 未找到IPv6地址");
    EXPECT_EQ(lines[i + 2], "DNS 更新成功: ok");
  }
  for (const auto& request : updates) {
    EXPECT_TRUE(request.target.ends_with("&addr=203.0.113.7"))
        << request.target;
  }
}

TEST_F(UpdateLoopTest, SettingsFallBackOnlyWhenUnsetOrEmpty) {
  useNewNamespaceIfPossible();
  LoopbackServer echoServer(echo("203.0.113.7"));
  LoopbackServer apiServer(api(R"({"*": {"body": "{\"success\": true}"}})"));
  const std::string fallbacks =
      "/ddnsapi.php?domain=ddns.example.com"
      "&token=00000000000000000000000000000000&addr=";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // over the CA and API_URL
    std::string apiPath;
    std::string target;  // what arrives, up to the address
  };
  const Case cases[] = {
      {"unset", {}, "/ddnsapi.php", fallbacks},
      {"empty", {{"DOMAIN", ""}, {"TOKEN", ""}}, "/ddnsapi.php", fallbacks},
      {"used as given",
       {{"DOMAIN", " home.example"}, {"TOKEN", "tok3n"}},
       "/u/update.php",
       "/u/update.php?domain=%20home.example&token=tok3n&addr="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["SSL_CERT_FILE"] = test::testCAFile();
    env["API_URL"] = apiServer.url(c.apiPath);
    std::size_t before = apiServer.requests().size();
    auto program = start(env);
    auto lines = program->waitForLines(kLinesPerPass, kDeadline);
    program.reset();
    ASSERT_EQ(lines.size(), kLinesPerPass) << join(lines);
    EXPECT_EQ(lines[2], "DNS 更新成功: ") << join(lines);
    auto requests = apiServer.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().target.starts_with(c.target))
        << requests.back().target;
  }
}

TEST_F(UpdateLoopTest, ApiURLFallsBackWhenEmpty) {
  if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
  // Only loopback is up in the namespace, so the fallback API cannot be
  // reached: its name does not even resolve.
  useNewNamespace();
  LoopbackServer echoServer(echo("203.0.113.7"));
  auto program = start(settings(""));
  auto lines = program->waitForLines(kLinesPerPass, kDeadline);
  ASSERT_EQ(lines.size(), kLinesPerPass) << join(lines);
  EXPECT_TRUE(lines[2].starts_with(
      "DNS 更新失败: Get \"https://ddns.example.com/ddnsapi.php?domain="
      "home.example&token=***&addr=203.0.113.7\": "))
      << lines[2];
}

TEST_F(UpdateLoopTest, PrintsTheApiVerdictOfEachPass) {
  useNewNamespaceIfPossible();
  LoopbackServer echoServer(echo("203.0.113.7"));
  LoopbackServer apiServer(api(R"({"/ddnsapi.php": [
      {"body": "{\"success\": true, \"message\": \"ok\"}"},
      {"body": "{\"success\": false, \"message\": \"bad token\"}"}]})"));
  auto program = start(settings(apiServer.url("/ddnsapi.php")));
  auto lines = program->waitForLines(2 * kLinesPerPass, kDeadline);
  ASSERT_EQ(lines.size(), 2 * kLinesPerPass) << join(lines);
  EXPECT_EQ(lines[0], "公网IPv4地址: 203.0.113.7");
  EXPECT_EQ(lines[2], "DNS 更新成功: ok");
  EXPECT_EQ(lines[3], "公网IPv4地址: 203.0.113.7");
  EXPECT_EQ(lines[5], "DNS 更新失败: bad token");
}

TEST_F(UpdateLoopTest, NeverPrintsTheTokenWhenTheApiIsUnreachable) {
  useNewNamespaceIfPossible();
  LoopbackServer echoServer(echo("203.0.113.7"));
  auto program = start(settings("http://127.0.0.1:1/ddnsapi.php"));
  auto lines = program->waitForLines(kLinesPerPass, kDeadline);
  ASSERT_EQ(lines.size(), kLinesPerPass) << join(lines);
  EXPECT_TRUE(lines[2].starts_with(
      "DNS 更新失败: Get \"http://127.0.0.1:1/ddnsapi.php?domain=home.example"
      "&token=***&addr="))
      << lines[2];
  EXPECT_EQ(join(lines).find(kToken), std::string::npos) << join(lines);
}

TEST_F(UpdateLoopTest, KeepsRunningAfterItsOutputIsClosed) {
  useNewNamespaceIfPossible();
  LoopbackServer echoServer(echo("203.0.113.7"));
  LoopbackServer apiServer(api());
  auto program = start(settings(apiServer.url("/ddnsapi.php")));
  ASSERT_EQ(program->waitForLines(kLinesPerPass, kDeadline).size(),
            kLinesPerPass);
  program->closeOutput();
  // Two more passes write into the closed pipe and still send their update.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (apiServer.requests().size() < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(apiServer.requests().size(), 3u);
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace ddns
