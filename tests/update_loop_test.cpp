// The whole program as a process: settings in through its environment, lines
// out on its standard output, requests seen by the loopback servers it talks
// to. Its IP-echo URL is https://localhost:DDNS_TEST_ECHO_PORT/checkip and its
// passes come a second apart. Every API_URL points at a loopback server, or
// the program runs in a namespace that nothing can leave.

#include <gtest/gtest.h>

#include <chrono>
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

constexpr auto kDeadline = 15s;

class UpdateLoopTest : public test::WholeProgramTest {};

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
            std::to_string(DDNS_TEST_ECHO_PORT) + "/checkip\": ",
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
