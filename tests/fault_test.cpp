// The whole program against servers that misbehave: each fault costs one
// pass at most, bounded by the client's limits (the test copy gives a request
// 5 seconds), prints its line, and the next pass, a second later, is normal
// again. Every test runs the program in a network namespace of its own in
// which only loopback and a veth pair are up, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using test::join;
using test::kLinesPerPass;
using test::kToken;
using test::LoopbackServer;
using test::matches;
using test::Program;

// A faulty pass makes at most two requests and only one of them meets the
// fault, so it ends within one request's bound of 5 seconds plus the other,
// quick request. The waits below end as soon as the lines come, so they leave
// a busy machine (or an emulator) room to spare; a fault that outlasted its
// bound would still outlast them: the servers stall for 120 s, and a silent
// name server holds the resolver for 90 s.
constexpr auto kFaultyPass = 60s;
// The pass after it comes after the 1-second pause and meets no fault.
constexpr auto kNextPass = 60s;

constexpr const char* kAddress = "203.0.113.7";
constexpr const char* kNormalPass[] = {"公网IPv4地址: 203.0.113.7",
                                       "公网IPv6地址: 未找到IPv6地址",
                                       "DNS 更新成功: ok"};

// The faulty replies, for either server. Each server's script sends one of
// them first and a good reply after it; /loop always redirects to itself.
constexpr const char* kStallAfterHeaders =
    R"({"body": "{}", "stall_after_headers": 120})";
constexpr const char* kStallBeforeAnswering =
    R"({"body": "{}", "stall_before": 120})";
constexpr const char* kTenMegabytes =
    R"({"body": "0123456789", "repeat": 1000000})";
// 100 MB of zeros, some 100 KB packed.
constexpr const char* kGzipBomb =
    R"({"body": "0", "repeat": 100000000, "gzip": true})";
// Neither JSON, nor UTF-8, nor holding a dotted quad.
constexpr const char* kGarbage =
    R"({"body_hex": "9f3a7ce1ff00d2b4815e6b0cfe7a11c4"})";
constexpr const char* kCutMidBody =
    R"({"body": "{\"success\": true, \"message\": \"cut\"}", "cut_after": 7})";
constexpr const char* kRedirectLoop = R"({"redirect": "/loop"})";
// 400 KB of header lines; some 50 MB of trailer lines after the last chunk.
constexpr const char* kHeaderFlood =
    R"({"body": "{}", "header_flood": 400000})";
constexpr const char* kEndlessTrailers =
    R"({"body": "{}", "chunked": true, "trailer_flood": 50000000})";

// Secrets that no printed line may hold: the API URL's password, and a
// proxy's, which the environment names though loopback never goes through
// it.
constexpr const char* kApiPassword = "s3cret-api";
constexpr const char* kProxyPassword = "pr0xy@pass";

std::string apiURLWithPassword(int port) {
  return std::string("http://alice:") + kApiPassword +
         "@127.0.0.1:" + std::to_string(port) + "/ddnsapi.php";
}

// The API URL as error lines show it.
std::string shownApiURL(int port) {
  return "http://alice:***@127.0.0.1:" + std::to_string(port) + "/ddnsapi.php";
}

std::map<std::string, std::string> withSecrets(
    std::map<std::string, std::string> env) {
  env["HTTPS_PROXY"] =
      std::string("http://bob:") + kProxyPassword +
      "@127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
  env["HTTP_PROXY"] = env["HTTPS_PROXY"];
  return env;
}

void expectNoSecrets(const std::vector<std::string>& lines) {
  std::string text = join(lines);
  for (const char* secret :
       {kToken, kApiPassword, "s3cret", kProxyPassword, "pr0xy"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
}

// The API's own message holds the token (its encoded forms are the mask's
// own tests).
const std::string kEchoesToken =
    std::string(
        R"({"body": "{\"success\": false, \"message\": \"invalid token )") +
    kToken + R"(\"}"})";

std::string faultFirst(const std::string& path, const std::string& fault,
                       const std::string& good) {
  return R"({")" + path + R"(": [)" + fault + ", " + good +
         R"(], "/loop": {"redirect": "/loop"}})";
}

std::string updateTarget(const std::string& addr) {
  return std::string("/ddnsapi.php?domain=home.example&token=") + kToken +
         "&addr=" + addr;
}

// The targets of the update requests that arrived, in order.
std::vector<std::string> updates(const LoopbackServer& api) {
  std::vector<std::string> targets;
  for (const auto& request : api.requests()) {
    if (request.target.starts_with("/ddnsapi.php")) {
      targets.push_back(request.target);
    }
  }
  return targets;
}

class FaultTest : public test::WholeProgramTest {
 protected:
  void SetUp() override {
    if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
  }

  // The lines of the first two passes: the first must end within the
  // client's bounds, the next must follow on time, and the program must
  // still run after them. Fewer lines when not.
  static std::vector<std::string> firstTwoPasses(Program& program) {
    auto lines = program.waitForLines(kLinesPerPass, kFaultyPass);
    EXPECT_EQ(lines.size(), kLinesPerPass)
        << "the first pass did not end in time:\n"
        << join(lines);
    lines = program.waitForLines(2 * kLinesPerPass, kNextPass);
    EXPECT_EQ(lines.size(), 2 * kLinesPerPass)
        << "the next pass did not come in time:\n"
        << join(lines);
    EXPECT_TRUE(program.running());
    return lines;
  }
};

TEST_F(FaultTest, SurvivesEachApiFault) {
  struct Case {
    const char* name;
    const char* fault;   // the first update's reply; nullptr: nobody listens
    std::string label;   // the faulty pass's update line starts with this,
    bool quotesRequest;  // then the failed request, its token masked,
    std::string cause;   // and holds this
  };
  const Case cases[] = {
      {"down", nullptr, "DNS 更新失败: ", true, "Failed to connect"},
      {"stalls after the headers", kStallAfterHeaders, "读取响应体失败: ", true,
       "timed out"},
      {"stalls before answering", kStallBeforeAnswering, "DNS 更新失败: ", true,
       "timed out"},
      {"answers 10 MB", kTenMegabytes, "读取响应体失败: ", true, "larger than"},
      {"answers a gzip bomb", kGzipBomb, "读取响应体失败: ", true,
       "larger than"},
      {"answers garbage", kGarbage, "解析JSON失败: ", false,
       "invalid character"},
      {"closes mid-body", kCutMidBody, "读取响应体失败: ", true,
       "transfer closed"},
      {"redirects forever", kRedirectLoop, "DNS 更新失败: ", true,
       "stopped after 10 redirects"},
      {"floods its headers", kHeaderFlood, "DNS 更新失败: ", true,
       "headers and trailers larger than 262144 bytes"},
      {"sends endless trailers", kEndlessTrailers, "读取响应体失败: ", true,
       "headers and trailers larger than 262144 bytes"},
      {"echoes the token in its message", kEchoesToken.c_str(),
       "DNS 更新失败: ", false, "invalid token ***"},
  };
  const std::string good =
      R"({"body": "{\"success\": true, \"message\": \"ok\"}"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useNewNamespace();
    LoopbackServer echoServer(echo(kAddress));
    std::optional<LoopbackServer> apiServer;
    int port = test::unusedLoopbackPort();
    if (c.fault) {
      apiServer.emplace(api(faultFirst("/ddnsapi.php", c.fault, good)));
      port = apiServer->port();
    }
    auto program = start(withSecrets(settings(apiURLWithPassword(port))));
    auto lines = firstTwoPasses(*program);
    program.reset();
    if (lines.size() != 2 * kLinesPerPass) continue;

    EXPECT_EQ(lines[0], kNormalPass[0]);
    EXPECT_EQ(lines[1], kNormalPass[1]);
    std::string want = c.label;
    if (c.quotesRequest) {
      want += "Get \"" + shownApiURL(port) +
              "?domain=home.example&token=***&addr=203.0.113.7\": ";
    }
    EXPECT_TRUE(lines[2].starts_with(want)) << lines[2];
    EXPECT_NE(lines[2].find(c.cause), std::string::npos) << lines[2];
    expectNoSecrets(lines);
    if (!apiServer) {
      // Still down: the next pass fails the same way.
      EXPECT_TRUE(lines[5].starts_with(want)) << lines[5];
      continue;
    }
    for (std::size_t i = 0; i < kLinesPerPass; ++i) {
      EXPECT_EQ(lines[kLinesPerPass + i], kNormalPass[i]) << join(lines);
    }
    auto targets = updates(*apiServer);
    EXPECT_GE(targets.size(), 2u);
    for (const auto& target : targets) {
      EXPECT_EQ(target, updateTarget(kAddress));
    }
  }
}

TEST_F(FaultTest, SurvivesEachIpEchoFault) {
  const std::string failed = "获取IPv4地址出错: Get \"https://localhost:" +
                             std::to_string(test::echoPort()) + "/checkip\": ";
  struct Case {
    const char* name;
    const char* fault;   // the first echo's reply; nullptr: nobody listens
    std::string ipv4;    // the faulty pass's first line, or its start
    std::string cause;   // which that line holds
    std::string update;  // the faulty pass's last line
    std::optional<std::string> addr;  // it sends; nothing: no update
  };
  const Case cases[] = {
      {"down", nullptr, failed, "Failed to connect", "DNS 更新成功: ok", ""},
      {"stalls after the headers", kStallAfterHeaders, failed, "timed out",
       "DNS 更新成功: ok", ""},
      {"stalls before answering", kStallBeforeAnswering, failed, "timed out",
       "DNS 更新成功: ok", ""},
      {"answers 10 MB", kTenMegabytes, failed, "larger than",
       "DNS 更新成功: ok", ""},
      {"answers a gzip bomb", kGzipBomb, failed, "larger than",
       "DNS 更新成功: ok", ""},
      {"answers garbage", kGarbage, "公网IPv4地址: 未找到IPv4地址", "",
       "无法获取有效的公网IP地址", std::nullopt},
      {"closes mid-body", kCutMidBody, failed, "transfer closed",
       "DNS 更新成功: ok", ""},
      {"redirects forever", kRedirectLoop, failed, "stopped after 10 redirects",
       "DNS 更新成功: ok", ""},
      {"floods its headers", kHeaderFlood, failed,
       "headers and trailers larger than", "DNS 更新成功: ok", ""},
      {"sends endless trailers", kEndlessTrailers, failed,
       "headers and trailers larger than", "DNS 更新成功: ok", ""},
  };
  const std::string good = R"({"body": "<p>203.0.113.7</p>"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useNewNamespace();
    std::optional<LoopbackServer> echoServer;
    if (c.fault) {
      echoServer.emplace(echoScripted(faultFirst("/checkip", c.fault, good)));
    }
    LoopbackServer apiServer(api());
    auto program =
        start(withSecrets(settings(apiURLWithPassword(apiServer.port()))));
    auto lines = firstTwoPasses(*program);
    program.reset();
    if (lines.size() != 2 * kLinesPerPass) continue;

    expectNoSecrets(lines);
    EXPECT_TRUE(matches(lines[0], c.ipv4)) << lines[0];
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], kNormalPass[1]);
    EXPECT_EQ(lines[2], c.update);
    std::vector<std::string> want;
    if (c.addr) want.push_back(updateTarget(*c.addr));
    if (echoServer) {
      for (std::size_t i = 0; i < kLinesPerPass; ++i) {
        EXPECT_EQ(lines[kLinesPerPass + i], kNormalPass[i]) << join(lines);
      }
      want.push_back(updateTarget(kAddress));
    } else {
      EXPECT_TRUE(matches(lines[3], c.ipv4)) << lines[3];
      want.push_back(updateTarget(*c.addr));
    }
    auto targets = updates(apiServer);
    ASSERT_GE(targets.size(), want.size());
    targets.resize(want.size());  // a third pass may have begun
    EXPECT_EQ(targets, want);
  }
}

TEST_F(FaultTest, ReportsAnApiNameThatDoesNotResolve) {
  // Only loopback is up, so the lookup fails without leaving the machine.
  useNewNamespace();
  LoopbackServer echoServer(echo(kAddress));
  auto program = start(settings("https://nothing.invalid/ddnsapi.php"));
  auto lines = firstTwoPasses(*program);
  ASSERT_EQ(lines.size(), 2 * kLinesPerPass);
  const std::string failed =
      "DNS 更新失败: Get \"https://nothing.invalid/ddnsapi.php?domain="
      "home.example&token=***&addr=203.0.113.7\": ";
  EXPECT_TRUE(lines[2].starts_with(failed)) << lines[2];
  EXPECT_TRUE(lines[5].starts_with(failed)) << lines[5];
  EXPECT_EQ(join(lines).find(kToken), std::string::npos) << join(lines);
}

// An address that comes or goes between passes is seen by the next pass.
TEST_F(FaultTest, FollowsTheInterfacesAsTheyChange) {
  useNewNamespace(test::interfacesWith({}));
  LoopbackServer echoServer(echo(kAddress));
  LoopbackServer apiServer(api());
  auto program = start(settings(apiServer.url("/ddnsapi.php")));
  struct Step {
    const char* name;
    const char* change;  // made before the pass; nullptr: none
    std::string ipv6;    // the pass's IPv6 line
    std::string addr;    // what it sends
  };
  const std::string found = "公网IPv6地址: 2001:db8::7";
  const std::string notFound = "公网IPv6地址: 未找到IPv6地址";
  const Step steps[] = {
      {"only IPv4 and link-local", nullptr, notFound, kAddress},
      {"added", "addr add 2001:db8::7/64 dev v0 nodad", found, "2001:db8::7"},
      {"still there", nullptr, found, "2001:db8::7"},
      {"deleted", "addr del 2001:db8::7/64 dev v0", notFound, kAddress},
  };
  std::size_t pass = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The program is in its pause between passes now.
    if (step.change) changeNamespace(step.change);
    auto lines = program->waitForLines((pass + 1) * kLinesPerPass, kNextPass);
    ASSERT_EQ(lines.size(), (pass + 1) * kLinesPerPass) << join(lines);
    EXPECT_EQ(lines[pass * kLinesPerPass], kNormalPass[0]);
    EXPECT_EQ(lines[pass * kLinesPerPass + 1], step.ipv6);
    EXPECT_EQ(lines[pass * kLinesPerPass + 2], kNormalPass[2]);
    auto targets = updates(apiServer);
    ASSERT_EQ(targets.size(), pass + 1);
    EXPECT_EQ(targets[pass], updateTarget(step.addr));
    ++pass;
  }
  EXPECT_TRUE(program->running());
}

// Faults of the program's surroundings rather than of a server: its standard
// streams, its environment, its name server.
TEST_F(FaultTest, SurvivesEachHostileSurrounding) {
  char scratch[] = "/tmp/ddns-surroundings-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::string dir = scratch;
  const std::string fifo = dir + "/ca.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string keyLog = dir + "/keys.log";
  const std::string longDomain(40000, 'd');
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // added to the settings
    // Runs between the namespace's launcher and the program.
    std::vector<std::string> wrapper;
    // A name server that never answers is the namespace's only one, and the
    // API is named, not an address.
    bool silentNameServer;
    std::string ipv4;    // the first line, or its start
    std::string update;  // the third line, or its start
    std::string cause;   // which the third line holds
  };
  const std::string normalUpdate = kNormalPass[2];
  std::vector<Case> cases = {
      {"standard streams closed",
       {},
       {"sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"},
       false,
       "",
       "",
       ""},
      {"SSLKEYLOGFILE set",
       {{"SSLKEYLOGFILE", keyLog}},
       {},
       false,
       kNormalPass[0],
       normalUpdate,
       ""},
      {"SSL_CERT_FILE names a FIFO",
       {{"SSL_CERT_FILE", fifo}},
       {},
       false,
       "获取IPv4地址出错: Get \"https://localhost:" +
           std::to_string(test::echoPort()) + "/checkip\": ",
       normalUpdate,
       ""},
      {"over-long update URL",
       {{"DOMAIN", longDomain}},
       {},
       false,
       kNormalPass[0],
       "DNS 更新失败: Get \"http://alice:***@",
       "request URL longer than 32768 bytes"},
      {"silent name server",
       {{"NO_PROXY", "api.silent.test"}},
       {},
       true,
       kNormalPass[0],
       "DNS 更新失败: Get \"http://alice:***@api.silent.test:",
       "name lookup of \"api.silent.test\": the name server did not answer "
       "within 5 s"},
      // The proxy's name is looked up within the request's bounds too, and
      // the server's, which the client hands a socks5 proxy as an address.
      {"silent name server, SOCKS proxy",
       {{"HTTP_PROXY", "socks5://bob:pr0xy@proxy.silent.test"}},
       {},
       true,
       kNormalPass[0],
       "DNS 更新失败: Get \"http://alice:***@api.silent.test:",
       "proxy name lookup of \"proxy.silent.test\": the name server did not "
       "answer within 5 s"},
  };
  // A password with a raw "#", "?" or "/" ends the authority early for the
  // URL parser, whose port is then no number; the failure line shows none of
  // it.
  const std::string passwordShown =
      "DNS 更新失败: Get \"http://alice:***@127.0.0.1:1/ddnsapi.php?domain=";
  for (const char* password : {"s3cret#api", "s3cret?api", "s3cret/api"}) {
    cases.push_back({password,
                     {{"API_URL", std::string("http://alice:") + password +
                                      "@127.0.0.1:1/ddnsapi.php"}},
                     {},
                     false,
                     kNormalPass[0],
                     passwordShown,
                     "invalid URL: bad port"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useNewNamespace();
    std::string netnsDir;
    std::optional<LoopbackServer> nameServer;
    if (c.silentNameServer) {
      // ip netns exec mounts these files over /etc for what it runs.
      netnsDir = "/etc/netns/" + launcher().back();
      std::filesystem::create_directories(netnsDir);
      std::ofstream(netnsDir + "/resolv.conf")
          << "nameserver 127.0.0.2\noptions timeout:30 attempts:3\n";
      nameServer.emplace(test::ServerOptions{.silentDNS = "127.0.0.2",
                                             .launcher = launcher()});
    }
    LoopbackServer echoServer(echo(kAddress));
    LoopbackServer apiServer(api());
    std::string apiURL = apiURLWithPassword(apiServer.port());
    if (c.silentNameServer) {
      apiURL = std::string("http://alice:") + kApiPassword +
               "@api.silent.test:" + std::to_string(apiServer.port()) +
               "/ddnsapi.php";
    }
    auto env = withSecrets(settings(apiURL));
    for (const auto& [name, value] : c.env) env[name] = value;
    auto command = launcher();
    command.insert(command.end(), c.wrapper.begin(), c.wrapper.end());
    std::optional<Program> program(std::in_place, env, command);

    if (c.ipv4.empty()) {
      // Nothing to read: the updates show that it runs, and that no line went
      // into a socket that took standard output's number.
      auto deadline = std::chrono::steady_clock::now() + kFaultyPass;
      while (updates(apiServer).size() < 2 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_TRUE(program->running());
      program.reset();
      auto targets = updates(apiServer);
      EXPECT_GE(targets.size(), 2u);
      for (const auto& request : apiServer.requests()) {
        EXPECT_EQ(request.target, updateTarget(kAddress));
      }
      for (const auto& request : echoServer.requests()) {
        EXPECT_EQ(request.target, "/checkip");
      }
    } else {
      auto lines = firstTwoPasses(*program);
      program.reset();
      if (lines.size() != 2 * kLinesPerPass) continue;
      expectNoSecrets(lines);
      for (std::size_t pass : {0u, 1u}) {
        const auto* line = &lines[pass * kLinesPerPass];
        EXPECT_TRUE(matches(line[0], c.ipv4)) << line[0];
        EXPECT_TRUE(line[2].starts_with(c.update)) << line[2];
        EXPECT_NE(line[2].find(c.cause), std::string::npos) << line[2];
      }
    }
    if (c.silentNameServer) {
      EXPECT_GT(nameServer->dnsQueries(), 0);
      std::filesystem::remove_all(netnsDir);
    }
    EXPECT_FALSE(std::filesystem::exists(keyLog));
  }
  std::filesystem::remove_all(dir);
}

// Faults that cost a pass at most, after which the program goes on, or that
// fail each pass with their own line: a name server that comes back, or
// answers late, or says the name does not exist, threads that cannot be
// started, a proxy named without its port.
TEST_F(FaultTest, GoesOnPastEachLookupProxyOrThreadFault) {
  const std::string ipv4Failed = "获取IPv4地址出错: Get \"https://localhost:" +
                                 std::to_string(test::echoPort()) +
                                 "/checkip\": ";
  struct Case {
    const char* name;
    // The namespace's resolver options, its name server a test server's
    // that answers from this many seconds after its first query, or as
    // `dnsReplies` says; nullptr: the system's resolver.
    const char* resolverOptions;
    int dnsAnswersAfterSeconds;
    bool echoStallsOnSecondPass;  // 4 s, within the request's bound
    // HTTP_PROXY names a proxy on 127.0.0.1:80 without its port.
    bool proxyOnPort80;
    std::vector<std::string> wrapper;  // between the launcher and the program
    const char* apiHost;
    std::string ipv4[2];    // each pass's first line, or its start
    std::string update[2];  // each pass's third line starts with this
    std::string cause[2];   // and holds this
    std::vector<std::string> dnsReplies{};
    int dnsDelaySeconds = 0;  // before each reply
  };
  const std::string ok = kNormalPass[2];
  const std::string apiFailed = "DNS 更新失败: Get \"http://alice:***@";
  const Case cases[] = {
      // The first pass's lookup outlives its request and fails after it
      // ended; the next pass asks again rather than take that failure.
      {"name server silent for a pass",
       "options timeout:7 attempts:1",
       3,
       true,
       false,
       {},
       "api.flaky.test",
       {kNormalPass[0], kNormalPass[0]},
       {apiFailed + "api.flaky.test:", ok},
       {"name lookup of \"api.flaky.test\": the name server did not answer "
        "within 5 s",
        ""}},
      // The first pass's lookup outlives its request and gets its answer
      // after it ended, 7 s after it was asked; the next pass, its API request
      // some 10 s after, takes that answer rather than wait 7 s again.
      {"name server answers after the request's bound",
       "options timeout:10 attempts:1",
       0,
       true,
       false,
       {},
       "api.late.test",
       {kNormalPass[0], kNormalPass[0]},
       {apiFailed + "api.late.test:", ok},
       {"name lookup of \"api.late.test\": the name server did not answer "
        "within 5 s",
        ""},
       {"127.0.0.1"},
       7},
      // An answer, not a failure: nothing serves in its place.
      {"name server says the name does not exist",
       "options timeout:2 attempts:1",
       0,
       false,
       false,
       {},
       "api.gone.test",
       {kNormalPass[0], kNormalPass[0]},
       {apiFailed + "api.gone.test:", apiFailed + "api.gone.test:"},
       {"no such name: \"api.gone.test\"", "no such name: \"api.gone.test\""},
       {"nxdomain"}},
      // An unprivileged user's processes and threads, this one included,
      // may number one: no lookup or watch thread can start.
      {"threads at their limit",
       nullptr,
       0,
       false,
       false,
       {"setpriv", "--reuid=47999", "--regid=47999", "--clear-groups",
        "prlimit", "--nproc=1"},
       "127.0.0.1",
       {ipv4Failed + "cannot start a thread to look up \"localhost\": ",
        ipv4Failed + "cannot start a thread to look up \"localhost\": "},
       {apiFailed + "127.0.0.1:", apiFailed + "127.0.0.1:"},
       {"cannot start the thread that watches requests",
        "cannot start the thread that watches requests"}},
      {"proxy on port 80 named without a port",
       nullptr,
       0,
       false,
       true,
       {},
       "api.proxied.test",
       {kNormalPass[0], kNormalPass[0]},
       {ok, ok},
       {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wrapper.empty() && test::programRunsEmulated()) {
      continue;  // the emulator needs threads of its own
    }
    useNewNamespace();
    std::string netnsDir;
    std::optional<LoopbackServer> nameServer;
    if (c.resolverOptions) {
      // ip netns exec mounts these files over /etc for what it runs.
      netnsDir = "/etc/netns/" + launcher().back();
      std::filesystem::create_directories(netnsDir);
      std::ofstream(netnsDir + "/resolv.conf") << "nameserver 127.0.0.2\n"
                                               << c.resolverOptions << "\n";
      nameServer.emplace(test::ServerOptions{
          .silentDNS = "127.0.0.2",
          .dnsAnswersAfterSeconds = c.dnsAnswersAfterSeconds,
          .dnsReplies = c.dnsReplies,
          .dnsDelaySeconds = c.dnsDelaySeconds,
          .launcher = launcher()});
    }
    const std::string good = R"({"body": "<p>203.0.113.7</p>"})";
    LoopbackServer echoServer(echoScripted(
        c.echoStallsOnSecondPass
            ? R"({"/checkip": [)" + good +
                  R"(, {"body": "203.0.113.7", "stall_before": 4}, )" + good +
                  "]}"
            : R"({"/checkip": )" + good + "}"));
    LoopbackServer apiServer(api());
    std::optional<LoopbackServer> proxy;
    auto env = withSecrets(
        settings(std::string("http://alice:") + kApiPassword + "@" + c.apiHost +
                 ":" + std::to_string(apiServer.port()) + "/ddnsapi.php"));
    env["NO_PROXY"] = c.apiHost;
    if (c.proxyOnPort80) {
      auto options =
          api(R"({"*": {"body": "{\"success\": true, \"message\": \"ok\"}"}})");
      options.proxy = true;
      options.port = 80;
      proxy.emplace(options);
      env["HTTP_PROXY"] = "http://127.0.0.1";
      env.erase("NO_PROXY");
    }
    auto command = launcher();
    command.insert(command.end(), c.wrapper.begin(), c.wrapper.end());
    std::optional<Program> program(std::in_place, env, command);
    auto lines = firstTwoPasses(*program);
    program.reset();
    if (c.resolverOptions) std::filesystem::remove_all(netnsDir);
    if (lines.size() != 2 * kLinesPerPass) continue;
    expectNoSecrets(lines);
    for (std::size_t pass : {0u, 1u}) {
      const auto* line = &lines[pass * kLinesPerPass];
      EXPECT_TRUE(matches(line[0], c.ipv4[pass])) << line[0];
      EXPECT_EQ(line[1], kNormalPass[1]);
      EXPECT_TRUE(line[2].starts_with(c.update[pass])) << line[2];
      EXPECT_NE(line[2].find(c.cause[pass]), std::string::npos) << line[2];
    }
    if (proxy) {
      EXPECT_GE(proxy->requests().size(), 2u);
    }
  }
}

// The namespace's only name server from now on: a test server on 127.0.0.2
// that replies as `dns` says, asked with resolv.conf's `options`. ip netns
// exec mounts the files of /etc/netns/NAME over /etc for what it runs; the
// caller removes the directory this returns.
std::string useNameServer(const std::vector<std::string>& launcher,
                          const std::string& options,
                          std::optional<LoopbackServer>& server,
                          test::ServerOptions dns) {
  std::string dir = "/etc/netns/" + launcher.back();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/resolv.conf")
      << "nameserver 127.0.0.2\noptions " << options << "\n";
  dns.silentDNS = "127.0.0.2";
  dns.launcher = launcher;
  server.emplace(dns);
  return dir;
}

// The API's name moves to another address and its old one refuses
// connections: the pass that meets it asks for the name afresh rather than
// fail on the answer it keeps for a minute.
TEST_F(FaultTest, FollowsAnApiNameThatMovesWithinThePass) {
  useNewNamespace();
  std::optional<LoopbackServer> nameServer;
  auto netnsDir = useNameServer(launcher(), "timeout:2 attempts:1", nameServer,
                                {.dnsReplies = {"127.0.0.3", "127.0.0.4"}});
  LoopbackServer echoServer(echo(kAddress));
  auto oldApi = api();
  oldApi.address = "127.0.0.3";
  std::optional<LoopbackServer> oldServer(std::in_place, oldApi);
  auto newApi = api();
  newApi.address = "127.0.0.4";
  newApi.port = oldServer->port();
  LoopbackServer newServer(newApi);
  auto env = withSecrets(settings(
      std::string("http://alice:") + kApiPassword + "@api.moving.test:" +
      std::to_string(oldServer->port()) + "/ddnsapi.php"));
  env["NO_PROXY"] = "api.moving.test";
  auto program = start(env);
  auto lines = program->waitForLines(kLinesPerPass, kFaultyPass);
  // The program pauses a second now; the old server goes meanwhile, and its
  // kept connection with it.
  oldServer.reset();
  ASSERT_EQ(lines.size(), kLinesPerPass) << join(lines);
  EXPECT_EQ(lines[2], kNormalPass[2]);
  // Two passes more: should the first still have found the old server, the
  // second meets its loss.
  lines = program->waitForLines(3 * kLinesPerPass, 2 * kNextPass);
  program.reset();
  std::filesystem::remove_all(netnsDir);
  ASSERT_EQ(lines.size(), 3 * kLinesPerPass) << join(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], kNormalPass[i % kLinesPerPass]) << join(lines);
  }
  EXPECT_FALSE(updates(newServer).empty());
}

// The name server fails (SERVFAIL) once the program's answer is older than
// the minute it serves as it is: the answer, and the kept connection to the
// API, still serve, and every pass publishes. It takes a minute and more.
TEST_F(FaultTest, PublishesOnAnEarlierAnswerWhileTheNameServerFails) {
  useNewNamespace();
  std::optional<LoopbackServer> nameServer;
  auto netnsDir = useNameServer(launcher(), "timeout:2 attempts:1", nameServer,
                                {.dnsReplies = {"127.0.0.1", "servfail"}});
  LoopbackServer echoServer(echo(kAddress));
  LoopbackServer apiServer(api());
  auto env = withSecrets(settings(
      std::string("http://alice:") + kApiPassword + "@api.failing.test:" +
      std::to_string(apiServer.port()) + "/ddnsapi.php"));
  env["NO_PROXY"] = "api.failing.test";
  auto program = start(env);
  // Passes a second apart, each quick, until the name has been asked again
  // (its answer a minute old) and two passes have come after that; three
  // minutes at most.
  const auto until = std::chrono::steady_clock::now() + 180s;
  std::vector<std::string> lines;
  std::optional<std::size_t> linesWhenAskedAgain;
  while (std::chrono::steady_clock::now() < until && program->running()) {
    lines = program->waitForLines(lines.size() + kLinesPerPass, kNextPass);
    // The first lookup sends an A and an AAAA query.
    if (!linesWhenAskedAgain && nameServer->dnsQueries() > 2) {
      linesWhenAskedAgain = lines.size();
    }
    if (linesWhenAskedAgain &&
        lines.size() >= *linesWhenAskedAgain + 2 * kLinesPerPass) {
      break;
    }
  }
  program.reset();
  std::filesystem::remove_all(netnsDir);
  ASSERT_TRUE(linesWhenAskedAgain) << "the name was not asked again";
  lines.resize(lines.size() - lines.size() % kLinesPerPass);
  ASSERT_GE(lines.size(), *linesWhenAskedAgain + 2 * kLinesPerPass);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], kNormalPass[i % kLinesPerPass]) << "line " << i;
  }
}

// A reader of standard output that stops reading holds up no pass: lines it
// cannot take are dropped, and once it reads again every line it gets is
// whole. A terminal shows room while it has any, so a line longer than what
// is left must not be written from the pass itself.
TEST_F(FaultTest, KeepsItsScheduleWhenTheReaderStalls) {
  struct Case {
    const char* name;
    Program::Output output;
    std::size_t updates;  // that reach the API while nobody reads
    std::chrono::seconds within;
  };
  // A pipe of one page fills on the first pass, a terminal (some 16 KiB)
  // within a few; after that a pass comes every second, or three with a
  // dropped line's wait.
  const Case cases[] = {
      {"pipe of one page", Program::Output::kPipe, 6, 60s},
      {"terminal", Program::Output::kTerminal, 20, 120s},
  };
  // A line of some 3900 bytes fits in one pipe write, and after a few passes
  // is longer than the room a terminal shows (as Linux 6.18 fills it).
  const std::string message(3880, 'm');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useNewNamespace();
    LoopbackServer echoServer(echo(kAddress));
    LoopbackServer apiServer(api(
        R"({"/ddnsapi.php": {"body": "{\"success\": true, \"message\": \")" +
        message + R"(\"}"}})"));
    std::optional<Program> program(
        std::in_place,
        withSecrets(settings(apiURLWithPassword(apiServer.port()))), launcher(),
        "", c.output);
    program->limitOutputPipe(4096);
    // Not read for a while, in which passes go on.
    auto deadline = std::chrono::steady_clock::now() + c.within;
    while (updates(apiServer).size() < c.updates &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(updates(apiServer).size(), c.updates);
    // Read again: the lines come whole, and the passes after print in full.
    // Read for 8 s, and on a machine too busy for a whole pass in that time,
    // until one comes.
    const std::string done = "DNS 更新成功: " + message;
    auto wholePassAtTheEnd = [&](const std::vector<std::string>& lines) {
      for (std::size_t i = lines.size() < 6 ? 0 : lines.size() - 6;
           i + 2 < lines.size(); ++i) {
        if (lines[i] == kNormalPass[0] && lines[i + 1] == kNormalPass[1] &&
            lines[i + 2] == done) {
          return true;
        }
      }
      return false;
    };
    auto lines = program->waitForLines(1000, 8s);
    auto readUntil = std::chrono::steady_clock::now() + 60s;
    while (!wholePassAtTheEnd(lines) &&
           std::chrono::steady_clock::now() < readUntil) {
      lines = program->waitForLines(lines.size() + kLinesPerPass, 5s);
    }
    EXPECT_TRUE(program->running());
    program.reset();
    for (const auto& line : lines) {
      EXPECT_TRUE(line == kNormalPass[0] || line == kNormalPass[1] ||
                  line == done)
          << line.substr(0, 80) << "... (" << line.size() << " bytes)";
    }
    EXPECT_TRUE(wholePassAtTheEnd(lines)) << lines.size() << " lines";
    expectNoSecrets(lines);
  }
}

}  // namespace
}  // namespace ddns
