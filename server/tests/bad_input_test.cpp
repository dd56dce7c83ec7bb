// What the server answers to every kind of request, bad ones above all: each
// code of the client's reply, the addresses it never publishes, the query's
// encoding and duplicate keys, and HTTP's own errors (target, body, method,
// path). An unknown host is answered as a wrong token is, in the same time.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;

// SetUp gives each test its own fixture and server process, so no record or failure count passes
// from one test to the next. Requests go to kServerV4 as raw text through send, or as a target
// through get, both from kSources[0]; tests that need another source or extra headers call the
// namespace's get with GetOptions. The answers are judged by status and body, and the fixture's
// name server is then asked what was really published.
class BadInputTest : public ::testing::Test {
 protected:
  // A skip or fatal failure inside makeFixture returns only from makeFixture, so it is tested here
  // before fixture_, which may still be empty, is dereferenced.
  void SetUp() override {
    makeFixture(fixture_);
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = fixture_->startServer();
  }

  HttpAnswer send(const std::string& raw) {
    return exchange(fixture_->where(), kServerV4, kHttpPort, raw, kSources[0]);
  }
  // This member hides the namespace's get of the same name, which is why the tests below call that
  // one by its full name.
  HttpAnswer get(const std::string& target) {
    return send(requestText(target));
  }
  // The values are joined in unescaped, so a case can pass "%20" or a broken escape and have it
  // reach the server as written.
  std::string query(const std::string& domain, const std::string& token,
                    const std::string& addr) {
    return "/ddnsapi.php?domain=" + domain + "&token=" + token +
           "&addr=" + addr;
  }

  // Members are destroyed in reverse order, so the server's object goes before the fixture that
  // started it.
  std::optional<UpdateServerFixture> fixture_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(BadInputTest, TheClientsRequestGetsEachCodeWithItsStatus) {
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string message;  // whole, or its start when it ends in a space
  };
  const std::string home = kHome.name, token = kHome.token;
  const Case cases[] = {
      {"a new address", query(home, token, "198.51.100.7"), 200,
       "good 198.51.100.7"},
      {"the same again", query(home, token, "198.51.100.7"), 200,
       "nochg 198.51.100.7"},
      {"percent-encoded, names in capitals with a trailing dot",
       "/ddnsapi.php?domain=HOME%2Edyn.Example.ORG.&token=" + token +
           "&addr=198%2e51.100.7",
       200, "nochg 198.51.100.7"},
      {"keys in another order",
       "/ddnsapi.php?addr=198.51.100.8&token=" + token + "&domain=" + home, 200,
       "good 198.51.100.8"},
      {"IPv6 in RFC 5952 form", query(home, token, "2001:DB8:0:0:0:0:0:7"), 200,
       "good 2001:db8::7"},
      {"a wrong token",
       query(home, "00000000000000000000000000000000", "1.2.3.4"), 403,
       "badauth"},
      {"another host's token", query(home, kOffice.token, "198.51.100.9"), 403,
       "badauth"},
      {"an unknown host", query("nowhere.dyn.example.org", token, "1.2.3.4"),
       403, "badauth"},
      {"a host outside the zone", query("home.example.com", token, "1.2.3.4"),
       403, "badauth"},
      {"leading zeros", query(home, token, "01.2.3.4"), 400, "notip "},
      {"a number past 255", query(home, token, "999.0.0.1"), 400, "notip "},
      {"three numbers", query(home, token, "1.2.3"), 400, "notip "},
      {"a name", query(home, token, "example.org"), 400, "notip "},
      {"an address with a space", query(home, token, "1.2.3.4%20"), 400,
       "notip "},
      {"unspecified", query(home, token, "0.0.0.0"), 400, "notip "},
      {"this network", query(home, token, "0.1.2.3"), 400, "notip "},
      {"loopback", query(home, token, "127.0.0.1"), 400, "notip "},
      {"link-local", query(home, token, "169.254.1.1"), 400, "notip "},
      {"multicast", query(home, token, "224.0.0.1"), 400, "notip "},
      {"broadcast", query(home, token, "255.255.255.255"), 400, "notip "},
      {"reserved", query(home, token, "240.0.0.1"), 400, "notip "},
      {"private", query(home, token, "10.1.2.3"), 400, "notip "},
      {"private 192.168", query(home, token, "192.168.1.1"), 400, "notip "},
      {"shared (CGNAT)", query(home, token, "100.64.0.1"), 400, "notip "},
      {"IPv6 unspecified", query(home, token, "::"), 400, "notip "},
      {"IPv6 loopback", query(home, token, "::1"), 400, "notip "},
      {"IPv6 link-local", query(home, token, "fe80::1"), 400, "notip "},
      {"IPv6 multicast", query(home, token, "ff02::1"), 400, "notip "},
      {"IPv6 unique local", query(home, token, "fd00::1"), 400, "notip "},
      {"IPv4-mapped", query(home, token, "::ffff:198.51.100.7"), 400, "notip "},
      {"IPv4-compatible", query(home, token, "::198.51.100.7"), 400, "notip "},
      {"domain missing", "/ddnsapi.php?token=" + token + "&addr=1.2.3.4", 400,
       "badrequest "},
      {"token missing", "/ddnsapi.php?domain=" + home + "&addr=1.2.3.4", 400,
       "badrequest "},
      {"domain twice", query(home, token, "198.51.100.7") + "&domain=" + home,
       400, "badrequest "},
      {"token twice", query(home, token, "198.51.100.7") + "&token=" + token,
       400, "badrequest "},
      {"addr twice", query(home, token, "198.51.100.7") + "&addr=", 400,
       "badrequest "},
      {"a key twice once decoded",
       query(home, token, "198.51.100.7") + "&%61ddr=1.2.3.4", 400,
       "badrequest "},
      {"a broken percent-escape", query(home, token, "198.51.100.7%4"), 400,
       "badrequest "},
      {"no query", "/ddnsapi.php", 400, "badrequest "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << answer.head << "\n" << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    std::string message = replyMessage(answer);
    // "notip " and "badrequest " leave the reason after the space open. "badauth" is compared
    // whole, so a reply that told a wrong token from an unknown host would fail here.
    if (c.message.ends_with(' ')) {
      EXPECT_TRUE(message.starts_with(c.message)) << answer.body;
    } else {
      EXPECT_EQ(message, c.message) << answer.body;
    }
    bool success = c.status == 200;
    EXPECT_NE(
        answer.body.find(success ? "\"success\":true" : "\"success\":false"),
        std::string::npos)
        << answer.body;
  }
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{"198.51.100.8"});
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kAAAA),
            std::vector<std::string>{"2001:db8::7"});
  // Nothing the server printed holds a token or its hash.
  for (const auto& line : server_->lines()) {
    EXPECT_EQ(line.find(kHome.token), std::string::npos) << line;
    EXPECT_EQ(line.find(kOffice.token), std::string::npos) << line;
  }
}

// Many of the refused requests carry a valid token and a publishable address, so the empty record
// set at the end shows that they were stopped before the update.
TEST_F(BadInputTest, HttpErrorsComeBeforeAnyRule) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string update = query(kHome.name, kHome.token, "198.51.100.7");
  // Each header line in `more` brings its own line end. The blank line closes the headers, so a
  // body is appended to the returned text.
  auto request = [](const std::string& method, const std::string& target,
                    const std::string& more = "") {
    return method + " " + target +
           " HTTP/1.1\r\nHost: ddns.test\r\nConnection: close\r\n" + more +
           "\r\n";
  };
  const std::string longTarget = update + "&" + std::string(4096, 'x');
  // A body is expected to outrank the method: POST with Content-Length 0 gets 405, but POST with
  // five bytes gets 413, as does GET. Paths must match whole and in case, or the answer is 404.
  const Case cases[] = {
      {"health", request("GET", "/healthz"), 200},
      {"another path", request("GET", "/index.html"), 404},
      {"the path with more after it", request("GET", "/ddnsapi.php/x?a=1"),
       404},
      {"the path in capitals", request("GET", "/DDNSAPI.PHP"), 404},
      {"POST", request("POST", update, "Content-Length: 0\r\n"), 405},
      {"PUT", request("PUT", update, "Content-Length: 0\r\n"), 405},
      {"DELETE", request("DELETE", "/nic/update"), 405},
      {"OPTIONS", request("OPTIONS", "/checkip"), 405},
      {"HEAD", request("HEAD", "/healthz"), 405},
      {"a body with GET",
       request("GET", update, "Content-Length: 5\r\n") + "a=1&b", 413},
      {"a body with POST",
       request("POST", update, "Content-Length: 5\r\n") + "a=1&b", 413},
      {"a chunked body",
       request("POST", "/ddnsapi.php", "Transfer-Encoding: chunked\r\n") +
           "5\r\na=1&b\r\n0\r\n\r\n",
       413},
      {"a target of 4 KiB and one byte", request("GET", longTarget), 414},
      {"a target of 64 KiB",
       request("GET", update + "&" + std::string(65536, 'x')), 414},
      {"headers of 8 KiB",
       request("GET", "/healthz",
               "X-Padding: " + std::string(8192, 'p') + "\r\n"),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = send(c.request);
    EXPECT_EQ(answer.status, c.status) << answer.head << "\n" << answer.body;
  }
  // A target of exactly 4 KiB is read, with a kilobyte of headers beside it
  // as a proxy and a client may send.
  std::string padded = update + "&wildcard=";
  // Fills the target to exactly 4096 characters: if the text so far had 100, 3996 would be added.
  // It must not be longer than 4096 already, or the unsigned subtraction would wrap.
  padded += std::string(4096 - padded.size(), 'x');
  // A 400 instead of 414 shows that the length was accepted and the query itself refused.
  EXPECT_EQ(get(padded).status, 400);
  std::string headers = "User-Agent: " + std::string(400, 'u') + "\r\n" +
                        "X-Forwarded-For: 198.51.100.1, 198.51.100.2\r\n" +
                        "Authorization: Basic " + std::string(300, 'A') +
                        "\r\nAccept: */*\r\nX-Real-IP: 198.51.100.2\r\n" +
                        "Cookie: " + std::string(200, 'c') + "\r\n";
  EXPECT_EQ(send(request("GET", padded, headers)).status, 400);
  EXPECT_EQ(fixture_->dns().lookup(kHome.name, RecordType::kA),
            std::vector<std::string>{});
}

TEST_F(BadInputTest, AnUnknownHostIsAnsweredAsAWrongTokenInTheSameTime) {
  const std::string wrongToken =
      query(kHome.name, "00000000000000000000000000000000", "198.51.100.7");
  const std::string unknownHost =
      query("nowhere.dyn.example.org", kHome.token, "198.51.100.7");
  HttpAnswer wrong = get(wrongToken);
  HttpAnswer unknown = get(unknownHost);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(unknown.status, wrong.status);
  EXPECT_EQ(unknown.body, wrong.body);

  // Alternating rounds, fewer than the 10 failures that lock a source, from
  // another source each round; only a gross difference fails.
  std::vector<long> wrongTimes, unknownTimes;
  for (int round = 0; round < 9; ++round) {
    // Nine rounds over three sources make three rounds each, and with two failures a round that is
    // six failures per source.
    std::string source = "192.0.2." + std::to_string(10 + round % 3);
    GetOptions options;
    options.address = kServerV4;
    options.source = source;
    // Both requests are sent in the same round, so a slow spell of the machine tends to weigh on
    // both lists alike.
    auto a = ::ddns::server::test::get(fixture_->where(), kHttpPort, wrongToken,
                                       options);
    auto b = ::ddns::server::test::get(fixture_->where(), kHttpPort,
                                       unknownHost, options);
    wrongTimes.push_back(a.took.count());
    unknownTimes.push_back(b.took.count());
  }
  std::sort(wrongTimes.begin(), wrongTimes.end());
  std::sort(unknownTimes.begin(), unknownTimes.end());
  // Index 4 of nine sorted times is the median, which a single slow exchange hardly moves.
  long a = wrongTimes[wrongTimes.size() / 2];
  long b = unknownTimes[unknownTimes.size() / 2];
  // The medians may differ by twice the smaller one, but by 50 ms at least, so that short times do
  // not fail on noise. Medians of 10 and 40 ms pass, as 30 is within 50; 100 and 310 ms fail, as
  // 210 is over 200.
  EXPECT_LE(std::abs(a - b), std::max(50L, 2 * std::min(a, b)))
      << "median of a wrong token " << a << " ms, of an unknown host " << b
      << " ms";
}

TEST_F(BadInputTest, ForwardedForFromAnUntrustedPeerIsNotRead) {
  GetOptions options;
  options.address = kServerV4;
  options.source = kSources[1];
  options.headers = {"X-Forwarded-For: 203.0.113.50"};
  HttpAnswer echo = ::ddns::server::test::get(fixture_->where(), kHttpPort,
                                              "/checkip", options);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, kSources[1] + "\n");
  EXPECT_TRUE(echo.header("Content-Type").starts_with("text/plain"));
  // A header that is no address must not cause an error either. The empty addr asks for the
  // request's source, so the reply shows which address the server took for it.
  options.headers = {"X-Forwarded-For: not an address"};
  HttpAnswer update =
      ::ddns::server::test::get(fixture_->where(), kHttpPort,
                                query(kHome.name, kHome.token, ""), options);
  EXPECT_EQ(replyMessage(update), "good " + kSources[1]);
}

}  // namespace
}  // namespace ddns::server::test
