#include "platform/linux/http/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace ddns::platform {

namespace {

struct TrustStorePlace {
  const char* path;
  bool hashedDir;  // else a bundle
};

// Where each family of distributions keeps its store, for a build whose
// libcurl names none (the static one) or whose places are missing here.
constexpr TrustStorePlace kSystemTrustStores[] = {
    {"/etc/ssl/certs", true},  // Debian, Ubuntu, Alpine, Arch
    {"/etc/ssl/certs/ca-certificates.crt", false},  // the same
    {"/etc/pki/tls/certs/ca-bundle.crt", false},    // Fedora, RHEL
    // The same, the file that link points to, for a system without the link.
    {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false},
    {"/etc/ssl/ca-bundle.pem", false},  // openSUSE
};

bool isReadableRegularFile(const std::string& path) {
  // Only a regular file is opened: a FIFO would block the open itself.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// "/etc/ssl or /etc/pki": the top two levels of the places looked at, so
// that the line stays short; the README lists the places in full.
std::string placesLookedAt(const char* curlDir, const char* curlBundle) {
  std::vector<std::string> paths;
  for (const char* path : {curlDir, curlBundle}) {
    if (path != nullptr) paths.emplace_back(path);
  }
  for (const auto& place : kSystemTrustStores) paths.emplace_back(place.path);
  std::vector<std::string> tops;
  for (const auto& path : paths) {
    std::size_t second = path.find('/', 1);
    std::string top = second == std::string::npos
                          ? path
                          : path.substr(0, path.find('/', second + 1));
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) {
      tops.push_back(top);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    if (i > 0) text += i + 1 == tops.size() ? " or " : ", ";
    text += tops[i];
  }
  return text;
}

}  // namespace

// A directory in the layout of `openssl rehash` is searched on demand: a
// handshake reads the one issuer it needs instead of the whole bundle of some
// 150 roots, whose parsing was most of the first pass and whose parsed store
// held some 850 KiB for good. libcurl keeps no store between connections
// then, and needs none: a new connection to a server seen before resumes its
// TLS session and checks no certificate.
TrustStore chooseTrustStore(const EnvironmentLookup& environment,
                            const char* curlDir, const char* curlBundle,
                            const std::string& root) {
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
  // The system's: the first place that counts, never a directory and a
  // bundle both, so the bundle is not parsed as well. libcurl's own places
  // are taken as it names them.
  std::vector<std::pair<std::string, bool>> places;  // path, hashed directory
  if (curlDir != nullptr) places.emplace_back(curlDir, true);
  if (curlBundle != nullptr) places.emplace_back(curlBundle, false);
  for (const auto& place : kSystemTrustStores) {
    places.emplace_back(root + place.path, place.hashedDir);
  }
  for (const auto& [path, hashedDir] : places) {
    if (hashedDir ? isHashedCertificateDirectory(path.c_str())
                  : isReadableRegularFile(path)) {
      (hashedDir ? store.dir : store.file) = path;
      return store;
    }
  }
  // Without one every https request would fail its handshake with a TLS
  // error that hides the cause; the request fails with the cause instead.
  if (!store.problem) {
    store.problem = "no trust store found in " +
                    placesLookedAt(curlDir, curlBundle) +
                    "; SSL_CERT_FILE or SSL_CERT_DIR can name one";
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
