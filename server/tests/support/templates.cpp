/*
 * Reads template files and replaces their placeholders one pair at a time, so a later pair also
 * applies to text an earlier one put in.
 */
#include "support/templates.h"

#include <fstream>
#include <sstream>

namespace ddns::server::test {

std::string substitute(std::string text, const TemplateValues& values) {
  for (const auto& [from, to] : values) {
    // Searching resumes after the inserted value, so a value containing its own placeholder is not
    // expanded again.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;
         at += to.size()) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string fillTemplate(const std::string& path,
                         const TemplateValues& values) {
  return substitute(readFile(path), values);
}

}  // namespace ddns::server::test
