#include "platform/linux/name_lookup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

}  // namespace
}  // namespace ddns::platform
