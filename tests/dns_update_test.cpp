/*
 * Checks the update request from its parts to a whole call: how the URL is put together, how the
 * token is masked in the forms a server may send back, and how a reply becomes one printed line.
 * The fixture then runs updateDNS against loopback servers, or against targets that cannot be
 * reached, and captures standard output. Two properties run through those tests: an update prints
 * exactly one line, and the token is not in it.
 */
#include "dns_update.h"

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/loopback_server.h"
#include "support/program.h"

namespace ddns {
namespace {

using test::captureStdout;
using test::LoopbackServer;
using test::ServerOptions;

constexpr const char* token = "0123456789abcdef0123456789abcdef";

// Joining is literal: nothing is escaped and the parameters start with ? whatever the base URL
// holds, so a base ending in ?x=1 gets a second one. An empty address leaves addr= at the end, the
// form runPass sends after a failed IPv4 lookup.
TEST(BuildUpdateURL, InsertsEachValueUnchanged) {
  struct Case {
    const char* name;
    const char* apiURL;
    const char* domain;
    const char* addr;
    const char* url;
  } cases[] = {
      {"plain", "https://api.example/ddnsapi.php", "home.example",
       "2001:db8::5",
       "https://api.example/"
       "ddnsapi.php?domain=home.example&token=T&addr=2001:db8::5"},
      {"query already there", "https://api.example/u?x=1", "d", "1.2.3.4",
       "https://api.example/u?x=1?domain=d&token=T&addr=1.2.3.4"},
      {"empty address", "http://a/p", "d", "",
       "http://a/p?domain=d&token=T&addr="},
      {"space kept", "http://a/p", " d", "1.2.3.4",
       "http://a/p?domain= d&token=T&addr=1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildUpdateURL(c.apiURL, c.domain, "T", c.addr), c.url);
  }
}

// In tototok the search must resume inside a failed partial match to find tok at offset 4. An
// empty secret has to leave the text alone, since an empty search string matches at every
// position.
TEST(MaskSecret, ReplacesEveryOccurrence) {
  EXPECT_EQ(maskSecret("a=tok&b=tok.", "tok"), "a=***&b=***.");
  EXPECT_EQ(maskSecret("tok", "tok"), "***");
  EXPECT_EQ(maskSecret("nothing here", "tok"), "nothing here");
  EXPECT_EQ(maskSecret("tototok", "tok"), "toto***");
  EXPECT_EQ(maskSecret("kept", ""), "kept");
}

// The token may come back raw, percent-encoded with either case of hex digits, with + for a space,
// or decoded, so a+b is also masked as "a b". Matching ignores word borders: toke becomes ***e.
TEST(MaskToken, MasksEveryFormAServerMayEcho) {
  struct Case {
    const char* name;
    const char* token;
    const char* text;
    const char* masked;
  } cases[] = {
      {"raw", "s3cr3t", "invalid token s3cr3t.", "invalid token ***."},
      {"percent-encoded, upper hex", "a b/c", "token=a%20b%2Fc!", "token=***!"},
      {"percent-encoded, lower hex", "a b/c", "token=a%20b%2fc!", "token=***!"},
      {"plus for space", "a b/c", "token=a+b%2Fc&", "token=***&"},
      {"as the request line sent it", "a b/c", "GET /?token=a%20b/c HTTP/1.1",
       "GET /?token=*** HTTP/1.1"},
      {"plus read as space", "a+b", "token \"a b\" unknown",
       "token \"***\" unknown"},
      {"non-ASCII bytes", "p\xc3\xa4ss", "p%C3%A4ss p%c3%a4ss pässed",
       "*** *** ***ed"},
      {"every occurrence, other text kept", "tok", "tok:tok, toke",
       "***:***, ***e"},
      {"empty token masks nothing", "", "token= left", "token= left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskToken(c.text, c.token), c.masked);
  }
}

// One token, "a b+c", comes back in three spellings inside the JSON message, and the rest of the
// message survives the masking. The success flag picks the opening words.
TEST(LineForReplyBody, MasksTheTokenInTheAPIsOwnMessage) {
  struct Case {
    const char* name;
    const char* body;
    const char* line;
  } cases[] = {
      {"failure message",
       R"({"success":false,"message":"invalid token a b+c"})",
       "DNS 更新失败: invalid token ***"},
      {"echoed query", R"({"success":true,"message":"token=a%20b%2Bc&addr="})",
       "DNS 更新成功: token=***&addr="},
      {"form-encoded", R"({"success":true,"message":"a+b%2bc"})",
       "DNS 更新成功: ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineForReplyBody(c.body, "a b+c"), c.line);
  }
}

struct UpdateDNSTest : ::testing::Test {
  std::string update(
      const std::string& apiURL, const std::string& addr = "1.2.3.4",
      platform::HttpClientOptions options = test::testClientOptions()) {
    platform::HttpClient client(std::move(options));
    // The client is made before capturing starts, so only what is printed from updateDNS onwards
    // is returned.
    return captureStdout(
        [&] { updateDNS(client, "home.example", token, addr, apiURL); });
  }
};

TEST_F(UpdateDNSTest, SendsOneGETWithTheQueryAndPrintsTheVerdict) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ServerOptions options;
    options.tls = tls;
    options.script =
        R"({"/ddnsapi.php": {"body": "{\"success\":true,\"message\":\"ok\"}"}})";
    LoopbackServer server(options);
    EXPECT_EQ(update(server.url("/ddnsapi.php"), "2001:db8::5"),
              "DNS 更新成功: ok\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              std::string("/ddnsapi.php?domain=home.example&token=") + token +
                  "&addr=2001:db8::5");
    EXPECT_EQ(requests[0].header("User-Agent"),
              "ddns-keeper/" DDNS_VERSION_TEXT);
  }
}

TEST_F(UpdateDNSTest, PrintsOneLineForEveryOutcome) {
  // The HTTP status does not decide: /ok replies 500 and still counts as success. The /cut body is
  // 25 bytes, repeated 50 times to 1250, and stops after 100. /loop redirects to itself until the
  // client gives up.
  LoopbackServer server(ServerOptions{.script = R"({
      "/ok": {"status": 500, "body": "{\"success\": true, \"message\": \"done\"}"},
      "/refused": {"body": "{\"success\": false, \"message\": \"bad token\"}"},
      "/html": {"body": "<html>busy</html>"},
      "/cut": {"body": "{\"message\": \"0123456789\"}", "repeat": 50, "cut_after": 100},
      "/loop": {"redirect": "/loop"}})"});
  struct Case {
    const char* name;
    std::string path;
    std::string line;  // the whole line, or its start when it ends in ": "
  } cases[] = {
      {"success despite status 500", "/ok", "DNS 更新成功: done\n"},
      {"the API says no", "/refused", "DNS 更新失败: bad token\n"},
      {"not JSON", "/html", "解析JSON失败: "},
      {"body cut short", "/cut", "读取响应体失败: Get \""},
      {"too many redirects", "/loop", "DNS 更新失败: Get \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = update(server.url(c.path));
    if (c.line.back() == '\n') {
      EXPECT_EQ(out, c.line);
    } else {
      EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
      EXPECT_EQ(test::splitLines(out).size(), 1u) << out;
      EXPECT_EQ(out.find(token), std::string::npos) << out;
      // Lines that go on after Get " quote the request URL, so the masked parameter must be there;
      // the JSON failure line is not held to this.
      if (c.line.ends_with("Get \"")) {
        EXPECT_NE(out.find("token=***"), std::string::npos) << out;
      }
    }
  }
}

TEST_F(UpdateDNSTest, PrintsARequestFailureWhenTheReplyEndsInsideItsHeaders) {
  for (const char* sent : {R"(HTTP/1.1 200 OK\r\n)",
                           R"(HTTP/1.1 200 OK\r\nContent-Length: 32\r\n)"}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "HTTP/1.1, ") + sent);
      LoopbackServer server(ServerOptions{
          .script =
              std::string(R"({"*": {"drop": "close", "sent_before_drop": ")") +
              sent + R"("}})",
          .tls = tls});
      const std::string apiURL = server.url("/ddnsapi.php");
      // Building the URL with *** for the token gives the exact text after masking, because the
      // values are inserted unchanged.
      EXPECT_EQ(update(apiURL),
                "DNS 更新失败: Get \"" +
                    buildUpdateURL(apiURL, "home.example", "***", "1.2.3.4") +
                    "\": " + platform::headersCutShortText + "\n");
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

TEST_F(UpdateDNSTest, NeverPrintsTheToken) {
  LoopbackServer https(ServerOptions{.tls = true});
  // success is a number here, not a boolean, so decoding fails while the token stands close by,
  // where an error that quotes its input would show it.
  LoopbackServer echoing(ServerOptions{
      .script = std::string(R"({"*": {"body": "{\"success\": 1, \"x\": \")") +
                token + R"(\"}"}})"});
  // Left at the defaults, without what testClientOptions sets up for the test server, so the
  // server's certificate is refused.
  platform::HttpClientOptions untrusting;
  struct Case {
    const char* name;
    std::string apiURL;
    platform::HttpClientOptions options;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:1/ddnsapi.php",
       test::testClientOptions()},
      {"untrusted certificate", https.url("/ddnsapi.php"), untrusting},
      {"decoding failure near the token", echoing.url("/ddnsapi.php"),
       test::testClientOptions()},
      {"token in the API URL", std::string("http://127.0.0.1:1/") + token,
       test::testClientOptions()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = update(c.apiURL, "1.2.3.4", c.options);
    // Without this check an update that printed nothing would pass the search below.
    ASSERT_EQ(test::splitLines(out).size(), 1u) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
  }
}

TEST_F(UpdateDNSTest, NeverPrintsTheTokenWhenTheNameDoesNotResolve) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make a network namespace";
  }
  // In a namespace of its own the lookup fails without leaving the machine.
  std::string out = test::runInNewNetworkNamespace([] {
    // The child builds its own client, and its standard output comes back as the return value, so
    // captureStdout is not needed. The .invalid domain is reserved and does not resolve.
    platform::HttpClient client(test::testClientOptions());
    updateDNS(client, "home.example", token, "1.2.3.4",
              "http://nothing.invalid/ddnsapi.php");
  });
  EXPECT_EQ(out.rfind("DNS 更新失败: Get \"http://nothing.invalid/", 0), 0u)
      << out;
  EXPECT_EQ(out.find(token), std::string::npos) << out;
}

}  // namespace
}  // namespace ddns
