// SIGHUP reads the settings and the certificate again, and keeps the old
// ones when the new file has faults; SIGTERM stops accepting, answers what
// finishes within 5 s and exits 0 within 6 s.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeFixture(fixture_);
    if (IsSkipped() || HasFatalFailure()) return;
  }

  // Sends SIGHUP and returns the first line the reload logged.
  std::string reload(ServerProcess& server) {
    std::size_t from = server.lineCount();
    server.signal(SIGHUP);
    auto line = server.waitForLine(
        [](const std::string& text) {
          return text.starts_with("reload") || text.starts_with("settings");
        },
        milliseconds(10000), from);
    return line.value_or("");
  }

  std::optional<UpdateServerFixture> fixture_;
};

TEST_F(SignalsTest, SighupTakesANewFile) {
  ServerSettings settings;
  settings.hosts = {kHome};
  auto server = fixture_->startServer(settings);
  EXPECT_EQ(replyCode(fixture_->update(kOffice, "198.51.100.8")), "badauth");

  settings.hosts = {kOffice};
  fixture_->writeSettings(settings);
  EXPECT_TRUE(reload(*server).starts_with("settings reloaded from "))
      << server->transcript();
  EXPECT_EQ(replyMessage(fixture_->update(kOffice, "198.51.100.8")),
            "good 198.51.100.8");
  EXPECT_EQ(replyCode(fixture_->update(kHome, "198.51.100.7")), "badauth");
}

TEST_F(SignalsTest, SighupKeepsTheOldSettingsWhenTheNewFileHasFaults) {
  auto server = fixture_->startServer();
  std::string good = fixture_->settingsText({});
  // Line 1 gains an unknown key; a host outside every zone comes last.
  fixture_->scratch().write("server.toml",
                            "colour = \"blue\"\n" + good +
                                "\n[[host]]\nname = \"home.example.com\"\n"
                                "token_sha256 = \"" +
                                std::string(64, 'a') + "\"\n");
  std::size_t from = server->lineCount();
  EXPECT_TRUE(reload(*server).starts_with("reload refused"))
      << server->transcript();
  EXPECT_TRUE(server->waitForLine("server.toml:1:", milliseconds(5000), from))
      << server->transcript();
  EXPECT_TRUE(server->waitForLine("home.example.com", milliseconds(5000), from))
      << server->transcript();
  EXPECT_EQ(replyMessage(fixture_->update(kHome, "198.51.100.7")),
            "good 198.51.100.7");
  // A later good file is taken.
  ServerSettings settings;
  settings.hosts = {kOffice};
  fixture_->writeSettings(settings);
  EXPECT_TRUE(reload(*server).starts_with("settings reloaded"));
  EXPECT_EQ(replyCode(fixture_->update(kHome, "198.51.100.7")), "badauth");
}

TEST_F(SignalsTest, SighupReadsTheCertificateAgain) {
  // The certificate and key as files of the test's own, to replace.
  const auto& dir = fixture_->scratch().path();
  std::filesystem::copy_file(std::string(DDNS_TEST_CERT_DIR) + "/server.pem",
                             dir + "/cert.pem");
  std::filesystem::copy_file(std::string(DDNS_TEST_CERT_DIR) + "/server.key",
                             dir + "/key.pem");
  ServerSettings settings;
  settings.tls = true;
  std::string text = fixture_->settingsText(settings);
  auto swap = [&](std::string from, std::string to) {
    text.replace(text.find(from), from.size(), to);
  };
  swap(std::string(DDNS_TEST_CERT_DIR) + "/server.pem", dir + "/cert.pem");
  swap(std::string(DDNS_TEST_CERT_DIR) + "/server.key", dir + "/key.pem");
  fixture_->scratch().write("server.toml", text);
  auto server = fixture_->startServer(std::nullopt);

  auto health = [&](bool verify) {
    std::vector<std::string> args = {"--resolve",
                                     std::string("api.test:8443:") + kServerV4};
    if (verify) {
      args.insert(args.end(),
                  {"--cacert", std::string(DDNS_TEST_CERT_DIR) + "/ca.pem"});
    } else {
      args.push_back("-k");
    }
    args.push_back("https://api.test:8443/healthz");
    return curl(fixture_->where(), args);
  };
  EXPECT_EQ(health(true).out, "ok\n");

  // A file that is no certificate is refused, and the old one served on.
  fixture_->scratch().write("cert.pem", "not a certificate\n");
  EXPECT_TRUE(reload(*server).starts_with("reload refused"))
      << server->transcript();
  EXPECT_EQ(health(true).out, "ok\n");

  // A new certificate, which the tests' CA did not sign.
  auto made = shell(fixture_->where(),
                    "openssl req -x509 -newkey ec -pkeyopt "
                    "ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=api.test "
                    "-keyout " +
                        dir + "/key.pem -out " + dir + "/cert.pem");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  EXPECT_TRUE(reload(*server).starts_with("settings reloaded"))
      << server->transcript();
  EXPECT_NE(health(true).exitCode, 0);
  EXPECT_EQ(health(false).out, "ok\n");
}

TEST_F(SignalsTest, SigtermWithNothingUnderWayExits0AtOnce) {
  ServerSettings settings;
  settings.tls = true;
  auto server = fixture_->startServer(settings);
  std::string base = std::string("https://api.test:8443");
  std::vector<std::string> tls = {
      "--resolve", std::string("api.test:8443:") + kServerV4, "--cacert",
      std::string(DDNS_TEST_CERT_DIR) + "/ca.pem"};
  auto send = [&](const std::string& target) {
    auto args = tls;
    args.push_back(base + target);
    return curl(fixture_->where(), args).out;
  };
  EXPECT_NE(send(fixture_->updateTarget(kHome, "198.51.100.7")).find("good"),
            std::string::npos);
  EXPECT_NE(send(fixture_->updateTarget(kHome, "198.51.100.7")).find("nochg"),
            std::string::npos);
  EXPECT_NE(send(fixture_->updateTarget(kOffice, "127.0.0.1")).find("notip"),
            std::string::npos);
  // A connection that sends nothing holds the exit up a second at most.
  int idle = connectIn(fixture_->where(), kServerV4, kHttpsPort);
  ASSERT_GE(idle, 0);
  auto signalled = Steady::now();
  server->signal(SIGTERM);
  auto status = server->waitForExit(milliseconds(10000));
  ::close(idle);
  ASSERT_TRUE(status.has_value()) << server->transcript();
  // The sanitizer build's leak check runs at this exit too.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << "\n"
      << server->transcript();
  EXPECT_LT(Steady::now() - signalled, milliseconds(3000));
  EXPECT_TRUE(server->waitForLine("stopped", milliseconds(1000)));
}

TEST_F(SignalsTest, SigtermAnswersWhatFinishesWithin5sAndExits0Within6s) {
  auto server = fixture_->startServer();
  // The primary falls silent: each request waits out its 5 s exchange, and
  // the second, queued behind the first for the same host, could not end
  // before 10 s.
  fixture_->silenceNameServer(true);
  auto first = std::async(std::launch::async, [&] {
    return fixture_->update(kHome, "198.51.100.7", kSources[0]);
  });
  std::this_thread::sleep_for(milliseconds(300));
  auto second = std::async(std::launch::async, [&] {
    return fixture_->update(kHome, "198.51.100.8", kSources[1]);
  });
  std::this_thread::sleep_for(milliseconds(300));
  auto signalled = Steady::now();
  server->signal(SIGTERM);

  // New connections are refused at once.
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    int fd = connectIn(fixture_->where(), kServerV4, kHttpPort, kSources[2]);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(refused);

  auto status = server->waitForExit(milliseconds(15000));
  auto exited = Steady::now() - signalled;
  ASSERT_TRUE(status.has_value()) << server->transcript();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << "\n"
      << server->transcript();
  EXPECT_LT(exited, milliseconds(7000));
  HttpAnswer answered = first.get();
  EXPECT_EQ(replyCode(answered), "dnserr") << answered.body;
  HttpAnswer cut = second.get();
  EXPECT_EQ(cut.status, 0) << cut.head << cut.body;
}

// Under systemd a restart's SIGTERM meets connections the old process has
// accepted but whose request has not come whole yet, a TLS handshake being
// the longest wait: the listening socket outlives the process, so their
// clients were never refused, and closing them would lose the request.
TEST_F(SignalsTest, SigtermAnswersTheFirstRequestOfAConnectionAcceptedBefore) {
  ServerSettings settings;
  settings.tls = true;
  auto server = fixture_->startServer(settings);
  int fd = connectIn(fixture_->where(), kServerV4, kHttpsPort);
  ASSERT_GE(fd, 0);
  timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
      SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_NE(context, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()),
                                                SSL_free);
  ASSERT_NE(tls, nullptr);
  SSL_set_fd(tls.get(), fd);
  SSL_set_tlsext_host_name(tls.get(), "api.test");
  // The server's half of the handshake proves it holds the connection, not
  // the kernel's queue.
  ASSERT_EQ(SSL_connect(tls.get()), 1) << server->transcript();

  server->signal(SIGTERM);
  std::string request =
      "GET /healthz HTTP/1.1\r\nHost: api.test\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(
      SSL_write(tls.get(), request.data(), static_cast<int>(request.size())),
      static_cast<int>(request.size()));
  std::string reply;
  char buffer[4096];
  for (int n; (n = SSL_read(tls.get(), buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok\n")) << reply;
  tls.reset();
  ::close(fd);

  auto status = server->waitForExit(milliseconds(10000));
  ASSERT_TRUE(status.has_value()) << server->transcript();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << "\n"
      << server->transcript();
}

}  // namespace
}  // namespace ddns::server::test
