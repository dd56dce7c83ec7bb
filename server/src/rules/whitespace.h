// The optional whitespace of HTTP (RFC 9110 section 5.6.3), spaces and
// tabs, around a header field's value and around the items of the
// comma-separated lists that header fields and dyndns2 queries carry.
#pragma once

#include <string_view>

namespace ddns::server {

// `text` without the spaces and tabs at either end; nothing else is taken.
constexpr std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace ddns::server
