#include "support/loopback_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ddns::test {
namespace {

std::string scratchPath(const std::string& what) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  std::ostringstream path;
  path << (dir != nullptr && *dir != '\0' ? dir : "/tmp") << "/ddns-test-"
       << ::getpid() << "-" << counter++ << "-" << what;
  return path.str();
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(
          static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the server's first line, "PORT n", waiting at most `seconds`.
int readPort(int fd, int seconds) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0) return 0;
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return 0;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  int port = 0;
  std::sscanf(line.c_str(), "PORT %d", &port);
  return port;
}

}  // namespace

std::string testCAFile() { return DDNS_TEST_CERT_DIR "/ca.pem"; }

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return "";
}

LoopbackServer::LoopbackServer(ServerOptions options)
    : options_(std::move(options)), logPath_(scratchPath("server.log")) {
  std::string scriptPath = scratchPath("script.json");
  std::ofstream(scriptPath) << options_.script;

  std::vector<std::string> args = options_.launcher;
  args.insert(
      args.end(),
      {DDNS_PYTHON, DDNS_TEST_SUPPORT_DIR "/loopback_server.py", "--script",
       scriptPath, "--log", logPath_, "--port", std::to_string(options_.port)});
  if (options_.tls || options_.proxy) {
    args.insert(args.end(), {"--cert", DDNS_TEST_CERT_DIR "/server.pem",
                             "--key", DDNS_TEST_CERT_DIR "/server.key"});
  }
  if (options_.proxy) args.push_back("--proxy");
  if (options_.stallHandshake) args.push_back("--stall-handshake");

  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  stdinFd_ = toChild[1];
  if (rc != 0) {
    ::close(fromChild[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  pid_ = pid;
  port_ = readPort(fromChild[0], 20);
  ::close(fromChild[0]);
  if (port_ == 0) throw std::runtime_error("the loopback server did not start");
  std::remove(scriptPath.c_str());
}

LoopbackServer::~LoopbackServer() {
  // Closing its standard input ends the server; the kill covers a server
  // stuck in a stall.
  ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::remove(logPath_.c_str());
}

std::string LoopbackServer::url(const std::string& path) const {
  std::string base = options_.tls ? "https://localhost:" : "http://127.0.0.1:";
  return base + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::vector<RecordedRequest> requests;
  std::ifstream log(logPath_);
  std::string line;
  while (std::getline(log, line)) {
    auto fields = splitTabs(line);
    if (fields[0] == "REQ" && fields.size() == 4) {
      requests.push_back(
          {std::stoi(fields[1]), unescape(fields[2]), unescape(fields[3]), {}});
    } else if (fields[0] == "H" && !requests.empty()) {
      requests.back().headers.emplace_back(
          unescape(fields[1]), fields.size() > 2 ? unescape(fields[2]) : "");
    }
  }
  return requests;
}

int LoopbackServer::connections() const {
  std::ifstream log(logPath_);
  std::string line;
  int count = 0;
  while (std::getline(log, line)) count += line.rfind("CONN\t", 0) == 0;
  return count;
}

int LoopbackServer::tlsHandshakes() const {
  std::ifstream log(logPath_);
  std::string line;
  int count = 0;
  while (std::getline(log, line)) count += line.rfind("TLS\t", 0) == 0;
  return count;
}

}  // namespace ddns::test
