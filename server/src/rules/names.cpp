/*
 * Puts domain names into one comparable form, checks that a name can be a host name, and tests
 * whether it lies in a zone. inZone compares bytes, so both of its arguments must have gone
 * through canonicalName first.
 */
#include "rules/names.h"

#include <cstddef>

namespace ddns::server {

namespace {

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() != '.') out.push_back('.');
  return out;
}

bool isHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  int labels = 0;
  bool lastAllDigits = false;
  std::size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen: "a.b.." loses one dot, and
  // the other leaves an empty label that is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    lastAllDigits = true;
    for (const char c : label) {
      if (!isLetterOrDigit(c) && c != '-') return false;
      if (c < '0' || c > '9') lastAllDigits = false;
    }
    ++labels;
    start = end + 1;
  }
  // An all-digit top label would make "192.0.2.1" a host name.
  return labels >= 2 && !lastAllDigits;
}

bool inZone(std::string_view name, std::string_view zone) {
  if (name == zone) return true;
  // The dot keeps "notexample.org." out of "example.org."; the size test keeps the index in range.
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

}  // namespace ddns::server
