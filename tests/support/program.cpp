/*
 * Runs code or the whole program under test and collects its output. The free functions capture
 * what a callback prints, either in this process or in a forked child with its own network
 * namespace. Program starts the executable, directly or under wine or an emulator, with its output
 * on a pipe or a pseudo-terminal. Its methods share the output descriptor and the pid; -1 in
 * either means that it has been closed or reaped, and the methods that follow check for that.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ddns::test {
namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // A read error ends the loop just as the end of the file does, and the text so far is returned.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::string captureStdout(const std::function<void()>& body) {
  // Text buffered earlier has to go to the real standard output before the descriptor is swapped.
  // The flush after body() sends its text to the file in the same way.
  std::fflush(stdout);
  char path[] = "/tmp/ddns-stdout-XXXXXX";
  // A file takes any amount of output without a reader, where a pipe would block body() once full.
  // Swapping the descriptor also catches output of child processes.
  int file = ::mkstemp(path);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::lseek(file, 0, SEEK_SET);
  std::string text = readAll(file);
  ::close(file);
  ::unlink(path);
  return text;
}

bool programRunsUnderWine() {
  const char* program = std::getenv("DDNS_TEST_WINE_PROGRAM");
  return program != nullptr && *program != '\0';
}

bool programRunsEmulated() {
  const char* emulator = std::getenv("DDNS_TEST_EMULATOR");
  return emulator != nullptr && *emulator != '\0';
}

int echoPort() {
  const char* port = std::getenv("DDNS_TEST_ECHO_PORT");
  return port != nullptr && *port != '\0' ? std::atoi(port)
                                          : DDNS_TEST_ECHO_PORT;
}

bool canMakeNetworkNamespaces() {
  // Making a namespace needs root, and setting it up needs the ip command.
  return ::geteuid() == 0 && std::system("command -v ip >/dev/null 2>&1") == 0;
}

// Returns what body prints in the child. The child's exit status is not passed on, so a namespace
// that cannot be made or set up gives an empty string.
std::string runInNewNetworkNamespace(const std::function<void()>& body,
                                     const std::string& setup) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  // Otherwise the child would inherit the buffered text and print it a second time, into the pipe.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    if (::unshare(CLONE_NEWNET) != 0) _exit(2);
    std::string commands = "ip link set lo up";
    if (!setup.empty()) commands += " && " + setup;
    if (std::system((commands + " >/dev/null 2>&1").c_str()) != 0) _exit(3);
    body();
    // _exit does not flush stdio, so body's last output would be lost. It also skips the exit
    // handlers that the child inherited from the test process.
    std::fflush(stdout);
    _exit(0);
  }
  ::close(out[1]);
  // The child's work is bounded by the client's own limits; this bounds a
  // child that hangs anyway.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Recomputed on each pass, so the 60 seconds bound the whole run and not each wait.
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// Builds the command as launcher, then wine or the emulator, then the program. An explicit path
// turns off both environment overrides, and wine wins over DDNS_TEST_OTHER_PROGRAM because it
// fills in path first. The child gets only the variables in `environment`, not those of this
// process.
Program::Program(std::map<std::string, std::string> environment,
                 std::vector<std::string> launcher, std::string path,
                 Output output) {
  int out[2];  // the read end, and the program's standard output
  if (output == Output::kTerminal) {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode turns off output processing, which would otherwise make "\r\n" of each "\n" the
    // program writes.
    termios mode{};
    if (out[1] < 0 || ::tcgetattr(out[1], &mode) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    ::cfmakeraw(&mode);
    ::tcsetattr(out[1], TCSANOW, &mode);
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = std::move(launcher);
  // DDNS_TEST_WINE_PROGRAM names the Windows build of the program under
  // test, which then runs under wine in the prefix WINEPREFIX names.
  if (path.empty() && programRunsUnderWine()) {
    args.push_back("wine");
    path = std::getenv("DDNS_TEST_WINE_PROGRAM");
    for (const char* name : {"WINEPREFIX", "HOME", "PATH"}) {
      // emplace keeps a value that the test has already set.
      if (const char* value = std::getenv(name))
        environment.emplace(name, value);
    }
    environment.emplace("WINEDEBUG", "-all");
  }
  // DDNS_TEST_OTHER_PROGRAM names another build of the program under test
  // (a static one, or one for another processor, which the emulator
  // DDNS_TEST_EMULATOR names runs).
  const char* other = std::getenv("DDNS_TEST_OTHER_PROGRAM");
  if (path.empty() && other != nullptr && *other != '\0') {
    if (programRunsEmulated())
      args.push_back(std::getenv("DDNS_TEST_EMULATOR"));
    path = other;
  }
  args.push_back(path.empty() ? std::string(DDNS_PROGRAM_UNDER_TEST)
                              : std::move(path));
  std::vector<std::string> env;
  for (const auto& [name, value] : environment)
    env.push_back(name + "=" + value);
  // These arrays point into the strings of args and env, which must not change until the spawn is
  // done.
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 loses close-on-exec and survives in the child; the originals close
  // there. Standard input reads as empty.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  pid_t pid = -1;
  // The launcher, if any, is looked up on this process's PATH: the program's
  // own environment may have none.
  int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error instead of setting errno. No destructor runs after a throw
  // here, so the read end is closed by hand.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  pid_ = pid;
  outFd_ = out[0];
}

Program::~Program() {
  if (outFd_ >= 0) ::close(outFd_);
  // pid_ is -1 once waitForExit or stop has reaped the child, so a pid that the system has reused
  // is not killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Returns all lines since the start, not just new ones: more than `count` if they came together,
// fewer on a timeout or at the end of the output.
std::vector<std::string> Program::waitForLines(
    std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines_.size() < count && outFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{outFd_, POLLIN, 0};
    if (left.count() <= 0 ||
        ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    // The end shows as 0 on a pipe, but as an error on a pseudo-terminal whose other side is
    // closed.
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
    const auto now = std::chrono::steady_clock::now();
    // Reading "a\nb" adds the line "a" and keeps "b" in pending_ until its newline comes. Lines
    // completed by one read share one arrival time, and arrivals_ stays in step with lines_.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      arrivals_.push_back(now);
      pending_.erase(0, end + 1);
    }
  }
  return lines_;
}

void Program::limitOutputPipe(int bytes) {
  ::fcntl(outFd_, F_SETPIPE_SZ, bytes);
}

void Program::closeOutput() {
  ::close(outFd_);
  // waitForLines then returns what it has without reading, and the destructor does not close the
  // descriptor again.
  outFd_ = -1;
}

// Gives the raw wait status, to be taken apart with WIFEXITED and the like: exit code 1 is 256 on
// Linux. The child is checked at least once, even with a timeout of 0.
std::optional<int> Program::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return status;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    ::usleep(20000);
  }
}

rusage Program::stop() {
  rusage usage{};
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
  }
  return usage;
}

bool Program::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid does not block: it returns 0 while the child runs and its pid once it
  // has ended.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

}  // namespace ddns::test
