// The WinHTTP client's kept connections: a request lost on one before any
// reply byte goes out once more, and only then, judged from WinHTTP's own
// notifications of what it received rather than from parsed lines.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/http_client.h"
#include "support/environment.h"
#include "support/loopback_server.h"

namespace ddns::platform {
namespace {

using test::LoopbackServer;
using test::ServerOptions;

bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ServerOptions scripted(std::string script, bool tls) {
  ServerOptions options;
  options.script = std::move(script);
  options.tls = tls;
  return options;
}

// The first request is answered and its connection kept; the second arrives
// on that connection, which `failure` ends; a third request, if any, is
// answered.
std::string failingTheKeptConnection(const std::string& failure) {
  return R"({"*": [{"body": "ok"}, )" + failure + R"(, {"body": "again"}]})";
}

TEST(WinHttpKeptConnection, SendsOnceMoreOnlyWhenNoReplyByteArrived) {
  struct Case {
    const char* name;
    std::string failure;
    bool resent;
    bool shownUnderWine = true;
  } cases[] = {
      {"closed before any reply", R"({"drop": "close"})", true},
      {"reset before any reply", R"({"drop": "reset"})", true},
      // wine's WinHTTP counts the bytes of the lines it read, and of a line
      // cut short all but the last: a lone byte is not counted.
      {"one byte, then a reset",
       R"({"drop": "reset", "sent_before_drop": "H"})", false, false},
      {"part of the status line, then a reset",
       R"({"drop": "reset", "sent_before_drop": "HTTP/1.1 2"})", false},
      {"the status line without its end, then a reset",
       R"({"drop": "reset", "sent_before_drop": "HTTP/1.1 200"})", false},
      {"part of the status line, then a close",
       R"({"drop": "close", "sent_before_drop": "HTTP/1.1 2"})", false},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", TLS" : ", plain"));
      if (!c.shownUnderWine && !tls && underWine()) continue;
      LoopbackServer server(scripted(failingTheKeptConnection(c.failure), tls));
      HttpClient client(test::testClientOptions());
      auto first = client.get(server.url("/r"));
      ASSERT_FALSE(first.error) << first.error->text;
      auto second = client.get(server.url("/r"));
      if (c.resent) {
        EXPECT_FALSE(second.error) << second.error->text;
        EXPECT_EQ(second.reply.body, "again");
        EXPECT_EQ(server.requests().size(), 3u);
        EXPECT_EQ(server.connections(), 2);
      } else {
        EXPECT_TRUE(second.error);
        EXPECT_EQ(server.requests().size(), 2u);
      }
    }
  }
}

// A server that closes a kept connection while it idles: the next request
// still gets its reply, from the server once, on a new connection.
TEST(WinHttpKeptConnection,
     SendsOnANewConnectionWhenTheServerClosedTheKeptOne) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerOptions options = scripted(R"({"*": {"body": "ok"}})", tls);
    options.idleTimeoutSeconds = 1;
    LoopbackServer server(options);
    HttpClient client(test::testClientOptions());
    ASSERT_FALSE(client.get(server.url("/r")).error);
    Sleep(2500);
    auto later = client.get(server.url("/r"));
    ASSERT_FALSE(later.error) << later.error->text;
    EXPECT_EQ(later.reply.body, "ok");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 2);
  }
}

}  // namespace
}  // namespace ddns::platform
