#include "platform/linux/http/name_lookup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "support/environment.h"
#include "support/loopback_server.h"
#include "support/program.h"

namespace ddns::platform {
namespace {

using namespace std::chrono_literals;

// Numeric names need no name server: getaddrinfo answers them itself.
TEST(NameLookup, ForgetsHostsNotAskedForWithinItsTime) {
  NameLookup names(1s, 1s);
  auto ask = [&names](const std::string& host) {
    std::vector<std::string> addresses;
    auto failure = names.addressesOf(
        host, false, std::chrono::steady_clock::now() + 5s, addresses);
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(addresses, std::vector<std::string>{host});
  };
  ask("127.0.0.2");
  ask("127.0.0.3");
  EXPECT_EQ(names.hostsKept(), 2u);
  std::this_thread::sleep_for(1200ms);
  // A name asked once, as a redirect to a new name each pass would.
  ask("127.0.0.4");
  EXPECT_EQ(names.hostsKept(), 1u);
}

// Runs `steps` in a child process with a network namespace of its own, whose
// only name server is a test server on 127.0.0.2 that replies as `dns` says,
// asked with `resolverOptions` (a mount namespace puts that resolv.conf in
// place of the system's); returns what the child printed.
std::string withNameServer(const std::string& resolverOptions,
                           test::ServerOptions dns,
                           const std::function<void()>& steps) {
  // One file per test process: tests run side by side, and a bind mount
  // shows what is written to its file later.
  std::string conf = ::testing::TempDir() + "/ddns-resolv-" +
                     std::to_string(::getpid()) + ".conf";
  std::ofstream(conf) << "nameserver 127.0.0.2\noptions " << resolverOptions
                      << "\n";
  auto printed = test::runInNewNetworkNamespace([&] {
    bool mounted =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) ==
            0;
    if (!mounted) {
      std::printf("cannot mount the test's resolv.conf\n");
      return;
    }
    dns.silentDNS = "127.0.0.2";
    test::LoopbackServer nameServer(dns);
    steps();
  });
  std::remove(conf.c_str());
  return printed;
}

// Asks for `host` with `bound` to go and prints the addresses, or the
// failure, on a line.
void askAndPrint(NameLookup& names, const std::string& host,
                 std::chrono::milliseconds bound) {
  std::vector<std::string> addresses;
  auto failure = names.addressesOf(
      host, false, std::chrono::steady_clock::now() + bound, addresses);
  std::string line = failure ? *failure : "";
  for (const auto& address : addresses) {
    if (!failure) line += (line.empty() ? "" : " ") + address;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Within a request's bound the resolver is asked until it answers, and an
// answer that comes after the request that asked for it serves the next.
TEST(NameLookup, AsksUntilAnAnswerComesAndKeepsOneThatCameLate) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make mount and network namespaces";
  }
  struct Case {
    const char* name;
    const char* resolverOptions;
    std::vector<std::string> replies;
    int delaySeconds;
    std::vector<std::chrono::milliseconds> bounds;  // one request each
    std::chrono::milliseconds pause;                // between requests
    std::string printed;
  };
  const Case cases[] = {
      {"an answer after the request's bound serves the next request",
       "timeout:10 attempts:1",
       {"127.0.0.5"},
       3,
       {1s, 1s},
       6s,
       "name lookup of \"api.late.test\": the name server did not answer "
       "within 1 s\n127.0.0.5\n"},
      {"the resolver gave up on a silent name server",
       "timeout:1 attempts:1",
       {"silent", "127.0.0.5"},
       0,
       {8s},
       0ms,
       "127.0.0.5\n"},
      {"SERVFAIL",
       "timeout:1 attempts:1",
       {"servfail", "127.0.0.5"},
       0,
       {8s},
       0ms,
       "127.0.0.5\n"},
      {"a name server silent for the whole bound",
       "timeout:1 attempts:1",
       {"silent"},
       0,
       {3s},
       0ms,
       "name lookup of \"api.late.test\": the name server did not answer "
       "within 3 s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServerOptions dns{.dnsReplies = c.replies,
                            .dnsDelaySeconds = c.delaySeconds};
    auto printed = withNameServer(c.resolverOptions, dns, [&] {
      NameLookup names;
      for (std::size_t i = 0; i < c.bounds.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(c.pause);
        askAndPrint(names, "api.late.test", c.bounds[i]);
      }
    });
    EXPECT_EQ(printed, c.printed);
  }
}

// An answer too old to serve as it is serves when the resolver fails, for a
// day; a name that no longer exists is not served from it.
TEST(NameLookup, AnEarlierAnswerServesWhenTheResolverFails) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make mount and network namespaces";
  }
  struct Case {
    const char* name;
    const char* nextReply;  // after the first, which gives 127.0.0.5
    std::chrono::seconds staleFor;
    // The line of the request after the answer expired starts with this.
    std::string printed;
  };
  const Case cases[] = {
      {"SERVFAIL", "servfail", 24h, "127.0.0.5"},
      {"silent", "silent", 24h, "127.0.0.5"},
      {"NXDOMAIN", "nxdomain", 24h, "no such name: \"api.stale.test\""},
      {"answer older than it may serve", "servfail", 1s,
       "name lookup of \"api.stale.test\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServerOptions dns{.dnsReplies = {"127.0.0.5", c.nextReply}};
    auto printed = withNameServer("timeout:3 attempts:1", dns, [&] {
      NameLookup names(1s, c.staleFor);
      askAndPrint(names, "api.stale.test", 3s);
      std::this_thread::sleep_for(1200ms);
      askAndPrint(names, "api.stale.test", 6s);
    });
    auto lines = test::splitLines(printed);
    ASSERT_EQ(lines.size(), 2u) << printed;
    EXPECT_EQ(lines[0], "127.0.0.5");
    EXPECT_TRUE(lines[1].starts_with(c.printed)) << lines[1];
  }
}

// The API's name moves while the program still keeps its old answer, and the
// old address goes silent (SYNs dropped): the connect to it runs out, and the
// name asked afresh takes the same request to the new address.
TEST(NameLookup, AFailedConnectToAnEarlierAnswerAsksTheNameAfresh) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make mount and network namespaces";
  }
  test::ServerOptions dns{.dnsReplies = {"127.0.0.5", "127.0.0.6"}};
  auto printed = withNameServer("timeout:2 attempts:1", dns, [] {
    test::ServerOptions old{.script = R"({"*": {"body": "old"}})",
                            .address = "127.0.0.5",
                            .idleTimeoutSeconds = 1};
    test::LoopbackServer oldServer(old);
    test::ServerOptions moved{.script = R"({"*": {"body": "new"}})",
                              .address = "127.0.0.6",
                              .port = oldServer.port()};
    test::LoopbackServer newServer(moved);
    auto options = test::testClientOptions();
    options.connectTimeout = 2s;
    options.requestTimeout = 20s;
    HttpClient client(options);
    const std::string url =
        "http://api.moving.test:" + std::to_string(oldServer.port()) + "/x";
    auto print = [](const HttpResult& result) {
      std::printf("%s\n", result.error ? result.error->text.c_str()
                                       : result.reply.body.c_str());
      std::fflush(stdout);
    };
    print(client.get(url));
    // The old server closes the kept connection; then its address goes
    // silent.
    std::this_thread::sleep_for(1500ms);
    if (std::system(
            "nft add table ip moved && nft add chain ip moved out "
            "'{ type filter hook output priority 0; }' && nft add "
            "rule ip moved out ip daddr 127.0.0.5 tcp flags syn drop") != 0) {
      std::printf("cannot add the rule\n");
      return;
    }
    print(client.get(url));
  });
  EXPECT_EQ(printed, "old\nnew\n");
}

// How many connects to 127.0.0.5 port `port` this process's namespace has
// under way (SYN sent, no answer yet).
int connectsUnderWay(int port) {
  char peer[16];
  std::snprintf(peer, sizeof peer, "0500007F:%04X", port);
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    count += remote == peer && state == "02";
  }
  return count;
}

// A connect's bound (30 s, here 8) covers the name lookup it waited for, and
// a re-send's connect has one of its own; the line of one that ran out names
// the seconds it waited, not those of a lookup that came after it.
TEST(ConnectBound, HoldsEveryConnectAndIsWhatItsLineNames) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make mount and network namespaces";
  }
  constexpr auto bound = 8s;
  struct Case {
    const char* name;
    const char* resolverOptions;
    std::vector<std::string> replies;
    int delaySeconds;
    // A request first, on whose kept connection the next is lost after the
    // user timeout (15 s) once the path goes silent.
    bool keptFirst;
    // The lookup before the connect counts against its bound.
    bool lookupCounts;
  };
  const Case cases[] = {
      {"a kept connection lost, a re-send whose connect gets no answer, and "
       "the name asked afresh of a silent name server",
       "timeout:3 attempts:1",
       {"127.0.0.5", "silent"},
       0,
       true,
       false},
      {"a name answered late, then a connect that gets no answer",
       "timeout:6 attempts:1",
       {"127.0.0.5"},
       4,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServerOptions dns{.dnsReplies = c.replies,
                            .dnsDelaySeconds = c.delaySeconds};
    auto printed = withNameServer(c.resolverOptions, dns, [&] {
      test::LoopbackServer server(test::ServerOptions{
          .script = R"({"*": {"body": "ok"}})", .address = "127.0.0.5"});
      const int port = server.port();
      auto options = test::testClientOptions();
      options.connectTimeout = bound;
      HttpClient client(options);
      const std::string url =
          "http://api.bound.test:" + std::to_string(port) + "/x";
      if (c.keptFirst && client.get(url).error) {
        std::printf("the first request failed\n");
        return;
      }
      // From now on nothing reaches the server: neither the kept
      // connection's packets nor a new connection's SYN.
      std::string rule =
          "nft add table ip cut && nft add chain ip cut in "
          "'{ type filter hook input priority 0; }' && nft "
          "add rule ip cut in ip daddr 127.0.0.5 tcp dport " +
          std::to_string(port) + " drop";
      if (std::system(rule.c_str()) != 0) {
        std::printf("cannot add the rule\n");
        return;
      }
      using Clock = std::chrono::steady_clock;
      const auto began = Clock::now();
      std::optional<Clock::time_point> firstSyn, lastSyn;
      std::atomic<bool> done{false};
      std::thread watch([&] {
        while (!done) {
          if (connectsUnderWay(port) > 0) {
            if (!firstSyn) firstSyn = Clock::now();
            lastSyn = Clock::now();
          }
          std::this_thread::sleep_for(20ms);
        }
      });
      auto result = client.get(url);
      done = true;
      watch.join();
      auto ms = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      std::printf("%s\n%d %lld %lld\n",
                  result.error ? result.error->text.c_str() : "no error", port,
                  firstSyn ? ms(*firstSyn - began) : -1,
                  firstSyn ? ms(*lastSyn - *firstSyn) : -1);
    });
    auto lines = test::splitLines(printed);
    ASSERT_EQ(lines.size(), 2u) << printed;
    int port = 0;
    long long synAt = -1, synFor = -1;
    std::istringstream(lines[1]) >> port >> synAt >> synFor;
    ASSERT_GE(synAt, 0) << "no connect was seen";
    const std::string start = "connect to 127.0.0.5 port " +
                              std::to_string(port) + " timed out after ";
    auto at = lines[0].find(start);
    ASSERT_NE(at, std::string::npos) << lines[0];
    long long named = std::stoll(lines[0].substr(at + start.size())) * 1000;
    // What the connect waited: from its SYN until it gave up, and the lookup
    // before it where that counts.
    long long waited = synFor + (c.lookupCounts ? synAt : 0);
    // The line's seconds are whole, rounded; a busy machine may be late to
    // end a connect, though not by the seconds of a lookup.
    EXPECT_LE(std::abs(named - waited), 1000) << lines[0];
    EXPECT_LE(waited, std::chrono::milliseconds(bound).count() + 2000);
  }
}

}  // namespace
}  // namespace ddns::platform
