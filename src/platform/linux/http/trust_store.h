// Which trust anchors verify peers: SSL_CERT_FILE and SSL_CERT_DIR when set,
// the Unix way, else the system's store, looked for where libcurl was built to
// find it and then where each family of Linux distributions keeps it, a hashed
// directory before a bundle. The choice is made once, when the client is set
// up: a store installed later is seen on the program's next start.
#pragma once

#include <optional>
#include <string>

#include "platform/http_client.h"

namespace ddns::platform {

struct TrustStore {
  std::optional<std::string> file;  // a bundle of certificates
  std::optional<std::string> dir;   // a directory of certificates
  // Why an https request cannot verify its peer; nothing when it can.
  std::optional<std::string> problem;
};

// Chooses from the variables `environment` gives (an empty value counts as
// unset), then libcurl's compiled-in directory and bundle (either may be
// null), then the places distributions keep theirs, each under `root` (a
// prefix such as "/tmp/x"; empty for the real system). A directory counts
// when it is hashed, a bundle when it is a regular file open to reading.
// When none counts, `problem` names where it looked and the way out.
TrustStore chooseTrustStore(const EnvironmentLookup& environment,
                            const char* curlDir, const char* curlBundle,
                            const std::string& root = "");

// True when `dir` holds certificates under subject-hash names ("5ad8a5d6.0",
// the layout of `openssl rehash`), which OpenSSL can look up one at a time.
bool isHashedCertificateDirectory(const char* dir);

}  // namespace ddns::platform
