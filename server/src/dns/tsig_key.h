// The TSIG key of a zone, read from a key file in the format that BIND's
// tsig-keygen writes: key "NAME" { algorithm hmac-sha256; secret "BASE64"; };
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ddns::server {

struct TsigKey {
  std::string name;       // the key's name, lowercase, absolute: "ddns-keeper."
  std::string algorithm;  // hmac-md5, hmac-sha1, hmac-sha256 or hmac-sha512
  std::string secret;     // base64, as in the file
};

// Parses the text of a key file: one key clause, with comments (#, //, /* */)
// and white space anywhere. On failure the error begins "line N: " and says
// what is wrong there; it never contains the secret.
Result<TsigKey> parseTsigKey(std::string_view text);

// Reads and parses the key file at `path`. On failure the error begins with
// the file ("PATH: cannot open: ...", "PATH:N: ..." for a fault on line N).
Result<TsigKey> readTsigKeyFile(const std::string& path);

}  // namespace ddns::server
