// Which trust anchors verify peers: SSL_CERT_FILE and SSL_CERT_DIR when set,
// the Unix way, else the system's hashed directory where it has one, else its
// bundle. The choice is made once, when the client is set up.
#pragma once

#include <optional>
#include <string>

#include "platform/http_client.h"

namespace ddns::platform {

struct TrustStore {
  // Nothing to choose from: libcurl's own defaults hold.
  bool builtInDefaults = false;
  std::optional<std::string> file;  // a bundle of certificates
  std::optional<std::string> dir;   // a directory of certificates
  // Why an https request cannot verify its peer; nothing when it can.
  std::optional<std::string> problem;
};

// Chooses from the variables `environment` gives (an empty value counts as
// unset) and the system's directory and bundle (either may be null).
TrustStore chooseTrustStore(const EnvironmentLookup& environment,
                            const char* systemDir, const char* systemBundle);

// True when `dir` holds certificates under subject-hash names ("5ad8a5d6.0",
// the layout of `openssl rehash`), which OpenSSL can look up one at a time.
bool isHashedCertificateDirectory(const char* dir);

}  // namespace ddns::platform
