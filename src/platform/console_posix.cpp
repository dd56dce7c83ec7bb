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
  if (whole.size() > PIPE_BUF) return false;
  if (int fd = pipeWithoutWaiting(); fd >= 0) {
    for (;;) {
      if (::write(fd, whole.data(), whole.size()) >= 0) return true;
      if (errno != EINTR) return errno != EAGAIN;
    }
  }
  // A file is always ready. A socket or a terminal that shows room takes a
  // line this short at once (a terminal stopped with ^S shows none), and so
  // does one that has failed, with an error.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) != 1) return false;
  writeToStandardOutput(whole);
  return true;
}

}  // namespace ddns::platform
