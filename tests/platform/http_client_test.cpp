#include "platform/http_client.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/url.h"
#include "support/environment.h"
#include "support/loopback_server.h"
#ifndef _WIN32
#include "support/program.h"
#endif

namespace ddns::platform {
namespace {

using test::LoopbackServer;
using test::ServerOptions;
using test::testClientOptions;
using Stage = HttpError::Stage;

// True when this test program runs under wine rather than Windows.
bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

ServerOptions https(std::string script = "{}") {
  ServerOptions options;
  options.script = std::move(script);
  options.tls = true;
  return options;
}

ServerOptions plain(std::string script = "{}") {
  ServerOptions options;
  options.script = std::move(script);
  return options;
}

TEST(HttpClient, ReturnsStatusAndBodyWhateverTheStatus) {
  LoopbackServer server(https(R"({"/ok": {"body": "fine"},
      "/broken": {"status": 500, "body": "{\"success\": true}"}})"));
  HttpClient client(testClientOptions());
  auto ok = client.get(server.url("/ok"));
  ASSERT_FALSE(ok.error) << ok.error->text;
  EXPECT_EQ(ok.reply.status, 200);
  EXPECT_EQ(ok.reply.body, "fine");
  auto broken = client.get(server.url("/broken"));
  ASSERT_FALSE(broken.error) << broken.error->text;
  EXPECT_EQ(broken.reply.status, 500);
  EXPECT_EQ(broken.reply.body, R"({"success": true})");
}

TEST(HttpClient, SendsOwnUserAgentUnlessTheCallerSetsOne) {
  LoopbackServer server(plain(R"({"*": {"body": "x"}})"));
  HttpClient client(testClientOptions());
  client.get(server.url("/a"));
  client.get(server.url("/b"), {"User-Agent: Browser/1.0"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("User-Agent"), "ddns-keeper/" DDNS_VERSION_TEXT);
  EXPECT_EQ(requests[1].header("User-Agent"), "Browser/1.0");
  EXPECT_EQ(requests[0].method, "GET");
}

TEST(HttpClient, FollowsNineRedirectsAndFailsOnTheTenth) {
  LoopbackServer server(https());
  HttpClient client(testClientOptions());
  auto nine = client.get(server.url("/chain/9"), {"User-Agent: Kept/1"});
  ASSERT_FALSE(nine.error) << nine.error->text;
  EXPECT_EQ(nine.reply.body, "end");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("User-Agent"), "Kept/1") << request.target;
  }

  auto ten = client.get(server.url("/chain/10"));
  ASSERT_TRUE(ten.error);
  EXPECT_EQ(ten.error->stage, Stage::kRequest);
  EXPECT_NE(ten.error->text.find("redirects"), std::string::npos);
  EXPECT_EQ(ten.error->text.rfind("Get \"https://localhost:", 0), 0u)
      << ten.error->text;
}

TEST(HttpClient, FollowsEveryRedirectStatus) {
  LoopbackServer server(plain(R"({
      "/301": {"status": 301, "redirect": "/end"},
      "/302": {"status": 302, "redirect": "/end"},
      "/303": {"status": 303, "redirect": "/end"},
      "/307": {"status": 307, "redirect": "/end"},
      "/308": {"status": 308, "redirect": "/end"},
      "/300": {"status": 300, "redirect": "/end", "body": "choices"},
      "/end": {"body": "arrived"}})"));
  HttpClient client(testClientOptions());
  for (const char* path : {"/301", "/302", "/303", "/307", "/308"}) {
    auto result = client.get(server.url(path));
    ASSERT_FALSE(result.error) << path << ": " << result.error->text;
    EXPECT_EQ(result.reply.body, "arrived") << path;
  }
  auto other = client.get(server.url("/300"));
  ASSERT_FALSE(other.error);
  EXPECT_EQ(other.reply.status, 300);
  EXPECT_EQ(other.reply.body, "choices");
}

TEST(HttpClient, ResolvesEachFormOfLocationAgainstTheRequest) {
  ServerOptions v6Options = plain(R"({"*": {"body": "over IPv6"}})");
  v6Options.ipv6 = true;
  LoopbackServer v6(v6Options);
  LoopbackServer server(plain("{}"));
  std::string origin = "127.0.0.1:" + std::to_string(server.port());
  std::string v6Origin = "[::1]:" + std::to_string(v6.port());
  LoopbackServer redirecting(plain(R"({
      "/a/absolute-path": {"redirect": "/login?next=https://x.test/"},
      "/a/relative": {"redirect": "end?from=relative"},
      "/a/query": [{"redirect": "?only=query"}, {"body": "x"}],
      "/a/network-path": {"redirect": "//)" +
                                   origin + R"(/end"},
      "/a/absolute": {"redirect": "http://)" +
                                   origin + R"(/end"},
      "/a/ipv6": {"redirect": "http://)" +
                                   v6Origin + R"(/v6?x=1"}})"));
  struct Case {
    const char* path;
    const LoopbackServer& target;
    std::string wantTarget;  // what the follow-up request asked for
  } cases[] = {
      {"/a/absolute-path", redirecting, "/login?next=https://x.test/"},
      {"/a/relative", redirecting, "/a/end?from=relative"},
      {"/a/query", redirecting, "/a/query?only=query"},
      {"/a/network-path", server, "/end"},
      {"/a/absolute", server, "/end"},
      {"/a/ipv6", v6, "/v6?x=1"},
  };
  HttpClient client(testClientOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto before = c.target.requests().size();
    auto result = client.get(redirecting.url(c.path));
    ASSERT_FALSE(result.error) << result.error->text;
    auto requests = c.target.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back().target, c.wantTarget);
  }
  // An IPv6 literal travels in brackets in the Host header (RFC 7230, 5.4).
  auto direct = client.get(v6.url("/direct"));
  ASSERT_FALSE(direct.error) << direct.error->text;
  EXPECT_EQ(direct.reply.body, "over IPv6");
  auto requests = v6.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Host"), v6Origin);
}

TEST(HttpClient, KeepsNoCookiesBetweenRequests) {
  LoopbackServer server(plain(R"({
      "/set": {"redirect": "/next",
               "headers": [["Set-Cookie", "session=abc; Path=/"]]},
      "*": {"body": "x", "headers": [["Set-Cookie", "other=def; Path=/"]]}})"));
  HttpClient client(testClientOptions());
  ASSERT_FALSE(client.get(server.url("/set")).error);
  ASSERT_FALSE(client.get(server.url("/later")).error);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Cookie"), "") << request.target;
  }
}

TEST(HttpClient, SendsUserInfoAsBasicAuthenticationAndNeverShowsItsPassword) {
  LoopbackServer server(plain(R"({"*": {"body": "x"}})"));
  HttpClient client(testClientOptions());
  // Percent-encoded as a URL requires for "@" and ":" in them.
  auto result = client.get("http://al%40ice:p%3Aa%40ss@127.0.0.1:" +
                           std::to_string(server.port()) + "/update");
  ASSERT_FALSE(result.error) << result.error->text;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic YWxAaWNlOnA6YUBzcw==");
  EXPECT_EQ(requests[0].target, "/update");

  auto failed = client.get("http://alice:p%3Aa%40ss@127.0.0.1:" +
                           std::to_string(test::unusedLoopbackPort()) + "/");
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->text.find("alice:***@"), std::string::npos)
      << failed.error->text;
  EXPECT_EQ(failed.error->text.find("p%3Aa%40ss"), std::string::npos);
  EXPECT_EQ(failed.error->text.find("p:a@ss"), std::string::npos);
}

TEST(HttpClient, RefusesBadURLsBeforeSendingAnything) {
  LoopbackServer server(plain(R"({"*": {"redirect": "ftp://127.0.0.1/x"}})"));
  std::string hostAndPort = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"no scheme", hostAndPort + "/x"},
      {"other scheme", "ftp://" + hostAndPort + "/x"},
      {"no host", "http:///x"},
      {"only a port", "http://:80/x"},
      {"leading space", " http://" + hostAndPort + "/x"},
      {"empty", ""},
  };
  HttpClient client(testClientOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = client.get(c.url);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->stage, Stage::kRequest);
    EXPECT_EQ(result.error->text.rfind("Get \"" + c.url + "\": ", 0), 0u)
        << result.error->text;
  }
  EXPECT_EQ(server.connections(), 0);

  auto redirected = client.get(server.url("/to-ftp"));
  ASSERT_TRUE(redirected.error);
  EXPECT_EQ(redirected.error->stage, Stage::kRequest);
  EXPECT_NE(redirected.error->text.find("ftp"), std::string::npos);
}

TEST(HttpClient, SendsSpacesEncodedAndKeepsTheFragmentToItself) {
  LoopbackServer server(plain(R"({"*": {"body": "x"}})"));
  HttpClient client(testClientOptions());
  auto result = client.get(server.url("/p?domain= a.example&addr=1#frag&x=2"));
  ASSERT_FALSE(result.error) << result.error->text;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/p?domain=%20a.example&addr=1");
}

TEST(HttpClient, AsksForGzipAndUnpacksIt) {
  LoopbackServer server(
      https(R"({"*": {"body": "packed text", "gzip": true}})"));
  HttpClient client(testClientOptions());
  auto result = client.get(server.url("/"));
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.reply.body, "packed text");
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");
}

#ifndef _WIN32
// SSL_CERT_FILE and SSL_CERT_DIR are the Unix way to name a trust store; the
// Windows build trusts the system store, where the tests put their CA.
TEST(HttpClient, VerifiesCertificatesAgainstTheTrustStoreOrSSLCertFile) {
  LoopbackServer server(https(R"({"*": {"body": "secret"}})"));
  HttpClientOptions system;
  HttpClient untrusting(system);
  auto refused = untrusting.get(server.url("/"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->stage, Stage::kRequest);

  HttpClient byFile(testClientOptions());
  EXPECT_FALSE(byFile.get(server.url("/")).error);

  std::string dir = ::testing::TempDir() + "/ddns-certdir";
  std::string command = "mkdir -p " + dir + " && cp " + test::testCAFile() +
                        " " + dir + "/ && openssl rehash " + dir;
  ASSERT_EQ(std::system(command.c_str()), 0);
  // OpenSSL takes a list of directories, as PATH is written.
  for (std::string value : {dir, "/nonexistent/ddns-certdir:" + dir}) {
    SCOPED_TRACE(value);
    HttpClientOptions byDir;
    byDir.environment = test::fakeEnvironment({{"SSL_CERT_DIR", value}});
    HttpClient dirClient(byDir);
    auto result = dirClient.get(server.url("/"));
    EXPECT_FALSE(result.error) << result.error->text;
  }
}

// With no trust store to verify a peer, a request over TLS fails before it
// connects, with the cause, whether the TLS is the server's or an https
// proxy's; plain http goes on.
TEST(HttpClient, FailsTLSRequestsWithTheTrustStoresProblem) {
  LoopbackServer server(plain(R"({"*": {"body": "plain"}})"));
  const std::string nowhere =
      "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
  const std::map<std::string, std::string> noStore = {
      {"SSL_CERT_FILE", "/dev/null"}};
  struct Case {
    const char* name;
    std::string url;
    std::string httpProxy;  // HTTP_PROXY, or none
  } cases[] = {
      {"https server", "https://" + nowhere + "/", ""},
      {"http through an https proxy", "http://api.test/", "https://" + nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = noStore;
    if (!c.httpProxy.empty()) environment["HTTP_PROXY"] = c.httpProxy;
    HttpClient client(test::testClientOptions(environment));
    auto result = client.get(c.url);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->stage, Stage::kRequest);
    EXPECT_EQ(result.error->text,
              requestErrorPrefix(c.url) +
                  "SSL_CERT_FILE \"/dev/null\" is not a regular file");
  }
  HttpClient client(test::testClientOptions(noStore));
  auto result = client.get(server.url("/"));
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.reply.body, "plain");
}

// libcurl's built-in trust store: its directory and its bundle.
struct SystemTrustStore {
  std::string dir;
  std::string bundle;
};

std::optional<SystemTrustStore> systemTrustStore() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (curl->capath == nullptr || curl->cainfo == nullptr) return std::nullopt;
  return SystemTrustStore{curl->capath, curl->cainfo};
}

// Runs `body` in a child process that sees `dir` in place of the system's
// trust directory, and `dir`/NAME (NAME: the system bundle's own) in place of
// the system's bundle, through a mount namespace of its own; returns what the
// child printed.
std::string withSystemTrustStore(const SystemTrustStore& system,
                                 const std::string& dir,
                                 const std::function<void()>& body) {
  return test::runInNewNetworkNamespace([&] {
    std::string name = system.bundle.substr(system.bundle.rfind('/') + 1);
    bool inDir = system.bundle == system.dir + "/" + name;
    std::string bundle = dir + "/" + name;
    bool mounted =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(dir.c_str(), system.dir.c_str(), nullptr, MS_BIND, nullptr) ==
            0 &&
        (inDir || ::mount(bundle.c_str(), system.bundle.c_str(), nullptr,
                          MS_BIND, nullptr) == 0);
    if (!mounted) {
      std::printf("cannot mount the test's trust store\n");
      return;
    }
    body();
  });
}

// Where the system offers a hashed directory, its issuers are read one by one
// as handshakes need them and the bundle is left alone; SSL_CERT_FILE still
// takes the place of both.
TEST(HttpClient, TrustsTheSystemsHashedDirectoryOrElseItsBundle) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make mount and network namespaces";
  }
  auto system = systemTrustStore();
  if (!system) GTEST_SKIP() << "libcurl has no built-in trust store";
  // Another CA, for the places where the test CA must not be found.
  std::string other = ::testing::TempDir() + "/ddns-other-ca.pem";
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt "
      "ec_paramgen_curve:prime256v1 -nodes -keyout /dev/null "
      "-subj '/CN=ddns-keeper other CA' -days 2 -out " +
      other + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string ca = test::testCAFile();
  struct Case {
    const char* name;
    std::string hashed;    // the certificate under its hash name, or none
    std::string bundle;    // the certificate in the bundle
    std::string certFile;  // SSL_CERT_FILE, or unset
    bool trusted;
  };
  const Case cases[] = {
      {"a hashed directory, searched on demand", ca, other, "", true},
      {"the bundle unread beside a hashed directory", other, ca, "", false},
      {"the bundle where the directory is not hashed", "", ca, "", true},
      {"SSL_CERT_FILE in place of the system's store", ca, ca, other, false},
      {"SSL_CERT_FILE beside a hashed directory", other, other, ca, true},
  };
  const std::string bundleName =
      system->bundle.substr(system->bundle.rfind('/') + 1);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir =
        ::testing::TempDir() + "/ddns-system-trust-" + std::to_string(index++);
    std::string command = "rm -rf " + dir + " && mkdir -p " + dir + " && cp " +
                          c.bundle + " " + dir + "/" + bundleName;
    if (!c.hashed.empty()) {
      command += " && cp " + c.hashed + " " + dir + "/trusted.pem && cd " +
                 dir + " && ln -s trusted.pem \"$(openssl x509 -hash -noout " +
                 "-in trusted.pem)\".0";
    }
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string out = withSystemTrustStore(*system, dir, [&] {
      LoopbackServer server(https(R"({"*": {"body": "fine"}})"));
      HttpClientOptions options;
      if (!c.certFile.empty()) {
        options.environment =
            test::fakeEnvironment({{"SSL_CERT_FILE", c.certFile}});
      }
      HttpClient client(options);
      auto result = client.get(server.url("/"));
      std::printf("%s\n", result.error ? result.error->text.c_str() : "fine");
    });
    if (c.trusted) {
      EXPECT_EQ(out, "fine\n");
    } else {
      EXPECT_NE(out.find("certificate"), std::string::npos) << out;
    }
  }
}

// A new connection to a server seen before resumes its TLS session, so it
// costs no certificate check (nor an issuer read from a directory).
TEST(HttpClient, ResumesTheTLSSessionOnANewConnection) {
  LoopbackServer server(https(R"({"*": {"body": "x", "close": true}})"));
  HttpClient client(testClientOptions());
  for (int i = 0; i < 3; ++i) {
    auto result = client.get(server.url("/"));
    ASSERT_FALSE(result.error) << result.error->text;
  }
  EXPECT_EQ(server.tlsHandshakes(), 3);
  EXPECT_EQ(server.tlsResumptions(), 2);
}
#endif

TEST(HttpClient, ReusesOneConnectionForRequestsInARow) {
  LoopbackServer server(https(R"({"*": {"body": "again"}})"));
  HttpClient client(testClientOptions());
  for (int i = 0; i < 3; ++i) {
    auto result = client.get(server.url("/"));
    ASSERT_FALSE(result.error) << result.error->text;
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.tlsHandshakes(), 1);
}

// A server that the API's name has left may stay up and answer every request
// with an error: the reply is still the caller's, but its connection is not
// reused, so the next request looks the name up and connects afresh. A
// redirect that is followed keeps its connection, as the next hop most often
// goes to the same server; the reply that ends the chain decides.
TEST(HttpClient, ReusesNoConnectionAfterAReplyThatIsNot2xx) {
  const std::string retired =
      R"({"success": false, "message": "this server is retired"})";
  struct Case {
    const char* path;
    long status;
    int connectionsAfter;  // by the request that follows it
  } cases[] = {
      {"/retired", 503, 2}, {"/missing", 404, 2},          {"/choices", 300, 2},
      {"/moved", 200, 1},   {"/moved-to-retired", 503, 2}, {"/created", 201, 1},
  };
  for (const auto& c : cases) {
    LoopbackServer server(https(R"({
        "/retired": {"status": 503, "body":
            "{\"success\": false, \"message\": \"this server is retired\"}"},
        "/missing": {"status": 404, "body": "no such page"},
        "/choices": {"status": 300, "redirect": "/ok", "body": "choose"},
        "/moved": {"redirect": "/ok"},
        "/moved-to-retired": {"status": 307, "redirect": "/retired"},
        "/created": {"status": 201, "body": "made"},
        "/ok": {"body": "fine"}})"));
    HttpClient client(testClientOptions());
    auto first = client.get(server.url(c.path));
    ASSERT_FALSE(first.error) << c.path << ": " << first.error->text;
    EXPECT_EQ(first.reply.status, c.status) << c.path;
    if (c.status == 503) {
      EXPECT_EQ(first.reply.body, retired);
    }
    EXPECT_EQ(server.connections(), 1) << c.path;
    auto next = client.get(server.url("/ok"));
    ASSERT_FALSE(next.error) << c.path << ": " << next.error->text;
    EXPECT_EQ(next.reply.body, "fine");
    EXPECT_EQ(server.connections(), c.connectionsAfter) << c.path;
  }
}

// However busy, a connection is not reused past its lifetime (here 1 s,
// against an idle limit far away). WinHTTP chooses the pooled connection
// itself: there the first request past the lifetime still goes out on it,
// and it is closed after that request's reply.
TEST(HttpClient, RetiresAConnectionAfterItsLifetime) {
  LoopbackServer server(https(R"({"*": {"body": "again"}})"));
  auto options = testClientOptions();
  options.connectionLifetime = std::chrono::seconds(1);
  HttpClient client(options);
  ASSERT_FALSE(client.get(server.url("/")).error);
  ASSERT_FALSE(client.get(server.url("/")).error);
  EXPECT_EQ(server.connections(), 1);
  // libcurl counts the age in whole seconds, and retires above the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto later = client.get(server.url("/"));
  ASSERT_FALSE(later.error) << later.error->text;
#ifndef _WIN32
  EXPECT_EQ(server.connections(), 2);
#endif
  auto next = client.get(server.url("/"));
  ASSERT_FALSE(next.error) << next.error->text;
  EXPECT_EQ(server.connections(), 2);
}

#ifndef _WIN32
// nghttpd runs on Linux only.
TEST(HttpClient, NegotiatesHTTP2WithAServerThatOffersIt) {
  if (std::string(DDNS_NGHTTPD).find("NOTFOUND") != std::string::npos) {
    GTEST_SKIP() << "nghttpd is not installed";
  }
  // nghttpd speaks nothing but HTTP/2, so any answer proves it was chosen.
  int port = test::unusedLoopbackPort();
  std::string root = ::testing::TempDir() + "/ddns-h2";
  ASSERT_EQ(std::system(("mkdir -p " + root).c_str()), 0);
  std::ofstream(root + "/page") << "over h2";
  pid_t pid = fork();
  if (pid == 0) {
    execl(DDNS_NGHTTPD, "nghttpd", "-d", root.c_str(), "--address=127.0.0.1",
          std::to_string(port).c_str(), DDNS_TEST_CERT_DIR "/server.key",
          DDNS_TEST_CERT_DIR "/server.pem", static_cast<char*>(nullptr));
    _exit(127);
  }
  HttpClient client(testClientOptions());
  HttpResult result;
  for (int attempt = 0; attempt < 50; ++attempt) {
    result = client.get("https://localhost:" + std::to_string(port) + "/page");
    if (!result.error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.reply.body, "over h2");
}
#endif

TEST(HttpClient, BoundsTheBodyAfterUnpacking) {
  LoopbackServer server(plain(R"({
      "/big": {"body": "0123456789", "repeat": 200},
      "/bomb": {"body": "0000000000", "repeat": 1000000, "gzip": true},
      "/fits": {"body": "0123456789", "repeat": 100}})"));
  auto options = testClientOptions();
  options.maxBodyBytes = 1000;
  HttpClient client(options);
  for (const char* path : {"/big", "/bomb"}) {
    auto result = client.get(server.url(path));
    ASSERT_TRUE(result.error) << path;
    EXPECT_EQ(result.error->stage, Stage::kBody) << path;
    EXPECT_NE(result.error->text.find("larger than 1000 bytes"),
              std::string::npos)
        << result.error->text;
  }
  auto fits = client.get(server.url("/fits"));
  ASSERT_FALSE(fits.error) << fits.error->text;
  EXPECT_EQ(fits.reply.body.size(), 1000u);
}

TEST(HttpClient, BoundsTheWholeRequestInTime) {
  LoopbackServer server(plain(R"({
      "/silent": {"stall_before": 30, "body": "late"},
      "/dribble": {"stall_after_headers": 30, "body": "late"}})"));
  auto options = testClientOptions();
  options.requestTimeout = std::chrono::seconds(1);
  HttpClient client(options);
  struct Case {
    const char* path;
    Stage stage;
    const char* phase;  // how the Windows build names the step
  } cases[] = {
      {"/silent", Stage::kRequest, "waiting for the response headers"},
      {"/dribble", Stage::kBody, "reading the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = client.get(server.url(c.path));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->stage, c.stage);
    EXPECT_NE(result.error->text.find("imed out"), std::string::npos)
        << result.error->text;
#ifdef _WIN32
    EXPECT_NE(result.error->text.find(c.phase), std::string::npos)
        << result.error->text;
#endif
  }
}

TEST(HttpClient, BoundsTheTLSHandshake) {
  ServerOptions silent;
  silent.stallHandshake = true;
  LoopbackServer server(silent);
  auto options = testClientOptions();
  options.tlsHandshakeTimeout = std::chrono::seconds(1);
  HttpClient client(options);
  auto result =
      client.get("https://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->stage, Stage::kRequest);
  EXPECT_NE(result.error->text.find("TLS handshake timeout"), std::string::npos)
      << result.error->text;
}

TEST(HttpClient, TellsAFailedRequestFromAFailedBody) {
  LoopbackServer server(plain(R"({
      "/cut": {"body": "0123456789", "repeat": 100, "cut_after": 300},
      "/badgzip": {"body": "plain", "headers": [["Content-Encoding", "gzip"]]}})"));
  HttpClient client(testClientOptions());
  struct Case {
    const char* name;
    std::string url;
    Stage stage;
  } cases[] = {
      {"refused",
       "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/",
       Stage::kRequest},
      {"cut mid-body", server.url("/cut"), Stage::kBody},
      {"broken gzip", server.url("/badgzip"), Stage::kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = client.get(c.url);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->stage, c.stage);
    EXPECT_EQ(result.error->text.rfind("Get \"" + c.url + "\": ", 0), 0u)
        << result.error->text;
    EXPECT_TRUE(result.reply.body.empty());
  }
}

// A reply whose header section never ended is no reply, however much of it
// came: the request failed, and the bytes that came rule out sending it again
// on a new connection. Each cut comes on a kept connection.
TEST(HttpClient, FailsARequestWhoseReplyEndsInsideItsHeaders) {
#ifdef _WIN32
  // wine's WinHTTP takes a status line cut short, and any reply after an
  // interim one, for an invalid response.
  const char* invalid = "invalid server response";
#else
  const char* invalid = headersCutShortText;
#endif
  struct Case {
    const char* name;
    const char* sent;   // as a JSON string: the bytes before the close
    const char* cause;  // that the error names; nullptr: the reply is whole
  } cases[] = {
      {"after the status line", R"(HTTP/1.1 200 OK\r\n)", headersCutShortText},
      {"after a header line", R"(HTTP/1.1 200 OK\r\nContent-Length: 2\r\n)",
       headersCutShortText},
      {"inside a header line", R"(HTTP/1.1 200 OK\r\nContent-Le)",
       headersCutShortText},
      {"before the blank line's line feed",
       R"(HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r)", headersCutShortText},
      {"inside the status line", R"(HTTP/1.1 200)", invalid},
      {"after an interim reply",
       R"(HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n)", invalid},
      {"whole, its lines ended by bare line feeds", R"(HTTP/1.1 200 OK\n\nok)",
       nullptr},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "HTTP/1.1, ") + c.name);
      std::string script = std::string(R"({"*": [{"body": "ok"},
          {"drop": "close", "sent_before_drop": ")") +
                           c.sent + R"("}, {"body": "again"}]})";
      LoopbackServer server(tls ? https(script) : plain(script));
      HttpClient client(testClientOptions());
      const std::string url = server.url("/r");
      ASSERT_FALSE(client.get(url).error);
      auto result = client.get(url);
      EXPECT_EQ(server.requests().size(), 2u);
      if (!c.cause) {
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(result.reply.body, "ok");
        continue;
      }
      ASSERT_TRUE(result.error) << "status " << result.reply.status
                                << ", body \"" << result.reply.body << "\"";
      EXPECT_EQ(result.error->stage, Stage::kRequest);
      EXPECT_EQ(result.error->text.rfind("Get \"" + url + "\": " + c.cause, 0),
                0u)
          << result.error->text;
    }
  }
}

TEST(HttpClient, GoesThroughTheProxyTheEnvironmentNames) {
  ServerOptions proxyOptions;
  proxyOptions.proxy = true;
  proxyOptions.script = R"({"*": {"body": "via proxy"}})";
  LoopbackServer proxy(proxyOptions);
  LoopbackServer direct(plain(R"({"*": {"body": "direct"}})"));
  std::string proxyURL =
      "user:hunter2@127.0.0.1:" + std::to_string(proxy.port());
  HttpClient client(
      testClientOptions({{"http_proxy", proxyURL}, {"HTTPS_PROXY", proxyURL}}));

  auto plainResult = client.get("http://api.test/update?x=1");
  ASSERT_FALSE(plainResult.error) << plainResult.error->text;
  EXPECT_EQ(plainResult.reply.body, "via proxy");
  auto tunnelled = client.get("https://echo.test/checkip");
  ASSERT_FALSE(tunnelled.error) << tunnelled.error->text;
  EXPECT_EQ(tunnelled.reply.body, "via proxy");
  // Loopback never goes through a proxy.
  auto local = client.get(direct.url("/"));
  ASSERT_FALSE(local.error) << local.error->text;
  EXPECT_EQ(local.reply.body, "direct");

  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "CONNECT");
  EXPECT_EQ(requests[1].target, "echo.test:443");
#ifdef _WIN32
  // WinHTTP names the port, and inside the tunnel sends the absolute form.
  EXPECT_EQ(requests[0].target, "http://api.test:80/update?x=1");
  EXPECT_EQ(requests[2].target, "https://echo.test:443/checkip");
#else
  EXPECT_EQ(requests[0].target, "http://api.test/update?x=1");
  EXPECT_EQ(requests[2].target, "/checkip");
#endif
#ifndef _WIN32
  // WinHTTP sends proxy credentials only when the proxy asks for them.
  EXPECT_NE(requests[0].header("Proxy-Authorization"), "");
#endif
}

TEST(HttpClient, AnswersAProxyThatChecksBasicAuthentication) {
  ServerOptions checking;
  checking.proxy = true;
  checking.proxyCredentials = "bob:p:a@ss word";
  checking.script = R"({"*": {"body": "via proxy"}})";
  LoopbackServer proxy(checking);
  auto at = "@127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::string proxyURL;
    bool passes;
  } cases[] = {
      {"percent-encoded credentials", "http://bob:p%3Aa%40ss%20word" + at,
       true},
      // The host is the authority's: libcurl ends it at the "/".
      {"@ in the path", "http://bob:p%3Aa%40ss%20word" + at + "/x@y", true},
      {"wrong password", "http://bob:wrong" + at, false},
      {"no credentials", "http://127.0.0.1:" + std::to_string(proxy.port()),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(testClientOptions(
        {{"HTTP_PROXY", c.proxyURL}, {"HTTPS_PROXY", c.proxyURL}}));
    for (const char* url : {"http://api.test/update", "https://echo.test/"}) {
      SCOPED_TRACE(url);
      if (std::string(url).starts_with("https") && underWine()) {
        // wine's WinHTTP sends no credentials with CONNECT and reads a 407
        // as a failed TLS handshake; Windows answers the challenge.
        continue;
      }
      auto result = client.get(url);
      if (c.passes) {
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(result.reply.body, "via proxy");
        continue;
      }
      // The proxy's own page is no reply of the server's.
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->stage, Stage::kRequest);
      EXPECT_NE(result.error->text.find("407"), std::string::npos)
          << result.error->text;
      EXPECT_EQ(result.error->text.find("198.51.100.7"), std::string::npos);
      EXPECT_EQ(result.error->text.find("wrong"), std::string::npos);
    }
  }
}

TEST(HttpClient, NeverShowsTheProxyCredentials) {
  std::string proxyURL = "http://user:hunter2@127.0.0.1:" +
                         std::to_string(test::unusedLoopbackPort());
  HttpClient client(testClientOptions({{"HTTP_PROXY", proxyURL}}));
  auto result = client.get("http://api.test/");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text.find("hunter2"), std::string::npos)
      << result.error->text;
}

// What a hostile or broken peer, proxy or setting can do to one request: each
// ends it with an error that says what happened, in time, and no error text
// holds a password.
TEST(HttpClient, EndsEachHostileExchangeWithAClearError) {
  LoopbackServer server(plain(R"({
      "/headers": {"body": "x", "header_flood": 400000},
      "/trailers": {"body": "x", "chunked": true, "trailer_flood": 50000000},
      "/fine": {"body": "fine", "header_flood": 100000}})"));
  ServerOptions denying;
  denying.proxy = true;
  denying.script = R"({"CONNECT": {"status": 407}, "*": {"status": 407,
      "headers": [["Proxy-Authenticate", "Basic realm=\"p\""]],
      "body": "{\"success\": true, \"message\": \"proxy page\"}"}})";
  LoopbackServer denyingProxy(denying);
  ServerOptions slow;
  slow.proxy = true;
  slow.script = R"({"CONNECT": {"status": 200, "stall_before": 30}})";
  LoopbackServer slowProxy(slow);
  ServerOptions mute;
  mute.proxy = true;
  mute.script = R"({"CONNECT": {"status": 200, "stall_after_headers": 30}})";
  LoopbackServer muteTunnel(mute);
  ServerOptions flood = https();
  flood.h2SettingsFlood = true;
  LoopbackServer floodingServer(flood);
  auto viaProxy = [](const LoopbackServer& proxy,
                     const std::string& password = "p%40ss") {
    std::string url =
        "http://bob:" + password + "@127.0.0.1:" + std::to_string(proxy.port());
    return std::map<std::string, std::string>{{"HTTPS_PROXY", url},
                                              {"HTTP_PROXY", url}};
  };
  const std::string longURL =
      "http://127.0.0.1:" + std::to_string(server.port()) +
      "/fine?token=" + std::string(maxRequestURLBytes, 'a');
  const std::string passwordURL = "http://alice:secret@127.0.0.1:" +
                                  std::to_string(test::unusedLoopbackPort()) +
                                  "/ddnsapi.php";
  // Nothing listens there: libcurl fails to connect; WinHTTP cannot speak
  // to a SOCKS proxy at all and says so before trying.
  const std::string socksURL = "http://socks.test/ddnsapi.php";
  const std::string socksProxy = "socks5h://bob:p%40ss@127.0.0.1:" +
                                 std::to_string(test::unusedLoopbackPort());
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> environment;
    std::string cause;  // the error text holds this, in lower case
  } cases[] = {
      {"header flood",
       server.url("/headers"),
       {},
       "headers and trailers larger than 262144 bytes"},
      {"endless trailers",
       server.url("/trailers"),
       {},
       "headers and trailers larger than 262144 bytes"},
      {"HTTP/2 SETTINGS flood", floodingServer.url("/"), {}, "flood"},
      {"proxy answers CONNECT with 407", "https://api.test/ddnsapi.php",
       viaProxy(denyingProxy), "407"},
      {"proxy answers a plain request with 407", "http://api.test/ddnsapi.php",
       viaProxy(denyingProxy), "proxy authentication required"},
      {"proxy never answers CONNECT", "https://api.test/ddnsapi.php",
       viaProxy(slowProxy), "proxy did not answer connect"},
      {"handshake stalls behind the proxy", "https://api.test/ddnsapi.php",
       viaProxy(muteTunnel), "tls handshake timeout"},
      {"raw @ in the proxy password", "https://api.test/ddnsapi.php",
       viaProxy(denyingProxy, "p@ss"), "unsupported proxy syntax"},
      {"over-long URL", longURL, {}, "request url longer than"},
      {"password in the URL", passwordURL, {}, "alice:***@127.0.0.1"},
      {"SOCKS proxy",
       socksURL,
       {{"HTTP_PROXY", socksProxy}},
#ifdef _WIN32
       "unsupported proxy scheme \"socks5h\""},
#else
       "failed to connect to 127.0.0.1"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // WinHTTP words its own failures; the bounds both backends share are
    // checked here. (wine's WinHTTP drops trailers unread and stalls on an
    // HTTP/2 flood, so those two cannot be shown under wine.)
    if (c.url != longURL && c.url != passwordURL && c.url != socksURL &&
        c.url != server.url("/headers")) {
      continue;
    }
#endif
    auto options = testClientOptions(c.environment);
    options.requestTimeout = std::chrono::seconds(3);
    options.tlsHandshakeTimeout = std::chrono::seconds(1);
    HttpClient client(options);
    auto started = std::chrono::steady_clock::now();
    auto result = client.get(c.url);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.reply.body.empty());
    const std::string& text = result.error->text;
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(lower.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
    EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // The request's bound (3 s), with room for a loaded machine, well short
    // of the 30 s stalls and the endless floods it cuts.
    EXPECT_LT(took, std::chrono::seconds(20)) << text;
  }
  // An over-long URL never reached the server; headers within the bound pass.
  for (const auto& request : server.requests()) {
    EXPECT_LE(request.target.size(), maxRequestURLBytes);
  }
  HttpClient client(testClientOptions());
  auto fine = client.get(server.url("/fine"));
  ASSERT_FALSE(fine.error) << fine.error->text;
  EXPECT_EQ(fine.reply.body, "fine");
}

}  // namespace
}  // namespace ddns::platform
