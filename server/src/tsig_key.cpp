/*
 * Both functions return a failure whatever they are given; readTsigKeyFile puts the path before
 * the text.
 */
#include "tsig_key.h"

namespace ddns::server {

Result<TsigKey> parseTsigKey(std::string_view) {
  return Result<TsigKey>::failure("TSIG keys are not read yet");
}

Result<TsigKey> readTsigKeyFile(const std::string& path) {
  return Result<TsigKey>::failure(path + ": TSIG keys are not read yet");
}

}  // namespace ddns::server
