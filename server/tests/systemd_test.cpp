// Under systemd: the sockets handed over (systemd-socket-activate hands them
// as systemd does), the notifications to $NOTIFY_SOCKET with the watchdog's,
// and the secrets of $CREDENTIALS_DIRECTORY.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/update_server.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr const char* kActivate = "/usr/bin/systemd-socket-activate";

// The datagram socket a service manager reads notifications on, bound in a
// directory of its own.
class NotifySocket {
 public:
  // directory_ is declared before path_, so it already exists when the path is built from it.
  NotifySocket() : path_(directory_.path() + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next datagram that is not WATCHDOG=1 (those are counted), or ""
  // when none comes within `timeout`.
  std::string next(milliseconds timeout = milliseconds(20000)) {
    // The deadline is set once. Watchdog datagrams arriving in between therefore cannot stretch
    // the wait.
    auto deadline = Steady::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
      pollfd wait{fd_, POLLIN, 0};
      // The check on the time left comes first because poll takes a negative timeout as no limit.
      // A timeout and an error of poll both end as "".
      if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0) {
        return "";
      }
      char buffer[512];
      // One recv takes one whole datagram, so two notifications never run together in the buffer.
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return "";
      std::string state(buffer, std::size_t(n));
      if (state != "WATCHDOG=1") return state;
      // Counting happens only here, so watchdogs() grows only while some call of next() is
      // reading.
      ++watchdogs_;
    }
  }
  int watchdogs() const { return watchdogs_; }

 private:
  ScratchDirectory directory_;
  std::string path_;
  int fd_ = -1;
  int watchdogs_ = 0;
};

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before the fixture is made, so a machine without these programs reports a
    // skipped test and not a failed one.
    if (std::string why = UpdateServerFixture::whyNot(NameServerKind::kKnot);
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (!std::filesystem::exists(kActivate)) {
      GTEST_SKIP() << kActivate << " is missing (Debian's systemd package)";
    }
    fixture_.emplace();
    ASSERT_TRUE(fixture_->dns().ready()) << fixture_->dns().log();
  }

  // The settings without their listen line, written to server.toml.
  std::string writeWithoutListen(const ServerSettings& settings = {}) {
    std::string text = fixture_->settingsText(settings);
    // Erases through the first newline, which ends the listen line because settingsFileText writes
    // it first.
    text.erase(0, text.find('\n') + 1);
    return fixture_->scratch().write("server.toml", text);
  }

  // The server under systemd-socket-activate, listening where `listen`
  // says, with `environment` ("NAME=VALUE" each). It starts on the first
  // connection.
  std::unique_ptr<ServerProcess> activate(
      const std::vector<std::string>& listen,
      const std::vector<std::string>& environment = {}) {
    // For listen {"8080"} and environment {"A=B"} the arguments are -l 8080 -E A=B, then the
    // server program with its own. The program must follow the options, since what comes after it
    // is passed on to it.
    std::vector<std::string> args;
    for (const auto& address : listen) {
      args.push_back("-l");
      args.push_back(address);
    }
    for (const auto& variable : environment) {
      args.push_back("-E");
      args.push_back(variable);
    }
    args.insert(args.end(),
                {DDNS_SERVER_PROGRAM, "--config", fixture_->settingsPath()});
    auto server =
        std::make_unique<ServerProcess>(&fixture_->where(), kActivate, args);
    // Listening before the first connection, which starts the server.
    EXPECT_TRUE(server->waitForLine("Listening on", milliseconds(20000)))
        << server->transcript();
    return server;
  }

  // Asks both sides: the reply must be exactly "good" with the address, and the name server must
  // hold that address as the only A record. Under activate() the first call is also the connection
  // that starts the server.
  bool updated(const std::string& addr) {
    return replyMessage(fixture_->update(kHome, addr)) == "good " + addr &&
           fixture_->dns().lookup(kHome.name, RecordType::kA) ==
               std::vector<std::string>{addr};
  }

  // Optional, because a skipped test never makes one.
  std::optional<UpdateServerFixture> fixture_;
};

// One dual-stack socket as "-l PORT" makes it, or one socket per family.
TEST_F(SystemdTest, ServesTheHandedSocketsThroughReloads) {
  struct Case {
    const char* name;
    std::vector<std::string> listen;
    bool withListenSetting;
  };
  const Case cases[] = {
      {"dual-stack", {"8080"}, false},
      {"one per family, listen ignored",
       {"192.0.2.1:8080", "[::1]:8080"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string last = std::to_string(10 * (&c - cases));
    if (c.withListenSetting) {
      // Its port is taken by systemd's sockets: binding it would fail.
      fixture_->writeSettings({});
    } else {
      writeWithoutListen();
    }
    auto server = activate(c.listen);
    // This has to come before waitUntilServing: until something connects, only
    // systemd-socket-activate is running.
    EXPECT_TRUE(updated("198.51.100.1" + last)) << server->transcript();
    ASSERT_TRUE(server->waitUntilServing()) << server->transcript();
    // The server is serving by now, so its start-up lines are expected in the transcript already
    // and 1 ms is enough to look.
    EXPECT_NE(server->waitForLine("from systemd", milliseconds(1)),
              std::nullopt)
        << server->transcript();
    // Compared with the flag and not just expected, so the line must also be absent when the file
    // has no listen setting.
    EXPECT_EQ(
        server->waitForLine("listen is ignored", milliseconds(1)).has_value(),
        c.withListenSetting)
        << server->transcript();
    // The updates went over IPv4. This request shows that the IPv6 side is served too, by the
    // dual-stack socket or by the second one.
    GetOptions overIPv6;
    overIPv6.address = "::1";
    EXPECT_EQ(get(fixture_->where(), kHttpPort, "/healthz", overIPv6).status,
              200);

    // Taken before the signal, so that only lines written after it can match.
    std::size_t from = server->lineCount();
    server->signal(SIGHUP);
    EXPECT_TRUE(
        server->waitForLine("settings reloaded", milliseconds(10000), from))
        << server->transcript();
    // An update after the reload shows that the handed sockets are still open and served.
    EXPECT_TRUE(updated("198.51.100.2" + last)) << server->transcript();
    server->signal(SIGTERM);
    // An exit status of 0 passes. A timeout gives nullopt, which differs from 0, and so does death
    // by a signal.
    EXPECT_EQ(server->waitForExit(milliseconds(10000)), std::optional<int>(0));
  }
}

TEST_F(SystemdTest, TellsTheServiceManagerItsStates) {
  // Bound before the server starts, so READY=1 has a socket to arrive on.
  NotifySocket notify;
  writeWithoutListen();
  // WATCHDOG_USEC is in microseconds: 400000 is a limit of 400 ms, and a ping at half of it comes
  // every 200 ms.
  auto server = activate(
      {"8080"}, {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=400000"});
  EXPECT_TRUE(updated("198.51.100.1")) << server->transcript();
  EXPECT_EQ(notify.next(), "READY=1") << server->transcript();

  // A good file, then one with a fault: either way it is ready again after.
  for (const char* extra : {"", "colour = \"blue\"\n"}) {
    SCOPED_TRACE(extra);
    std::string text = fixture_->settingsText({});
    text.erase(0, text.find('\n') + 1);
    // The extra line goes in front, where it is a top-level key. At the end it would belong to the
    // last host's table.
    fixture_->scratch().write("server.toml", extra + text);
    server->signal(SIGHUP);
    std::string reloading = notify.next();
    // Type=notify-reload expects the time in the same datagram as RELOADING=1, so both are checked
    // in one string.
    EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC="))
        << reloading;
    // Read after the datagram has arrived, which makes it an upper bound for the time the server
    // sent.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // "RELOADING=1" and its newline take 12 characters, so the search from index 12 skips the
    // first equals sign and finds the one of MONOTONIC_USEC. If there is none, npos + 1 is 0,
    // atoll reads a letter and gives 0, and the check below fails.
    long long usec =
        std::atoll(reloading.c_str() + reloading.find('=', 12) + 1);
    EXPECT_GT(usec, 0);
    EXPECT_LE(usec, now.tv_sec * 1000000LL + now.tv_nsec / 1000);
    EXPECT_EQ(notify.next(), "READY=1") << server->transcript();
  }
  // The last file written was the faulty one, so this update shows the server still working with
  // the settings it had before.
  EXPECT_TRUE(updated("198.51.100.2")) << server->transcript();

  // Every 200 ms: a few within 3 s, however busy the machine.
  auto deadline = Steady::now() + std::chrono::seconds(20);
  // Earlier calls of next() may have counted some already, so the loop looks for three more than
  // that.
  int before = notify.watchdogs();
  while (notify.watchdogs() < before + 3 && Steady::now() < deadline) {
    // Pings are swallowed inside next(), so "" is the expected result. Any other state sent in
    // this time would fail here.
    EXPECT_EQ(notify.next(milliseconds(500)), "");
  }
  EXPECT_GE(notify.watchdogs(), before + 3) << server->transcript();

  server->signal(SIGTERM);
  // Pings still waiting in the socket are passed over, so the first other datagram must be this
  // one.
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(server->waitForExit(milliseconds(10000)), std::optional<int>(0));
}

// LISTEN_PID and LISTEN_FDS set by a shell that then becomes the server.
TEST_F(SystemdTest, RefusesSocketsItCannotServe) {
  struct Case {
    const char* name;
    const char* shell;  // before exec
    bool listenSetting;
    const char* line;  // a line it writes
    bool refused;      // it exits 1 at once
  };
  // The shell's $$ stays true for the server because exec keeps the process ID. LISTEN_PID=1 names
  // another process, so the server must ignore descriptor 3 and depend on its listen setting.
  // Handed descriptors start at 3, which is why the shell opens /dev/null there.
  const Case cases[] = {
      {"a file", "export LISTEN_PID=$$ LISTEN_FDS=1; exec 3</dev/null", false,
       "LISTEN_FDS: descriptor 3 systemd handed over is not a socket", true},
      {"no count", "export LISTEN_PID=$$ LISTEN_FDS=two", true,
       "LISTEN_FDS: two is no count of sockets", true},
      {"another process's, no listen",
       "export LISTEN_PID=1 LISTEN_FDS=1; exec 3</dev/null", false,
       "listen: no address to listen on, and systemd handed over no socket",
       true},
      {"another process's, listen given",
       "export LISTEN_PID=1 LISTEN_FDS=1; exec 3</dev/null", true,
       "serving HTTP on [::]:8080, 0.0.0.0:8080 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listenSetting) {
      fixture_->writeSettings({});
    } else {
      writeWithoutListen();
    }
    ServerProcess server(
        &fixture_->where(), "sh",
        {"-c", std::string(c.shell) + "; exec " + DDNS_SERVER_PROGRAM +
                   " --config " + fixture_->settingsPath()});
    EXPECT_TRUE(server.waitForLine(c.line, milliseconds(20000)))
        << server.transcript();
    if (c.refused) {
      auto status = server.waitForExit(milliseconds(20000));
      // The status is in the form wait gives, so WIFEXITED must hold before the exit code can be
      // read. A crash by a signal does not pass as a refusal.
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
          << server.transcript();
    } else {
      server.signal(SIGTERM);
      EXPECT_NE(server.waitForExit(milliseconds(10000)), std::nullopt);
    }
  }

  // A datagram socket, as systemd-socket-activate --datagram hands it.
  writeWithoutListen();
  // activate() has no parameter for --datagram, so the command line is spelled out here.
  auto server = std::make_unique<ServerProcess>(
      &fixture_->where(), kActivate,
      std::vector<std::string>{"--datagram", "-l", "127.0.0.1:8080",
                               DDNS_SERVER_PROGRAM, "--config",
                               fixture_->settingsPath()});
  ASSERT_TRUE(server->waitForLine("Listening on", milliseconds(20000)))
      << server->transcript();
  // /dev/udp is a path bash itself interprets, so plain sh would not do. The datagram plays the
  // part of the first connection and starts the server.
  shell(fixture_->where(), "bash -c 'echo x > /dev/udp/127.0.0.1/8080'");
  EXPECT_TRUE(server->waitForLine(
      "LISTEN_FDS: descriptor 3 systemd handed over is not a stream socket",
      milliseconds(20000)))
      << server->transcript();
  EXPECT_NE(server->waitForExit(milliseconds(10000)), std::nullopt);
}

// The zone's key from $CREDENTIALS_DIRECTORY, under each name systemd may
// give it; none there is a fault that names where it looked.
TEST_F(SystemdTest, ReadsSecretsFromTheCredentialsDirectory) {
  std::string key;
  std::ifstream in(fixture_->dns().keyFile());
  // Copied through stream buffer iterators, which keep whitespace and newlines, so the credential
  // is the same as the key file byte for byte.
  key.assign(std::istreambuf_iterator<char>(in), {});
  ScratchDirectory credentials;
  struct Case {
    const char* name;
    const char* setting;  // tsig_key_file
    const char* file;     // in the credentials directory; null: none
    const char* fault;    // null: serves
  };
  // A slash in the setting becomes an underscore in the credential's name: private/zone.key is
  // found as private_zone.key. The second case finds that same file from the bare name zone.key.
  const Case cases[] = {
      {"by its name", "zone.key", "zone.key", nullptr},
      {"as a directory's file", "zone.key", "private_zone.key", nullptr},
      {"its folder joined", "private/zone.key", "private_zone.key", nullptr},
      {"nowhere", "gone.key", nullptr, "/gone.key nor "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so a file left by the case before could answer for this one.
    std::filesystem::remove(credentials.path() + "/zone.key");
    std::filesystem::remove(credentials.path() + "/private_zone.key");
    if (c.file != nullptr) credentials.write(c.file, key);
    ServerSettings settings;
    settings.keyFile = c.setting;
    fixture_->writeSettings(settings);
    // env sets the variable and then becomes the server, so the signals below reach the server
    // itself.
    ServerProcess server(
        &fixture_->where(), "env",
        {"CREDENTIALS_DIRECTORY=" + credentials.path(), DDNS_SERVER_PROGRAM,
         "--config", fixture_->settingsPath()});
    if (c.fault == nullptr) {
      ASSERT_TRUE(server.waitUntilServing()) << server.transcript();
      // The index plus one gives .1, .2 and .3, a new address for each case that serves. The
      // update must be signed with the key just found, so a good reply also proves the key was
      // read correctly.
      EXPECT_TRUE(
          updated(std::string("198.51.100.") + std::to_string(&c - cases + 1)))
          << server.transcript();
      // A reload looks in the same directory.
      std::size_t from = server.lineCount();
      server.signal(SIGHUP);
      EXPECT_TRUE(
          server.waitForLine("settings reloaded", milliseconds(20000), from))
          << server.transcript();
    } else {
      // The line must hold the directory's path followed by "/gone.key nor ", so the message has
      // to name the full place it tried.
      EXPECT_TRUE(
          server.waitForLine(credentials.path() + c.fault, milliseconds(20000)))
          << server.transcript();
    }
    server.signal(SIGTERM);
    EXPECT_NE(server.waitForExit(milliseconds(10000)), std::nullopt);
  }

  // The TLS key likewise, the certificate from its path; by hand, with no
  // such directory, both keys lie beside the settings.
  std::ifstream pem(std::string(DDNS_TEST_CERT_DIR) + "/server.key");
  std::string tlsKey(std::istreambuf_iterator<char>(pem), {});
  std::filesystem::create_directories(fixture_->scratch().path() + "/private");
  fixture_->scratch().write("private/zone.key", key);
  fixture_->scratch().write("private/server.key", tlsKey);
  ServerSettings withTls;
  withTls.tls = true;
  // Only the two key settings are replaced by relative paths. The certificate's line keeps the
  // path it had, because "tls_key" does not match "tls_certificate".
  std::string text = fixture_->settingsText(withTls);
  std::string settings;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("tls_key")) line = "tls_key = \"private/server.key\"";
    if (line.starts_with("tsig_key_file")) {
      line = "tsig_key_file = \"private/zone.key\"";
    }
    settings += line + "\n";
  }
  fixture_->scratch().write("server.toml", settings);
  struct Check {
    const char* name;
    std::vector<std::string> environment;
    const char* credential;  // private_server.key written when not null
    int status;
    std::string line;
  };
  // The relative paths are the same in the three checks. They resolve beside server.toml without
  // the variable and in the credentials directory with it, and the last check shows that the files
  // beside the settings are then no fallback.
  const Check checks[] = {
      {"by hand", {}, nullptr, 0, ": ok"},
      {"a credential",
       {"CREDENTIALS_DIRECTORY=" + credentials.path()},
       "private_server.key",
       0,
       ": ok"},
      {"no credential",
       {"CREDENTIALS_DIRECTORY=" + credentials.path()},
       nullptr,
       1,
       "tls_key: found neither " + credentials.path() + "/private/server.key"},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    // Removed so that the last check cannot find the key written for the one before. The zone's
    // key is written again for every check, which leaves the TLS key as the only one that can be
    // absent.
    std::filesystem::remove(credentials.path() + "/private_server.key");
    credentials.write("private_zone.key", key);
    if (c.credential != nullptr) credentials.write(c.credential, tlsKey);
    std::vector<std::string> args = c.environment;
    args.insert(args.end(), {DDNS_SERVER_PROGRAM, "check-config", "--config",
                             fixture_->settingsPath()});
    // check-config ends by itself, so no signal is sent and its exit code is the result.
    ServerProcess check(nullptr, "env", args);
    auto status = check.waitForExit(milliseconds(20000));
    EXPECT_TRUE(status && WIFEXITED(*status) &&
                WEXITSTATUS(*status) == c.status)
        << check.transcript();
    // Looked for after the exit, as the transcript outlives the process.
    EXPECT_TRUE(check.waitForLine(c.line, milliseconds(20000)))
        << check.transcript();
  }
}

}  // namespace
}  // namespace ddns::server::test
