#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"

namespace ddns::platform {

void printLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  // One write for the line; the loop only finishes a write that a signal or a
  // full pipe cut short.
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
