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

}  // namespace ddns::platform
