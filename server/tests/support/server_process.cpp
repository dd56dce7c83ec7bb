/*
 * Spawns a program, optionally inside a network namespace, and collects what it prints. Both
 * constructors build a command line and hand it to start(), which sets up the pipes, spawns the
 * child and leaves one reader thread on each output. The readers split the bytes into lines and
 * append them to a list shared under mutex_; waiting callers sleep on arrived_ until a line comes
 * or both outputs close. The exit status is kept once the child is reaped, and after that its pid
 * is no longer used.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/program.h"

namespace ddns::server::test {

ScratchDirectory::ScratchDirectory() {
  // mkdtemp replaces the six X's in place, so the pattern must be a writable array and holds the
  // real path afterwards.
  char pattern[] = "/tmp/ddns-server-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("cannot make a directory under /tmp");
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::write(const std::string& name,
                                    const std::string& text) const {
  std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::trunc) << text;
  return file;
}

ServerProcess::ServerProcess(const ddns::test::Namespace* where,
                             std::vector<std::string> args,
                             std::optional<std::string> input) {
  // DDNS_TEST_OTHER_PROGRAM names another build of the server (a static one,
  // or one for another processor, which the emulator DDNS_TEST_EMULATOR
  // names runs).
  std::vector<std::string> command;
  const char* other = std::getenv("DDNS_TEST_OTHER_PROGRAM");
  // An empty variable counts as unset.
  if (other != nullptr && *other != '\0') {
    if (ddns::test::programRunsEmulated())
      command.push_back(std::getenv("DDNS_TEST_EMULATOR"));
    command.push_back(other);
  } else {
    command.push_back(DDNS_SERVER_PROGRAM);
  }
  command.insert(command.end(), std::make_move_iterator(args.begin()),
                 std::make_move_iterator(args.end()));
  start(where, std::move(command), std::move(input));
}

ServerProcess::ServerProcess(const ddns::test::Namespace* where,
                             const std::string& program,
                             std::vector<std::string> args,
                             std::optional<std::string> input) {
  args.insert(args.begin(), program);
  start(where, std::move(args), std::move(input));
}

void ServerProcess::start(const ddns::test::Namespace* where,
                          std::vector<std::string> command,
                          std::optional<std::string> input) {
  std::vector<std::string> argv;
  if (where != nullptr) argv = where->launcher();
  for (auto& arg : command) argv.push_back(std::move(arg));
  std::vector<char*> pointers;
  // These pointers lead into argv's strings, so argv must be complete first: growing it later
  // could move the strings and leave the pointers dangling.
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec leaves the child only the copies made by dup2 below. If it inherited the write
  // end of its own input pipe, it would never see the end of its input.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (input && ::pipe2(in, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  }
  // The child gets PATH and, when set, ASAN_OPTIONS; no other variable of the test's environment
  // reaches it.
  std::vector<char*> environment;
  std::string path = std::string("PATH=") +
                     (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  environment.push_back(path.data());
  // The sanitizer build's reports end the program with an error; they go to
  // standard error, where the test shows them.
  std::string asan;
  if (const char* options = std::getenv("ASAN_OPTIONS")) {
    asan = std::string("ASAN_OPTIONS=") + options;
    environment.push_back(asan.data());
  }
  environment.push_back(nullptr);
  int rc = posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(),
                        environment.data());
  // The child has its own copies by now. The parent must give up its write ends, or the readers
  // would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (input) {
    ::close(in[0]);
    std::size_t done = 0;
    // A write may take only part of the input, so it goes on from where the last one stopped.
    // Closing the pipe afterwards tells the child that the input is complete.
    while (done < input->size()) {
      ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  }
  // No reader owns the pipes yet, and a constructor that throws gets no destructor call, so the
  // read ends are closed here.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Each thread owns its descriptor and closes it when read() ends.
  outReader_ = std::thread([this, fd = out[0]] { read(fd, true); });
  errReader_ = std::thread([this, fd = err[0]] { read(fd, false); });
}

ServerProcess::~ServerProcess() {
  // Kill and reap come before the joins, because a reader returns only once its pipe has closed. A
  // process already reaped is skipped, since its pid may belong to another by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Runs on a reader thread until end of file or an error. A chunk can end in mid-line: from
// "ab\ncd" the line "ab" is stored and "cd" waits in pending for the next chunk.
void ServerProcess::read(int fd, bool isOutput) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    std::size_t start = 0;
    {
      std::lock_guard lock(mutex_);
      while ((end = pending.find('\n', start)) != std::string::npos) {
        if (keep_) {
          lines_.push_back(pending.substr(start, end - start));
          // Grows in step with lines_, so one index serves both.
          fromOutput_.push_back(isOutput);
        }
        start = end + 1;
      }
      arrived_.notify_all();
    }
    pending.erase(0, start);
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Text after the last newline still counts as a line.
  if (!pending.empty()) {
    lines_.push_back(pending);
    fromOutput_.push_back(isOutput);
  }
  // Lowered only after the last line is stored, under the same lock, so a waiter that sees zero
  // has every line before it.
  --openOutputs_;
  arrived_.notify_all();
}

std::optional<std::string> ServerProcess::waitForLine(
    const std::function<bool(const std::string&)>& wanted, milliseconds timeout,
    std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (std::size_t next = from;;) {
    for (; next < lines_.size(); ++next) {
      // The predicate runs with mutex_ held, so it must not call lines() or other methods that
      // take the lock.
      if (wanted(lines_[next])) return lines_[next];
    }
    // Checked after the scan, so a match among the last lines is found even when the program has
    // ended.
    if (openOutputs_ == 0) return std::nullopt;
    // A timeout ends the wait only if no unread line is there; lines that came in at the last
    // moment are scanned first.
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout &&
        next == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> ServerProcess::waitForLine(std::string_view text,
                                                      milliseconds timeout,
                                                      std::size_t from) {
  std::string wanted(text);
  return waitForLine(
      [&](const std::string& line) {
        return line.find(wanted) != std::string::npos;
      },
      timeout, from);
}

bool ServerProcess::waitUntilServing(milliseconds timeout) {
  return waitForLine(
             [](const std::string& line) {
               return line.starts_with("serving");
             },
             timeout)
      .has_value();
}

std::vector<std::string> ServerProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t ServerProcess::lineCount() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> ServerProcess::outputLines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (fromOutput_[i]) out.push_back(lines_[i]);
  }
  return out;
}

std::string ServerProcess::transcript() {
  std::string text;
  // lines() takes the lock and returns a copy, so the text is built without holding up the
  // readers.
  for (const auto& line : lines()) text += "  | " + line + "\n";
  return text;
}

void ServerProcess::dropLines() {
  std::lock_guard lock(mutex_);
  // Lines stored earlier stay. The readers go on emptying the pipes, so the program does not block
  // on a full one.
  keep_ = false;
}

void ServerProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

// Polls every 10 ms and checks at least once, even with a zero timeout. The result is the raw wait
// status: on Linux an exit code of 3 comes back as 768, so use WEXITSTATUS and its kin.
std::optional<int> ServerProcess::waitForExit(milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace ddns::server::test
