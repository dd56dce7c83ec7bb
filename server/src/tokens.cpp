/*
 * Each function answers with a fixed value whatever it is given: no token matches, no hash parses,
 * and newToken returns a failure.
 */
#include "tokens.h"

namespace ddns::server {

TokenHash hashToken(std::string_view) { return {}; }
std::string hashHex(const TokenHash&) { return ""; }
std::optional<TokenHash> parseHashHex(std::string_view) { return std::nullopt; }
bool tokenMatches(const TokenHash*, std::string_view) { return false; }
Result<std::string> newToken() {
  return Result<std::string>::failure("not yet");
}
std::string tokenHashLine(std::string_view) { return ""; }

}  // namespace ddns::server
