#include <csignal>
#include <cstdlib>
#include <ctime>

#include "platform/process.h"

namespace ddns::platform {

void prepareProcess() {
  // A closed standard output or a peer that hung up must surface as EPIPE on
  // the write, never as a signal that ends the program.
  std::signal(SIGPIPE, SIG_IGN);
}

void sleepFor(std::chrono::seconds duration) {
  timespec left{static_cast<time_t>(duration.count()), 0};
  while (nanosleep(&left, &left) != 0) {
  }
}

std::optional<std::string> readEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace ddns::platform
