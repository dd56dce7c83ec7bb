// What happens to a kept connection: a request it lost before any reply byte
// goes out once more on a new connection, and only then; one whose path went
// silent or whose local address left the machine costs seconds at most.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/linux/http/kept_connections.h"
#include "support/environment.h"
#include "support/in_namespace.h"
#include "support/loopback_server.h"
#include "support/program.h"
#include "support/whole_program.h"

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;
using test::InNamespace;
using test::LoopbackServer;
using test::ServerOptions;

ServerOptions scripted(std::string script, bool tls) {
  ServerOptions options;
  options.script = std::move(script);
  options.tls = tls;
  return options;
}

// Replies for `rounds` requests on one client: the first is answered; each
// later one arrives on the kept connection, which `drop`s it, and then on a
// new connection, which answers. `last` answers the very last request.
std::string droppingEveryKeptConnection(int rounds, const std::string& drop,
                                        const std::string& last) {
  std::string replies = R"({"body": "ok 1"})";
  for (int i = 2; i <= rounds; ++i) {
    replies += R"(, {"drop": ")" + drop + R"("}, )";
    replies +=
        i == rounds ? last : R"({"body": "ok )" + std::to_string(i) + R"("})";
  }
  return R"({"*": [)" + replies + "]}";
}

// libcurl re-sends such a request by itself five times in a handle's life,
// then reports the sixth: seven rounds in a row reach past that.
TEST(KeptConnection, SendsARequestItLostOnceMoreOnANewConnection) {
  struct Case {
    const char* name;
    const char* drop;
    bool tls;
  } cases[] = {
      {"closed, plain", "close", false},
      {"reset, plain", "reset", false},
      {"closed, TLS", "close", true},
      {"reset, TLS", "reset", true},
  };
  constexpr int rounds = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(scripted(
        droppingEveryKeptConnection(rounds, c.drop, R"({"body": "last"})"),
        c.tls));
    HttpClient client(test::testClientOptions());
    for (int i = 1; i <= rounds; ++i) {
      auto result = client.get(server.url("/r"));
      ASSERT_FALSE(result.error) << "round " << i << ": " << result.error->text;
      EXPECT_EQ(result.reply.body,
                i == rounds ? "last" : "ok " + std::to_string(i));
    }
    // Each lost request went out exactly once more, each time on a new
    // connection.
    EXPECT_EQ(server.requests().size(), 2u * rounds - 1);
    EXPECT_EQ(server.connections(), rounds);
  }
}

// Neither the client nor libcurl, which by itself sends again a request whose
// reused connection brought no whole header line.
TEST(KeptConnection, NeverSendsARequestAgainThatGotAReplyByteOrANewConnection) {
  struct Case {
    const char* name;
    const char* script;
    bool tls;
    int requests;  // the client's, the failing one last
    std::size_t received;
  } cases[] = {
      {"headers and part of the body on a kept connection",
       R"({"*": [{"body": "ok"}, {"body": "0123456789", "cut_after": 3}]})",
       false, 2, 2},
      {"part of the reply, then a reset, on a kept connection",
       R"({"*": [{"body": "ok"},
                 {"body": "0123456789", "cut_after": 3, "reset": true}]})",
       false, 2, 2},
      {"headers alone on a kept connection",
       R"({"*": [{"body": "ok"}, {"body": "0123456789", "cut_after": 0}]})",
       false, 2, 2},
      {"a status line cut short, then a reset, on a kept connection",
       R"({"*": [{"body": "ok"}, {"drop": "reset", "sent_before_drop": "HTTP/1.1 200"}]})",
       false, 2, 2},
      {"a status line cut short, then a close, on a kept connection",
       R"({"*": [{"body": "ok"}, {"drop": "close", "sent_before_drop": "HTTP/1.1 200"}]})",
       false, 2, 2},
      {"one byte, then a reset, on a kept connection",
       R"({"*": [{"body": "ok"}, {"drop": "reset", "sent_before_drop": "H"}]})",
       false, 2, 2},
      {"one byte, then a close, on a kept TLS connection",
       R"({"*": [{"body": "ok"}, {"drop": "close", "sent_before_drop": "H"}]})",
       true, 2, 2},
      {"nothing on a new connection", R"({"*": {"drop": "close"}})", false, 1,
       1},
      {"a reset on a new connection", R"({"*": {"drop": "reset"}})", false, 1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(scripted(c.script, c.tls));
    HttpClient client(test::testClientOptions());
    for (int i = 1; i < c.requests; ++i) {
      ASSERT_FALSE(client.get(server.url("/r")).error);
    }
    auto result = client.get(server.url("/r"));
    EXPECT_EQ(server.requests().size(), c.received);
    ASSERT_TRUE(result.error);
    // The line names what the connection met, not that a re-send was
    // stopped.
    EXPECT_EQ(result.error->text.find("pre-request"), std::string::npos)
        << result.error->text;
  }
}

// Over HTTP/2 the reply's frames are bytes like any other: a stream reset with
// REFUSED_STREAM, or one above a GOAWAY's last stream id, is what says the
// server did not act on the request; so does a reset that asks for HTTP/1.1,
// after which libcurl asks again over it.
TEST(KeptConnection, SendsAnHTTP2RequestAgainOnlyWhenTheServerRefusedIt) {
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-h2 is not installed";
  }
  struct Case {
    const char* name;
    const char* lost;
    bool sentAgain;
  } cases[] = {
      {"reset with INTERNAL_ERROR", R"({"h2_reset": "INTERNAL_ERROR"})", false},
      {"reset with CANCEL", R"({"h2_reset": "CANCEL"})", false},
      {"reset with REFUSED_STREAM", R"({"h2_reset": "REFUSED_STREAM"})", true},
      {"a GOAWAY below its stream", R"({"h2_goaway": "below"})", true},
      {"a GOAWAY at its stream", R"({"h2_goaway": "at"})", false},
      {"reset asking for HTTP/1.1", R"({"h2_reset": "HTTP_1_1_REQUIRED"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = scripted(std::string(R"({"*": [{"body": "ok"}, )") + c.lost +
                                R"(, {"body": "again"}]})",
                            true);
    options.h2 = true;
    LoopbackServer server(options);
    HttpClient client(test::testClientOptions());
    auto first = client.get(server.url("/r"));
    ASSERT_FALSE(first.error) << first.error->text;
    auto result = client.get(server.url("/r"));
    if (c.sentAgain) {
      EXPECT_FALSE(result.error) << result.error->text;
      EXPECT_EQ(result.reply.body, "again");
      EXPECT_EQ(server.requests().size(), 3u);
      EXPECT_EQ(server.connections(), 2);
    } else {
      EXPECT_TRUE(result.error);
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

// On a connection of its own the first stream can be refused too (a server
// at its limit of streams, or on its way down): that goes again, and a reset
// with any other code does not.
TEST(KeptConnection, SendsAnHTTP2RequestRefusedOnANewConnectionAgain) {
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-h2 is not installed";
  }
  for (const char* code : {"REFUSED_STREAM", "INTERNAL_ERROR"}) {
    SCOPED_TRACE(code);
    bool refused = std::string(code) == "REFUSED_STREAM";
    auto options = scripted(std::string(R"({"*": [{"h2_reset": ")") + code +
                                R"("}, {"body": "again"}]})",
                            true);
    options.h2 = true;
    LoopbackServer server(options);
    HttpClient client(test::testClientOptions());
    auto result = client.get(server.url("/r"));
    EXPECT_EQ(result.error.has_value(), !refused);
    EXPECT_EQ(server.requests().size(), refused ? 2u : 1u);
  }
}

TEST(KeptConnection, KeepsTheRequestsDeadlineWhenItSendsAgain) {
  constexpr int rounds = 8;
  LoopbackServer server(
      scripted(droppingEveryKeptConnection(
                   rounds, "close", R"({"stall_before": 60, "body": "late"})"),
               false));
  auto options = test::testClientOptions();
  options.requestTimeout = std::chrono::seconds(2);
  HttpClient client(options);
  for (int i = 1; i < rounds; ++i) {
    ASSERT_FALSE(client.get(server.url("/r")).error) << "round " << i;
  }
  auto start = Clock::now();
  auto result = client.get(server.url("/r"));
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->text.find("timed out"), std::string::npos)
      << result.error->text;
  // The deadline is 2 s; a re-send that ignored it would wait out the
  // server's 60 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// A client namespace with 192.0.2.2 on a link to a server namespace with
// 192.0.2.1, where the server listens.
class TwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::whyNoNamespace(); !why.empty()) GTEST_SKIP() << why;
    client_.emplace(std::vector<std::string>{});
    std::string clientName = client_->launcher().back();
    server_.emplace(std::vector<std::string>{
        "link add v0 type veth peer name v1 netns " + clientName,
        "addr add 192.0.2.1/24 dev v0", "link set v0 up"});
    client_->change("addr add 192.0.2.2/24 dev v1");
    client_->change("link set v1 up");
  }

  ServerOptions options() const {
    ServerOptions options;
    options.script = R"({"*": {"body": "ok"}})";
    options.address = "192.0.2.1";
    options.launcher = server_->launcher();
    return options;
  }

  // The error line of a request that its kept connection lost (the server
  // resets it) after `breakConnects` ran, so that the re-send's connect
  // fails; the server's port goes to `port`.
  std::string lineWhenTheResendCannotConnect(
      const std::function<void()>& breakConnects, int& port) {
    std::string gate =
        ::testing::TempDir() + "ddns-kept-gate-" + std::to_string(::getpid());
    std::remove(gate.c_str());
    ServerOptions serverOptions = options();
    serverOptions.script = R"({"*": [{"body": "ok"},
                                     {"wait_for_file": ")" +
                           gate + R"(", "drop": "reset"}]})";
    LoopbackServer server(serverOptions);
    port = server.port();
    InNamespace in(*client_);
    EXPECT_TRUE(in.entered());
    auto clientOptions = test::testClientOptions();
    clientOptions.connectTimeout = std::chrono::seconds(2);
    HttpClient client(clientOptions);
    EXPECT_FALSE(client.get(server.url("/r")).error);
    std::thread breaker([&] {
      // Once the kept connection took the request, before its reset.
      for (int i = 0; i < 1200 && server.requests().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      breakConnects();
      std::ofstream{gate};
    });
    auto result = client.get(server.url("/r"));
    breaker.join();
    std::remove(gate.c_str());
    EXPECT_EQ(server.requests().size(), 2u);
    return result.error ? result.error->text : "no error";
  }

  std::optional<test::Namespace> client_;
  std::optional<test::Namespace> server_;
};

// The server closed the idle connection, and its FIN was lost: the client
// writes the request into a connection the server no longer has, and gets a
// reset without a byte of reply. That request goes out once more.
TEST_F(TwoMachines, SendsARequestAgainThatAConnectionClosedWhileIdleLost) {
  std::string exec = "ip netns exec " + server_->launcher().back() + " ";
  ASSERT_EQ(std::system((exec + "nft add table inet t").c_str()), 0);
  ASSERT_EQ(std::system((exec + "nft 'add chain inet t out { type filter "
                                "hook output priority 0; }'")
                            .c_str()),
            0);
  ASSERT_EQ(std::system((exec + "nft 'add rule inet t out tcp flags & fin "
                                "== fin drop'")
                            .c_str()),
            0);
  auto serverOptions = options();
  serverOptions.idleTimeoutSeconds = 1;
  LoopbackServer server(serverOptions);
  InNamespace in(*client_);
  ASSERT_TRUE(in.entered());
  HttpClient client(test::testClientOptions());
  ASSERT_FALSE(client.get(server.url("/a")).error);
  // Until the server has closed its end (a minute at most).
  std::string closed =
      exec + "ss -Htn state fin-wait-1 | grep -q . && exit 0 || exit 1";
  int waited = 0;
  while (std::system(closed.c_str()) != 0 && ++waited < 600) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto result = client.get(server.url("/b"));
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.reply.body, "ok");
  EXPECT_EQ(server.connections(), 2);
}

// libcurl's error buffer keeps the first error of a transfer: the reset,
// here, where what ended the request is the connect of the re-send.
TEST_F(TwoMachines, NamesAConnectTimeoutWithTheAddressTried) {
  std::string nft = "ip netns exec " + server_->launcher().back() + " nft ";
  int port = 0;
  std::string line = lineWhenTheResendCannotConnect(
      [&] {
        // New connections' SYNs vanish; the kept one's packets pass.
        ASSERT_EQ(std::system((nft + "add table inet t").c_str()), 0);
        ASSERT_EQ(std::system((nft + "'add chain inet t in { type filter hook "
                                     "input priority 0; }'")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system((nft + "'add rule inet t in tcp flags & "
                                     "(syn | ack) == syn drop'")
                                  .c_str()),
                  0);
      },
      port);
  EXPECT_NE(line.find("connect to 192.0.2.1 port " + std::to_string(port) +
                      " timed out after "),
            std::string::npos)
      << line;
}

TEST_F(TwoMachines, NamesAnUnreachableNetwork) {
  int port = 0;
  std::string line = lineWhenTheResendCannotConnect(
      [&] { client_->change("route del 192.0.2.0/24 dev v1"); }, port);
  EXPECT_NE(line.find("Failed to connect to 192.0.2.1 port " +
                      std::to_string(port) + ": network unreachable"),
            std::string::npos)
      << line;
}

TEST_F(TwoMachines, DropsAKeptConnectionWhoseLocalAddressIsGone) {
  LoopbackServer server(options());
  InNamespace in(*client_);
  ASSERT_TRUE(in.entered());
  HttpClient client(test::testClientOptions());
  ASSERT_FALSE(client.get(server.url("/a")).error);
  // The machine's address moves, as a new DHCP lease moves it.
  client_->change("addr del 192.0.2.2/24 dev v1");
  client_->change("addr add 192.0.2.3/24 dev v1");
  auto start = Clock::now();
  auto result = client.get(server.url("/b"));
  ASSERT_FALSE(result.error) << result.error->text;
  // The kept connection, whose packets can no longer leave, was never tried:
  // a request written into it would have waited for the user timeout (15 s)
  // before its re-send.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A link-local address on an interface of the namespace the calling thread
// is in, ready for bind or connect.
sockaddr_in6 linkLocal(const char* address, const char* interface) {
  sockaddr_in6 where{};
  where.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, address, &where.sin6_addr);
  where.sin6_scope_id = ::if_nametoindex(interface);
  return where;
}

// True when a kept socket was shut down (it reads an end) rather than left
// to idle (it has nothing to read yet).
bool shutDown(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The HTTP client takes no zone in a URL, so the connection is made here, on
// a socket the client's own record keeps, as libcurl's would be.
TEST_F(TwoMachines, DropsAKeptLinkLocalConnectionWhoseInterfaceIsGone) {
  server_->change("addr add fe80::1/64 dev v0 nodad");
  client_->change("addr add fe80::2/64 dev v1 nodad");
  int listener = -1;
  sockaddr_in6 server{};
  {
    InNamespace in(*server_);
    ASSERT_TRUE(in.entered());
    server = linkLocal("fe80::1", "v0");
    listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof server;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), length),
              0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length),
        0);
  }
  InNamespace in(*client_);
  ASSERT_TRUE(in.entered());
  KeptConnections kept;
  int fd = kept.openSocket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 source = linkLocal("fe80::2", "v1");
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
  sockaddr_in6 peer = linkLocal("fe80::1", "v1");
  peer.sin6_port = server.sin6_port;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  // A connection over loopback, looked at after the link-local one, is to
  // stay whatever that look left behind on the probe.
  int local = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof loopback;
  ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&loopback), length), 0);
  ASSERT_EQ(::listen(local, 1), 0);
  ASSERT_EQ(
      ::getsockname(local, reinterpret_cast<sockaddr*>(&loopback), &length), 0);
  int other = kept.openSocket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GT(other, fd);
  ASSERT_EQ(
      ::connect(other, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback),
      0);
  kept.endHop();
  kept.beginHop();
  EXPECT_FALSE(shutDown(fd)) << "dropped while its address was there";
  EXPECT_FALSE(shutDown(other)) << "loopback dropped after a link-local look";

  // The interface goes (a USB adapter pulled, a VPN's link taken down): the
  // address's scope names no interface any more.
  client_->change("link del v1");
  kept.beginHop();
  EXPECT_TRUE(shutDown(fd)) << "kept though its interface is gone";
  EXPECT_FALSE(shutDown(other)) << "loopback dropped with it";
  kept.closeSocket(fd);
  kept.closeSocket(other);
  ::close(local);
  ::close(listener);
}

TEST_F(TwoMachines, FindsAKeptConnectionWhosePathWentSilentInSeconds) {
  // A table with a conntrack rule, which never matches, makes the server's
  // side follow flows from the first packet on.
  std::string nft = "ip netns exec " + server_->launcher().back() + " nft ";
  ASSERT_EQ(std::system((nft + "add table inet t").c_str()), 0);
  ASSERT_EQ(std::system((nft + "'add chain inet t in { type filter hook input "
                               "priority 0; }'")
                            .c_str()),
            0);
  ASSERT_EQ(std::system((nft + "add rule inet t in ct mark 7 drop").c_str()),
            0);
  LoopbackServer server(options());
  InNamespace in(*client_);
  ASSERT_TRUE(in.entered());
  auto clientOptions = test::testClientOptions();
  clientOptions.requestTimeout = std::chrono::seconds(90);
  HttpClient client(clientOptions);
  ASSERT_FALSE(client.get(server.url("/a")).error);
  // From now on the kept connection's packets vanish, as behind a NAT that
  // forgot the flow, while new connections pass.
  ASSERT_EQ(
      std::system(
          (nft + "add rule inet t in ct state new ct mark set 1").c_str()),
      0);
  ASSERT_EQ(std::system((nft + "add rule inet t in ct mark 0 drop").c_str()),
            0);
  auto start = Clock::now();
  auto result = client.get(server.url("/b"));
  ASSERT_FALSE(result.error) << result.error->text;
  // The user timeout (15 s) and one re-send, where waiting for the silent
  // connection would take the request's 90 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(45));
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace ddns::platform
