// Runs code or whole programs and collects what they print on standard output.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ddns::test {

// Calls `body` with standard output sent to a file, and returns what it wrote.
std::string captureStdout(const std::function<void()>& body);

// `text` split at each "\n"; a last line without one is kept.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Runs `body` in a child process with a network namespace of its own, in
// which only the loopback interface is up, and returns what it printed.
// Needs root; `setup` runs as a shell command inside the namespace first.
std::string runInNewNetworkNamespace(const std::function<void()>& body,
                                     const std::string& setup = "");

// True when the program under test is the Windows build, run under wine
// (DDNS_TEST_WINE_PROGRAM names it).
bool programRunsUnderWine();

// True when the program under test runs under an emulator
// (DDNS_TEST_EMULATOR names it).
bool programRunsEmulated();

// The port of the IP-echo URL built into the program under test:
// DDNS_TEST_ECHO_PORT in the environment when another build is tested, else
// the test copy's.
int echoPort();

// True when this process may make network namespaces.
bool canMakeNetworkNamespaces();

#ifndef _WIN32
// The program under test as a child process, with exactly the environment
// given, its standard output read through a pipe or a pseudo-terminal.
class Program {
 public:
  enum class Output { kPipe, kTerminal };

  // `launcher` (e.g. {"ip", "netns", "exec", "name"}) goes before the path.
  // `path` names another build of the program; empty: the test copy.
  // kTerminal gives it a pseudo-terminal in raw mode, so "\n" stays "\n".
  explicit Program(std::map<std::string, std::string> environment,
                   std::vector<std::string> launcher = {},
                   std::string path = "", Output output = Output::kPipe);
  ~Program();  // kills the program
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads until `count` lines have arrived in all, or `timeout` has passed;
  // returns every line read so far.
  std::vector<std::string> waitForLines(std::size_t count,
                                        std::chrono::milliseconds timeout);
  // When each line read so far arrived, as seen by a reader that waits in
  // waitForLines.
  const std::vector<std::chrono::steady_clock::time_point>& arrivals() const {
    return arrivals_;
  }
  // Closes the read end of the pipe, so the program's next write fails.
  void closeOutput();
  // Makes the pipe hold at most `bytes` (a page at least) unread.
  void limitOutputPipe(int bytes);
  // True while the program has not exited.
  bool running();
  int pid() const { return pid_; }
  // Waits up to `timeout` for the program to end by itself and returns its
  // wait status, or nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Kills the program and returns what it used over its whole life, every
  // thread included.
  rusage stop();

 private:
  int pid_ = -1;
  int outFd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};
#endif  // _WIN32

}  // namespace ddns::test
