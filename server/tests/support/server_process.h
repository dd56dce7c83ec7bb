// The real ddns-keeper-server (or another program the tests start beside
// it) as a process in a test's network namespace:
// started with arguments, its standard output and error read line by line as
// they come, signalled, and killed with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/whole_program.h"

namespace ddns::server::test {

using std::chrono::milliseconds;

// A directory of the test's own under /tmp, removed with the object.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to the file `name` in it and returns the file's path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

class ServerProcess {
 public:
  // Runs the server under test (DDNS_SERVER_PROGRAM, or the build that
  // DDNS_TEST_OTHER_PROGRAM names) with `args` inside `where` (nullptr:
  // here), with standard input from /dev/null, or from `input` when given.
  explicit ServerProcess(const ddns::test::Namespace* where,
                         std::vector<std::string> args,
                         std::optional<std::string> input = std::nullopt);
  // The same for another program (nginx, wrk), looked up on PATH.
  ServerProcess(const ddns::test::Namespace* where, const std::string& program,
                std::vector<std::string> args,
                std::optional<std::string> input = std::nullopt);
  ~ServerProcess();  // SIGKILL, when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the first line (from either output) for which `wanted` holds,
  // from line `from` on; returns it, or nothing once `timeout` has passed or
  // both outputs have closed.
  std::optional<std::string> waitForLine(
      const std::function<bool(const std::string&)>& wanted,
      milliseconds timeout, std::size_t from = 0);
  // The same for the first line that holds `text`.
  std::optional<std::string> waitForLine(std::string_view text,
                                         milliseconds timeout,
                                         std::size_t from = 0);
  // Waits for the line that says it serves; false when it exits first.
  bool waitUntilServing(milliseconds timeout = milliseconds(30000));

  // Every line so far, standard output's and error's in the order read.
  std::vector<std::string> lines();
  std::size_t lineCount();
  // Standard output's lines alone.
  std::vector<std::string> outputLines();
  std::string transcript();  // every line, for failure messages

  // From now on lines are read and dropped (a bench makes millions).
  void dropLines();

  void signal(int number);
  // The exit status (as waitpid gives it) once it ends within `timeout`.
  std::optional<int> waitForExit(milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  // Starts `command` (the program, then its arguments).
  void start(const ddns::test::Namespace* where,
             std::vector<std::string> command,
             std::optional<std::string> input);
  void read(int fd, bool isOutput);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::vector<bool> fromOutput_;
  int openOutputs_ = 2;
  bool keep_ = true;
  std::thread outReader_, errReader_;
};

}  // namespace ddns::server::test
