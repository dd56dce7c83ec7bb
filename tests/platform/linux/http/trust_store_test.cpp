/*
 * Builds small file trees of several distributions under a temporary root and checks which
 * certificate directory or bundle chooseTrustStore picks there, or what it says when it finds
 * none. The trees are lists of Entry that layOut turns into files, directories, FIFOs and links,
 * and each tabled case gets a root of its own, cleared before and after. The root is the last
 * argument of chooseTrustStore; paths given through variables or as libcurl's carry it already, so
 * the tests prefix those themselves. Expected paths are prefixed the same way before they are
 * compared.
 */
#include "platform/linux/http/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/environment.h"

namespace ddns::platform {
namespace {

namespace fs = std::filesystem;

// One thing in a system's tree, its path from the root.
struct Entry {
  enum Kind { kFile, kDirectory, kFIFO, kLink } kind;
  const char* path;
  const char* target = nullptr;  // a link's
};

// Where the trust stores of each family of distributions lie, as they
// install them; a hashed directory holds certificates under hash names.
const std::vector<Entry> kDebian = {
    {Entry::kFile, "/etc/ssl/certs/ca-certificates.crt"},
    {Entry::kFile, "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt"},
    {Entry::kLink, "/etc/ssl/certs/ISRG_Root_X1.pem",
     "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt"},
    {Entry::kLink, "/etc/ssl/certs/4042bcee.0", "ISRG_Root_X1.pem"},
};
// The bundle's parent directory exists here too, but nothing in it has a hash name, so
// /etc/ssl/certs must not be chosen as a hashed directory.
const std::vector<Entry> kDebianBundleOnly = {
    {Entry::kFile, "/etc/ssl/certs/ca-certificates.crt"},
};
// /etc/ssl/certs is a link to a directory of bundles, not hashed.
const std::vector<Entry> kFedora = {
    {Entry::kFile, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
    {Entry::kLink, "/etc/pki/tls/certs/ca-bundle.crt",
     "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
    {Entry::kLink, "/etc/ssl/certs", "/etc/pki/tls/certs"},
};
// The empty directory leaves the place of ca-bundle.crt reachable but vacant, so the search has to
// go on to the extracted bundle.
const std::vector<Entry> kFedoraExtractedOnly = {
    {Entry::kFile, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
    {Entry::kDirectory, "/etc/pki/tls/certs"},
};
const std::vector<Entry> kOpenSUSE = {
    {Entry::kFile, "/etc/ssl/ca-bundle.pem"},
    {Entry::kDirectory, "/etc/ssl/certs"},
};

// Lays `entries` out under `root`, a link's target inside the tree too.
void layOut(const std::string& root, const std::vector<Entry>& entries) {
  // Entries are made in list order. A link must come before anything reached through it, and its
  // own path must still be free: in kFedora nothing may lie under /etc/ssl/certs before that link
  // is made, or create_symlink throws.
  for (const Entry& entry : entries) {
    fs::path path = root + entry.path;
    fs::create_directories(path.parent_path());
    switch (entry.kind) {
      case Entry::kFile:
        // One PEM header line and no certificate: the choice has to rest on names and file types,
        // not on contents that parse.
        std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
        break;
      case Entry::kDirectory:
        fs::create_directories(path);
        break;
      case Entry::kFIFO:
        // ASSERT_EQ leaves the function with a plain return, so layOut has to return void.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        break;
      case Entry::kLink:
        // An absolute target gets the root in front, or the link would lead to the real system's
        // files. A relative one stays as it is and resolves beside the link: 4042bcee.0 leads to
        // ISRG_Root_X1.pem in the same directory.
        fs::create_symlink(
            entry.target[0] == '/' ? root + entry.target : entry.target, path);
        break;
    }
  }
}

// Each case expects either a directory or a file, and the other one unset. The order shown is the
// SSL_CERT_ variables, then libcurl's directory, then its bundle, then the built-in list. No tree
// holds /srv/mine.pem or /srv/certs, so a path named by a variable is expected back even when
// nothing is there, whereas libcurl's missing places are passed over.
TEST(ChooseTrustStore, FindsEachDistributionsStoreInOrder) {
  struct Case {
    const char* name;
    std::vector<Entry> tree;
    std::map<std::string, std::string> environment;  // paths from the root
    const char* curlDir;                             // libcurl's, or null
    const char* curlBundle;
    const char* dir;  // the choice, from the root, or null
    const char* file;
  };
  const char* kNone = nullptr;
  std::vector<Entry> bundleIsADirectory = kFedoraExtractedOnly;
  // With a directory under the bundle's name, a check for mere existence would pick it; the case
  // wants the extracted bundle instead.
  bundleIsADirectory.push_back(
      {Entry::kDirectory, "/etc/pki/tls/certs/ca-bundle.crt"});
  // Opening a FIFO would block the setup: it is passed over unopened.
  std::vector<Entry> bundleIsAFIFO = kOpenSUSE;
  bundleIsAFIFO.push_back({Entry::kFIFO, "/etc/ssl/certs/ca-certificates.crt"});
  std::vector<Entry> curlDirectory = kDebian;
  // Both of libcurl's places exist beside a complete Debian tree, so these cases test precedence
  // and not just presence.
  curlDirectory.push_back({Entry::kFile, "/usr/local/certs/4042bcee.0"});
  curlDirectory.push_back({Entry::kFile, "/usr/local/cacert.pem"});
  const Case cases[] = {
      {"Debian: the hashed directory, not its bundle",
       kDebian,
       {},
       kNone,
       kNone,
       "/etc/ssl/certs",
       kNone},
      {"Debian without hash links: its bundle",
       kDebianBundleOnly,
       {},
       kNone,
       kNone,
       kNone,
       "/etc/ssl/certs/ca-certificates.crt"},
      {"Fedora",
       kFedora,
       {},
       kNone,
       kNone,
       kNone,
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"Fedora without the link",
       kFedoraExtractedOnly,
       {},
       kNone,
       kNone,
       kNone,
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"openSUSE",
       kOpenSUSE,
       {},
       kNone,
       kNone,
       kNone,
       "/etc/ssl/ca-bundle.pem"},
      {"a directory where a bundle goes is passed over",
       bundleIsADirectory,
       {},
       kNone,
       kNone,
       kNone,
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"a FIFO where a bundle goes is passed over",
       bundleIsAFIFO,
       {},
       kNone,
       kNone,
       kNone,
       "/etc/ssl/ca-bundle.pem"},
      {"SSL_CERT_FILE before the system's",
       kDebian,
       {{"SSL_CERT_FILE", "/srv/mine.pem"}},
       kNone,
       kNone,
       kNone,
       "/srv/mine.pem"},
      {"SSL_CERT_DIR before the system's",
       kDebian,
       {{"SSL_CERT_DIR", "/srv/certs"}},
       kNone,
       kNone,
       "/srv/certs",
       kNone},
      {"empty variables count as unset",
       kFedora,
       {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       kNone,
       kNone,
       kNone,
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"libcurl's hashed directory before its bundle and the list",
       curlDirectory,
       {},
       "/usr/local/certs",
       "/usr/local/cacert.pem",
       "/usr/local/certs",
       kNone},
      {"libcurl's bundle before the list",
       curlDirectory,
       {},
       "/usr/local/nowhere",
       "/usr/local/cacert.pem",
       kNone,
       "/usr/local/cacert.pem"},
      {"libcurl's places missing: the list",
       kFedora,
       {},
       "/usr/local/certs",
       "/usr/local/cacert.pem",
       kNone,
       "/etc/pki/tls/certs/ca-bundle.crt"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root =
        ::testing::TempDir() + "/ddns-trust-store-" + std::to_string(index++);
    // A run that was cut short may have left this root behind, and create_symlink fails on a path
    // that already exists.
    fs::remove_all(root);
    fs::create_directories(root);
    layOut(root, c.tree);
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : c.environment) {
      // An empty value stays empty: with the root in front it would name the root directory and no
      // longer test an empty variable.
      environment[name] = value.empty() ? value : root + value;
    }
    // Null stays "none", so the same helper serves libcurl's optional places and the expected
    // choice.
    auto rooted = [&](const char* path) -> std::optional<std::string> {
      if (path == nullptr) return std::nullopt;
      return root + path;
    };
    // These hold the strings whose c_str() is passed below, so they have to live through the call.
    auto curlDir = rooted(c.curlDir);
    auto curlBundle = rooted(c.curlBundle);
    TrustStore store =
        chooseTrustStore(test::fakeEnvironment(environment),
                         curlDir ? curlDir->c_str() : nullptr,
                         curlBundle ? curlBundle->c_str() : nullptr, root);
    EXPECT_EQ(store.dir, rooted(c.dir));
    EXPECT_EQ(store.file, rooted(c.file));
    EXPECT_EQ(store.problem, std::nullopt);
    fs::remove_all(root);
  }
}

// A static build on a system with no certificates: nothing to verify a peer
// with, and a line that says where it looked and what to set.
TEST(ChooseTrustStore, SaysWhereItLookedWhenThereIsNoStore) {
  struct Case {
    const char* name;
    std::vector<Entry> tree;
  };
  // In the second tree /etc/ssl/certs holds only a README, which is no hash name, and the bundle's
  // name belongs to a directory; neither may count as a store.
  const Case cases[] = {
      {"an empty root", {}},
      {"an unhashed directory and no bundle",
       {{Entry::kFile, "/etc/ssl/certs/README"},
        {Entry::kDirectory, "/etc/pki/tls/certs/ca-bundle.crt"}}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root =
        ::testing::TempDir() + "/ddns-no-trust-" + std::to_string(index++);
    fs::remove_all(root);
    fs::create_directories(root);
    layOut(root, c.tree);
    TrustStore store = chooseTrustStore({}, nullptr, nullptr, root);
    EXPECT_EQ(store.dir, std::nullopt);
    EXPECT_EQ(store.file, std::nullopt);
    // The places are named without the temporary root, so the text is the same for every case.
    EXPECT_EQ(store.problem,
              "no trust store found in /etc/ssl or /etc/pki; SSL_CERT_FILE "
              "or SSL_CERT_DIR can name one");
    fs::remove_all(root);
  }
  // libcurl's own places are named too.
  auto store = chooseTrustStore({}, "/nonexistent/ddns/certs",
                                "/nonexistent/ddns/ca.pem", "/nonexistent");
  // The directory and the bundle share the parent /nonexistent/ddns, which is named once, ahead of
  // the built-in places.
  EXPECT_EQ(store.problem,
            "no trust store found in /nonexistent/ddns, /etc/ssl or "
            "/etc/pki; SSL_CERT_FILE or SSL_CERT_DIR can name one");
  // SSL_CERT_FILE's own fault stays the one told.
  auto device =
      chooseTrustStore(test::fakeEnvironment({{"SSL_CERT_FILE", "/dev/null"}}),
                       nullptr, nullptr, "/nonexistent");
  // The root is /nonexistent, yet the device is found and quoted as given: a variable's path is
  // used without the root.
  EXPECT_EQ(device.problem,
            "SSL_CERT_FILE \"/dev/null\" is not a regular file");
}

}  // namespace
}  // namespace ddns::platform
