#include "platform/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ddns::platform {

// A directory in the layout of `openssl rehash` is searched on demand: a
// handshake reads the one issuer it needs instead of the whole bundle of some
// 150 roots, whose parsing was most of the first pass and whose parsed store
// held some 850 KiB for good. libcurl keeps no store between connections
// then, and needs none: a new connection to a server seen before resumes its
// TLS session and checks no certificate.
TrustStore chooseTrustStore(const EnvironmentLookup& environment,
                            const char* systemDir, const char* systemBundle) {
  auto variable = [&](const char* name) -> std::optional<std::string> {
    if (!environment) return std::nullopt;
    auto value = environment(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  TrustStore store;
  store.file = variable("SSL_CERT_FILE");
  store.dir = variable("SSL_CERT_DIR");
  // A FIFO or a device would block the program on its first handshake.
  struct stat fileStatus {};
  if (store.file && ::stat(store.file->c_str(), &fileStatus) == 0 &&
      !S_ISREG(fileStatus.st_mode)) {
    store.problem =
        "SSL_CERT_FILE \"" + *store.file + "\" is not a regular file";
    store.file.reset();
  }
  if (store.file || store.dir) return store;
  // The system's: the directory where it is hashed, else the bundle, never
  // both, so the bundle is not parsed as well.
  if (systemDir != nullptr && isHashedCertificateDirectory(systemDir)) {
    store.dir = systemDir;
  } else if (systemBundle != nullptr) {
    store.file = systemBundle;
  } else {
    store.builtInDefaults = true;
  }
  return store;
}

bool isHashedCertificateDirectory(const char* dir) {
  DIR* stream = ::opendir(dir);
  if (stream == nullptr) return false;
  bool hashed = false;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    std::size_t dot = name.find('.');
    auto hex = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0 ||
             (c >= 'a' && c <= 'f');
    };
    auto digit = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    if (dot == 8 && name.size() > 9 &&
        std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), digit)) {
      hashed = true;
      break;
    }
  }
  ::closedir(stream);
  return hashed;
}

}  // namespace ddns::platform
