/*
 * Measures how much resident memory the server takes with many idle connections open. For each
 * server build and each kind of connection it starts a new server, reads its memory at rest, opens
 * the connections, and reads the memory again while they are still held. The differences and
 * totals go to the report. The client sockets and TLS sessions live in this process, so their cost
 * isn't part of the server's figures.
 */
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parts.h"

namespace ddns::server::bench {
namespace {

// Sets how many source addresses are used too: the last connection, 999, gives 999 / 16 = 62 and
// so 127.0.1.63.
constexpr int kIdle = 1000;

// 16 from each loopback address, the most one address may hold.
std::string sourceFor(int i) { return "127.0.1." + std::to_string(1 + i / 16); }

const char kRequest[] = "GET /healthz HTTP/1.1\r\nHost: api.test\r\n\r\n";

// Reads until a whole reply to kRequest (a short body) has come.
bool readsReply(const std::function<int(char*, int)>& read) {
  // The search runs over everything received so far, because the end of the headers and the body
  // may arrive in separate reads. Zero or less from `read`, a closed connection or an error, means
  // the reply never became whole.
  std::string data;
  char buffer[1024];
  while (data.find("\r\n\r\nok\n") == std::string::npos) {
    int n = read(buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Owns the sockets and TLS objects and releases them when it goes out of scope, also when opening
// fails halfway. Sessions go before the sockets they use; SSL_set_fd leaves closing the descriptor
// to its owner, hence the separate close. It is filled through a reference and must not be copied,
// as two copies would release the same handles.
struct Connections {
  std::vector<int> fds;
  std::vector<SSL*> sessions;
  SSL_CTX* context = nullptr;
  ~Connections() {
    for (SSL* session : sessions) SSL_free(session);
    for (int fd : fds) ::close(fd);
    if (context != nullptr) SSL_CTX_free(context);
  }
};

// kIdle connections to the server at `port`: with `request`, each sends one
// request and reads its reply first (a kept connection), over TLS with
// `tls`; without, each only connects.
void open(Stage& stage, int port, bool request, bool tls, Connections& out) {
  // With `tls` a request is sent whatever `request` says, as the TLS branch below comes first.
  if (tls) {
    out.context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(
        out.context, (std::string(DDNS_TEST_CERT_DIR) + "/ca.pem").c_str(),
        nullptr);
    // With this, a server certificate that doesn't chain to the test CA makes SSL_connect fail,
    // which ends the bench.
    SSL_CTX_set_verify(out.context, SSL_VERIFY_PEER, nullptr);
  }
  for (int i = 0; i < kIdle; ++i) {
    int fd = test::connectIn(stage.server().where(), "127.0.0.1", port,
                             sourceFor(i));
    if (fd < 0) throw std::runtime_error("cannot connect to the server");
    // Stored before anything that may throw, so that the destructor closes it; the session below
    // is handed over just as early.
    out.fds.push_back(fd);
    if (tls) {
      SSL* session = SSL_new(out.context);
      out.sessions.push_back(session);
      SSL_set_fd(session, fd);
      SSL_set_tlsext_host_name(session, "localhost");
      if (SSL_connect(session) != 1) throw std::runtime_error("TLS failed");
      // The size less one leaves out the string's terminating NUL, which is no part of the
      // request.
      SSL_write(session, kRequest, sizeof kRequest - 1);
      if (!readsReply([&](char* b, int n) { return SSL_read(session, b, n); }))
        throw std::runtime_error("no reply over TLS");
    } else if (request) {
      ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
      if (!readsReply([&](char* b, int n) {
            return static_cast<int>(
                ::recv(fd, b, static_cast<std::size_t>(n), 0));
          }))
        throw std::runtime_error("no reply");
    }
  }
}

}  // namespace

// Reports the figures of each case for this build and, where there is one, the static build.
void measureIdleMemory(Report& report, Stage& stage) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // This process holds a descriptor for each of the 1,000 connections besides its own, which a
  // common soft limit of 1024 barely allows. Processes started from here on inherit the raised
  // limit.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  struct Build {
    const char* key;      // before each figure's key
    const char* label;    // its name in the labels
    std::string program;  // empty: this build's
  };
  std::vector<Build> builds = {{"", "", ""}};
  const std::string staticServer = DDNS_BENCH_STATIC_SERVER;
  if (!staticServer.empty() && ::access(staticServer.c_str(), X_OK) == 0) {
    builds.push_back({"static_", "static ", staticServer});
  } else {
    report.text("static_server", "the static server", "not built");
  }
  struct Case {
    const char* key;
    const char* label;
    bool tls;
    bool request;
  };
  const Case cases[] = {
      {"rss_1000_connected_kib", "1,000 connections that sent nothing", false,
       false},
      {"rss_1000_kept_kib", "1,000 kept connections after a request each",
       false, true},
      {"rss_1000_kept_tls_kib",
       "1,000 kept TLS connections after a request each", true, true},
  };
  for (const auto& build : builds) {
    for (const auto& c : cases) {
      // A new server for every case: memory that an allocator kept from an earlier case would
      // otherwise blur both readings.
      auto server = startServer(stage, c.tls, build.program);
      int pid = server->pid();
      std::this_thread::sleep_for(milliseconds(300));
      auto rest = residentKiB(pid);
      // Declared after the server, so destroyed before it: the connections close first, then the
      // server goes, at the end of each round.
      Connections connections;
      open(stage, c.tls ? test::kHttpsPort : test::kHttpPort, c.request, c.tls,
           connections);
      // The connections are well inside their 15 s; let the allocator settle.
      std::this_thread::sleep_for(milliseconds(500));
      // Has to be read while `connections` is in scope, since leaving it closes them all.
      auto loaded = residentKiB(pid);
      std::string prefix =
          std::string("the ") + build.label + (c.tls ? "TLS server" : "server");
      // An empty reading stays empty and is reported as n/a rather than as 0.
      auto mib = [](std::optional<double> kib) {
        return kib ? std::optional<double>(*kib / 1024) : std::nullopt;
      };
      // The keys are built from parts: "static_" with "rss_1000_kept_kib" and "_rest" gives
      // "static_rss_1000_kept_kib_rest".
      std::string key = build.key + std::string(c.key);
      report.number(key + "_rest", prefix + " at rest (RSS)", mib(rest.all),
                    "MiB", 2);
      report.number(key, prefix + ": RSS with " + c.label, mib(loaded.all),
                    "MiB", 2);
      report.number(
          key + "_anonymous",
          "  of it anonymous (the server's own; at rest " +
              std::to_string(static_cast<int>(rest.anonymous.value_or(0))) +
              " KiB)",
          mib(loaded.anonymous), "MiB", 2);
      report.number(
          key + "_files",
          std::string("  of it files (") +
              (build.program.empty() ? "program and libraries"
                                     : "the program alone") +
              "; at rest " +
              std::to_string(static_cast<int>(rest.files.value_or(0))) +
              " KiB)",
          mib(loaded.files), "MiB", 2);
      // The growth needs both readings. From 4096 KiB at rest to 6096 KiB loaded it is 2000 * 1024
      // / 1000 = 2048 bytes a connection. Anonymous pages are used because file pages, such as
      // program code touched for the first time, don't grow with the number of connections.
      if (rest.anonymous && loaded.anonymous) {
        report.number(
            key + "_per_connection_bytes", "  anonymous memory a connection",
            (*loaded.anonymous - *rest.anonymous) * 1024 / kIdle, "B", 0);
      }
    }
  }
}

}  // namespace ddns::server::bench
