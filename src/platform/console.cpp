#include "platform/console.h"

#include <string>

namespace ddns::platform {

void printLabelled(std::string_view label, std::string_view text) {
  std::string line;
  line.reserve(label.size() + 1 + text.size());
  line.append(label).append(" ").append(text);
  printLine(line);
}

}  // namespace ddns::platform
