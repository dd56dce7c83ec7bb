#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "platform/process.h"

namespace ddns::platform {

void prepareProcess() {
  // A closed standard stream would hand its number to the first socket
  // opened, and every printed line would go to a server.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened =
          ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  // A closed standard output or a peer that hung up must surface as EPIPE on
  // the write, never as a signal that ends the program.
  std::signal(SIGPIPE, SIG_IGN);
}

void sleepFor(std::chrono::seconds duration) {
  timespec left{static_cast<time_t>(duration.count()), 0};
  while (nanosleep(&left, &left) != 0) {
  }
}

std::int64_t processID() { return ::getpid(); }

std::optional<std::string> readEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace ddns::platform
