// The server's settings: the TOML file read and checked once per start or
// reload into one plain record. Every fault is reported, each on a line of
// its own that names the file, the line and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/zone_primary.h"
#include "error.h"
#include "rules/addresses.h"
#include "rules/tokens.h"

namespace ddns::server {

inline constexpr const char* kDefaultSettingsPath =
    "/etc/ddns-keeper-server/server.toml";

struct ZoneSettings {
  // primary.zone is the zone's name, absolute and lower case; primary.key is
  // the TSIG key read from tsig_key_file.
  ZonePrimary primary;
  std::uint32_t ttl = 60;  // 1-86400
};

struct HostSettings {
  std::string name;    // absolute, lower case: "home.dyn.example.org."
  std::size_t zone{};  // index into Settings::zones: the longest suffix
  TokenHash tokenSha256{};
};

struct Settings {
  std::string path;  // the file read, as named
  // Absent when the file has no listen key (sockets may come from systemd
  // instead; the service refuses to start with neither). Never empty when
  // present.
  std::optional<std::vector<Endpoint>> listen;
  // Both or neither, as resolved (a relative path lies beside the file),
  // with the PEM text read from each: the certificate chain and the private
  // key, which nothing prints. A reload reads them afresh.
  std::optional<std::string> tlsCertificate;
  std::optional<std::string> tlsKey;
  std::string tlsCertificatePem;
  std::string tlsKeyPem;
  std::vector<Cidr> trustedProxies;
  bool allowPrivateAddresses = false;
  std::vector<ZoneSettings> zones;
  std::vector<HostSettings> hosts;

  // The host named `name` (any case, with or without a trailing dot), or
  // null.
  const HostSettings* findHost(std::string_view name) const;
  const ZoneSettings& zoneOf(const HostSettings& host) const {
    return zones[host.zone];
  }
};

// The host named `name` when `token` is its token, else null. An unknown
// name costs the same as a wrong token (tokenMatches), so that the reply's
// time does not tell which hosts exist.
const HostSettings* authenticateHost(const Settings& settings,
                                     std::string_view name,
                                     std::string_view token);

// A path from the settings: an absolute one as it is, a relative one beside
// the settings file (its directory `settingsDir`; "" is the current one).
std::string resolvePath(std::string_view settingsDir, std::string_view path);

// Where a secret named by a relative `path` in the settings (tsig_key_file,
// tls_key) may lie, in the order looked in. Under systemd's LoadCredential=
// (`credentialsDir`, $CREDENTIALS_DIRECTORY, present and not empty) in that
// directory: NAME, then private_NAME (systemd 252 names the files of a
// directory loaded as "private:/etc/ddns-keeper-server/private" so), and for
// a NAME with folders, "private/k.key", its folders joined by '_'
// ("private_k.key"), so that one settings file serves by hand and under
// systemd. Otherwise beside
// the settings, as resolvePath. An absolute path is the one place.
std::vector<std::string> secretPaths(
    std::string_view settingsDir,
    std::optional<std::string_view> credentialsDir, std::string_view path);

// Checks the TOML text of the settings file named `path` (named in the
// faults, and whose directory relative paths are resolved in) and reads
// the zones' key files, the secrets among them found as secretPaths says
// with `credentialsDir`. On failure the error text holds every fault found,
// one per line without a final line feed: "FILE:LINE: what, naming the
// key", or "FILE:LINE:COLUMN: ..." for a TOML syntax error. No fault prints a
// key's secret or a token's hash.
Result<Settings> parseSettings(std::string_view text, const std::string& path,
                               std::optional<std::string_view> credentialsDir);

// Reads the file at `path` and parses it as above; a file that cannot be
// read is one fault naming it.
Result<Settings> readSettings(const std::string& path,
                              std::optional<std::string_view> credentialsDir);

}  // namespace ddns::server
