#include "platform/http_client.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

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
  } cases[] = {{"/silent", Stage::kRequest}, {"/dribble", Stage::kBody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = client.get(server.url(c.path));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->stage, c.stage);
    EXPECT_NE(result.error->text.find("imed out"), std::string::npos)
        << result.error->text;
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

TEST(HttpClient, NeverShowsTheProxyCredentials) {
  std::string proxyURL = "http://user:hunter2@127.0.0.1:" +
                         std::to_string(test::unusedLoopbackPort());
  HttpClient client(testClientOptions({{"HTTP_PROXY", proxyURL}}));
  auto result = client.get("http://api.test/");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text.find("hunter2"), std::string::npos)
      << result.error->text;
}

}  // namespace
}  // namespace ddns::platform
