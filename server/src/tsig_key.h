// The TSIG key of a zone, read from a key file in the format that BIND's
// tsig-keygen writes: key "NAME" { algorithm hmac-sha256; secret "BASE64"; };
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ddns::server {

struct TsigKey {
  std::string name;       // the key's name, absolute: "dyn.example.org."
  std::string algorithm;  // "hmac-sha256", "hmac-sha512", ...
  std::string secret;     // base64, as in the file
};

// Parses the text of a key file. On failure the error names the line and
// what is wrong with it, and never contains the secret.
Result<TsigKey> parseTsigKey(std::string_view text);

// Reads and parses the key file at `path`; the error names the file too.
Result<TsigKey> readTsigKeyFile(const std::string& path);

}  // namespace ddns::server
