#include "support/templates.h"

#include <fstream>
#include <sstream>

namespace ddns::server::test {

std::string substitute(std::string text, const TemplateValues& values) {
  for (const auto& [from, to] : values) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;
         at += to.size()) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string fillTemplate(const std::string& path,
                         const TemplateValues& values) {
  std::ifstream file(path);
  if (!file) return "";
  std::ostringstream text;
  text << file.rdbuf();
  return substitute(text.str(), values);
}

}  // namespace ddns::server::test
