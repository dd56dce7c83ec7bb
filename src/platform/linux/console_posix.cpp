#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"

namespace ddns::platform {

// One write for the line; the loop only finishes a write that a signal or a
// full pipe cut short.
void writeToStandardOutput(const std::string& whole) {
  const char* data = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

namespace {

// A description of its own for a pipe on standard output, opened without
// blocking: a write to it of up to PIPE_BUF bytes goes in whole or not at all,
// and never waits, whoever else writes to the pipe. Standard output's own
// description is shared with whoever started the program, so its flags are
// left alone.
int pipeWithoutWaiting() {
  static const int fd = [] {
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode)) {
      return -1;
    }
    return ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }();
  return fd;
}

}  // namespace

bool writeToStandardOutputAtOnce(const std::string& whole) {
  struct stat status {};
  if (::fstat(STDOUT_FILENO, &status) != 0) return false;
  // A file never waits for a reader.
  if (S_ISREG(status.st_mode)) {
    writeToStandardOutput(whole);
    return true;
  }
  // Nothing else can be asked beforehand whether a whole line fits: a
  // terminal or a socket shows room while it has any, and a longer line then
  // waits in write for a reader that may never come back. Those go through
  // the writer thread.
  if (!S_ISFIFO(status.st_mode) || whole.size() > PIPE_BUF) return false;
  if (int fd = pipeWithoutWaiting(); fd >= 0) {
    for (;;) {
      if (::write(fd, whole.data(), whole.size()) >= 0) return true;
      if (errno != EINTR) return errno != EAGAIN;
    }
  }
  // A pipe that cannot be opened again (another user's, as under sudo -u):
  // one that shows room has a page free, and a write of up to PIPE_BUF
  // bytes goes in whole.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) != 1) return false;
  writeToStandardOutput(whole);
  return true;
}

}  // namespace ddns::platform
