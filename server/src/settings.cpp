/*
 * Reads the TOML settings file into a Settings value, or into a text with one line per fault.
 * parseSettings runs one reader per part of the file, and they share a Checker that collects
 * faults instead of stopping at the first, so one run reports as many as it can. Zones are read
 * before hosts, since each host is matched to a zone already stored. Checker::finish then decides:
 * with a single fault the settings are dropped and the sorted faults returned. Lookups of hosts
 * and the rules for finding files on disk are here as well.
 */
#include "settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "dns/tsig_key.h"
#include "rules/names.h"

namespace ddns::server {

namespace {

// One day in seconds. The fault text in readZones spells the number out, so the two change
// together.
constexpr std::int64_t kMaxTtl = 86400;
// Far more than any key, certificate chain or settings file needs.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

// The directory check comes first because opening a directory as a stream can succeed on Linux and
// fail only when read, which would give a far vaguer message.
Result<std::string> readFile(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return Result<std::string>::failure("cannot read " + path +
                                        ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Result<std::string>::failure("cannot read " + path + ": " +
                                        std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  // The last read usually comes up short and sets the fail state, so gcount decides whether it
  // still brought bytes. A file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each chunk rather than by asking for the size beforehand, so that a device or
    // a growing file, whose reported size says little, is also cut off, at most one buffer past
    // the limit.
    if (text.size() > kMaxFileSize) {
      return Result<std::string>::failure("cannot read " + path +
                                          ": larger than 1 MiB");
    }
  }
  // Reaching the end sets other flags; bad() is left for a real read error, where the text
  // gathered so far may be incomplete.
  if (in.bad()) {
    return Result<std::string>::failure("cannot read " + path);
  }
  return {std::move(text), std::nullopt};
}

// Quotes text from the file for a fault line. Control characters are escaped, since a raw newline
// would break the rule of one line per fault: it comes out as \x0a. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 names readable.
std::string shown(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // The high four bits pick the first digit and the low four the second: 0x1f gives "1" and
      // "f".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Gathers the faults of one file, each with its line, and reads the tables.
class Checker {
 public:
  // `path` and `credentialsDir` are kept by reference and by view, so the caller's strings must
  // outlive the Checker; `directory` is its own copy, as parseSettings passes a temporary.
  Checker(const std::string& path, std::string directory,
          std::optional<std::string_view> credentialsDir)
      : path_(path),
        directory_(std::move(directory)),
        credentialsDir_(credentialsDir) {}

  void fault(const toml::source_region& where, const std::string& text) {
    faults_.push_back({where.begin.line, text});
  }
  void fault(const toml::node& node, const std::string& text) {
    fault(node.source(), text);
  }

  // Every key of `table` must be one of `known`; `where` names the table in
  // the fault ("" for the top level).
  void onlyKnown(const toml::table& table,
                 std::initializer_list<std::string_view> known,
                 std::string_view where) {
    for (const auto& [key, node] : table) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        // Reported at the key's own position, since its value may start elsewhere.
        fault(key.source(),
              "unknown key " + shown(key.str()) +
                  (where.empty() ? "" : " in " + std::string(where)));
      }
    }
  }

  // The string at `key`, or nothing (with a fault when it is there but no
  // string, or missing and `required`).
  std::optional<std::string> string(const toml::table& table,
                                    std::string_view key, std::string_view what,
                                    bool required) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
      // A missing key has no node to point at, so the fault takes the position of the table.
      // `what` is used only here, which is why callers of optional keys may pass it empty.
      if (required)
        fault(table, what.empty()
                         ? ""
                         : std::string(what) + " has no " + std::string(key));
      return std::nullopt;
    }
    if (!node->is_string()) {
      fault(*node, std::string(key) + " must be a string");
      return std::nullopt;
    }
    return node->as_string()->get();
  }

  std::string resolve(std::string_view relative) const {
    return resolvePath(directory_, relative);
  }

  // The first of secretPaths that exists, or a failure naming each place
  // looked in.
  Result<std::string> resolveSecret(std::string_view relative) const {
    auto paths = secretPaths(directory_, credentialsDir_, relative);
    // With a single candidate there is no choice to make, so it is returned without looking; if
    // the file is missing, the later read reports that with its own cause.
    if (paths.size() == 1) return {paths.front(), std::nullopt};
    std::error_code error;
    // The order of secretPaths is the order of preference: the first existing path wins, even if a
    // later one exists too.
    for (const auto& path : paths) {
      if (std::filesystem::exists(path, error)) return {path, std::nullopt};
    }
    std::string places;
    for (const auto& path : paths) {
      places += (places.empty() ? "" : " nor ") + path;
    }
    return Result<std::string>::failure("found neither " + places +
                                        " ($CREDENTIALS_DIRECTORY)");
  }

  Result<Settings> finish(Settings settings) {
    if (faults_.empty()) return {std::move(settings), std::nullopt};
    std::stable_sort(
        faults_.begin(), faults_.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [line, what] : faults_) {
      if (!text.empty()) text += '\n';
      text += path_ + ":" + std::to_string(line) + ": " + what;
    }
    return Result<Settings>::failure(std::move(text));
  }

 private:
  const std::string& path_;
  std::string directory_;
  std::optional<std::string_view> credentialsDir_;
  // Line in the file, then the fault's text without path or line, which finish adds.
  std::vector<std::pair<toml::source_index, std::string>> faults_;
};

// An array of strings at `key`, each handed to `each` with its node.
template <typename Each>
void forEachString(Checker& checker, const toml::node& node,
                   std::string_view key, std::string_view shape, Each each) {
  // A wrong element is reported and skipped while the rest are still handed on, so one run shows
  // the faults of the whole array.
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    checker.fault(node, std::string(key) + " must be an array of " +
                            std::string(shape) + " strings");
    return;
  }
  for (const toml::node& element : *array) {
    if (!element.is_string()) {
      checker.fault(element, std::string(key) + " must be an array of " +
                                 std::string(shape) + " strings");
      continue;
    }
    each(element, element.as_string()->get());
  }
}

void readListen(Checker& checker, const toml::node& node, Settings& settings) {
  std::vector<Endpoint> endpoints;
  forEachString(
      checker, node, "listen", "\"address:port\"",
      [&](const toml::node& element, const std::string& text) {
        auto endpoint = parseEndpoint(text, std::nullopt);
        if (endpoint.error) {
          // The duplicate check below compares parsed endpoints and not their text, so two
          // spellings that parse to equal endpoints count as one given twice.
          checker.fault(element,
                        "listen " + shown(text) + " " + endpoint.error->text);
        } else if (std::find(endpoints.begin(), endpoints.end(),
                             endpoint.value) != endpoints.end()) {
          checker.fault(element, "listen " + shown(text) + " given twice");
        } else {
          endpoints.push_back(endpoint.value);
        }
      });
  // Only an array written empty gets this fault. One whose elements were all refused also leaves
  // `endpoints` empty, but has its faults already.
  if (node.is_array() && node.as_array()->empty()) {
    checker.fault(node,
                  "listen names no address (leave it out when systemd "
                  "hands the sockets over)");
  }
  settings.listen = std::move(endpoints);
}

void readTls(Checker& checker, const toml::table& top, Settings& settings) {
  const auto certificate = checker.string(top, "tls_certificate", "", false);
  const auto key = checker.string(top, "tls_key", "", false);
  const toml::node* certificateNode = top.get("tls_certificate");
  const toml::node* keyNode = top.get("tls_key");
  // Compares whether the keys are present, not whether their strings could be read: a key of the
  // wrong type has its own fault by now and must not be reported as missing as well.
  if ((certificateNode == nullptr) != (keyNode == nullptr)) {
    checker.fault(certificateNode ? *certificateNode : *keyNode,
                  "tls_certificate and tls_key come together: give both, or "
                  "neither for plain HTTP");
    return;
  }
  // Reached with neither key, which means plain HTTP, or with both where one is no string and
  // already has its fault.
  if (!certificate || !key) return;
  // Looking for the PEM marker catches a wrong or binary file early, with the line of the setting
  // that names it. `out` is filled only when the file passes.
  auto readPem = [&](const toml::node& node, std::string_view name,
                     const std::string& path, std::string_view kind,
                     std::string& out) {
    auto text = readFile(path);
    if (text.error) {
      checker.fault(node, std::string(name) + ": " + text.error->text);
    } else if (text.value.find("-----BEGIN ") == std::string::npos) {
      checker.fault(node, std::string(name) + ": " + path + " holds no PEM " +
                              std::string(kind));
    } else {
      out = std::move(text.value);
    }
  };
  // The certificate is looked for beside the settings file alone; the key is a secret and goes
  // through resolveSecret, which may turn to the credentials directory.
  settings.tlsCertificate = checker.resolve(*certificate);
  readPem(*certificateNode, "tls_certificate", *settings.tlsCertificate,
          "certificate", settings.tlsCertificatePem);
  auto keyPath = checker.resolveSecret(*key);
  if (keyPath.error) {
    settings.tlsKey = *key;
    checker.fault(*keyNode, "tls_key: " + keyPath.error->text);
    return;
  }
  settings.tlsKey = keyPath.value;
  readPem(*keyNode, "tls_key", *settings.tlsKey, "private key",
          settings.tlsKeyPem);
}

// The tables of `[[name]]`, or none with a fault when `name` is something
// else.
std::vector<const toml::table*> arrayOfTables(Checker& checker,
                                              const toml::table& top,
                                              std::string_view name) {
  // The pointers lead into `top`, so they are good only while it lives unchanged. An absent name
  // gives no tables and no fault.
  std::vector<const toml::table*> tables;
  const toml::node* node = top.get(name);
  if (node == nullptr) return tables;
  const toml::array* array = node->as_array();
  if (array == nullptr || !array->is_array_of_tables()) {
    checker.fault(*node, std::string(name) + " must be written [[" +
                             std::string(name) + "]], a table for each");
    return tables;
  }
  for (const toml::node& element : *array) tables.push_back(element.as_table());
  return tables;
}

// A name already met, in its canonical form, and the line that first gave it, for the message
// about a duplicate.
struct Named {
  std::string name;
  toml::source_index line;
};

// Fills settings.zones, which readHosts searches afterwards. A fault in one key doesn't end the
// table: the remaining keys are still read, so their faults show in the same run.
void readZones(Checker& checker, const toml::table& top, Settings& settings,
               std::vector<Named>& seen) {
  for (const toml::table* table : arrayOfTables(checker, top, "zone")) {
    checker.onlyKnown(*table, {"name", "server", "tsig_key_file", "ttl"},
                      "[[zone]]");
    ZoneSettings zone;
    const auto name = checker.string(*table, "name", "[[zone]]", true);
    if (name && !isHostName(*name)) {
      checker.fault(*table->get("name"),
                    "zone name " + shown(*name) + " is not a domain name");
    } else if (name) {
      // The canonical form is what gets stored and compared, so duplicates are found by it, while
      // fault texts show the name as it was written.
      zone.primary.zone = canonicalName(*name);
      const auto line = table->get("name")->source().begin.line;
      const auto before = std::find_if(
          seen.begin(), seen.end(),
          [&](const Named& other) { return other.name == zone.primary.zone; });
      if (before != seen.end()) {
        checker.fault(*table->get("name"),
                      "zone " + shown(*name) + " given twice (first on line " +
                          std::to_string(before->line) + ")");
      } else {
        seen.push_back({zone.primary.zone, line});
      }
    }
    // Names this table in the faults below; without a readable name the header has to do, and the
    // line number tells which table it is.
    const std::string what =
        name ? "zone " + shown(*name) : std::string("[[zone]]");

    if (const auto server = checker.string(*table, "server", what, true)) {
      // 53 is the standard DNS port; readListen passes no port at this place.
      auto endpoint = parseEndpoint(*server, 53);
      if (endpoint.error) {
        checker.fault(*table->get("server"), "server " + shown(*server) +
                                                 " of " + what + " " +
                                                 endpoint.error->text);
      } else {
        zone.primary.address = formatAddress(endpoint.value.address);
        zone.primary.port = endpoint.value.port;
      }
    }

    if (const auto file = checker.string(*table, "tsig_key_file", what, true)) {
      auto path = checker.resolveSecret(*file);
      // A path that wasn't found is turned into a failed key, so that one branch below reports
      // both kinds of failure.
      auto key = path.error ? Result<TsigKey>::failure(path.error->text)
                            : readTsigKeyFile(path.value);
      if (key.error) {
        checker.fault(*table->get("tsig_key_file"),
                      "tsig_key_file of " + what + ": " + key.error->text);
      } else {
        zone.primary.key = std::move(key.value);
      }
    }

    if (const toml::node* ttl = table->get("ttl")) {
      const auto* integer = ttl->as_integer();
      // The pointer is null for anything but a TOML integer, such as "300" in quotes or 300.0. The
      // range is checked on the 64-bit value, before the cast, so the cast to 32 bits can't change
      // it. Without the key, zone.ttl keeps its initial value.
      if (integer == nullptr || integer->get() < 1 ||
          integer->get() > kMaxTtl) {
        checker.fault(*ttl, "ttl of " + what +
                                " must be a whole number of "
                                "seconds from 1 to 86400");
      } else {
        zone.ttl = static_cast<std::uint32_t>(integer->get());
      }
    }
    // A zone with a fault (the settings are refused all the same) still
    // holds its hosts, so that they are not also reported as in no zone.
    if (!zone.primary.zone.empty()) {
      settings.zones.push_back(std::move(zone));
    }
  }
}

// Needs settings.zones complete, because each host stores the index of its zone there. Reordering
// or removing zones afterwards would make those indexes point at the wrong one.
void readHosts(Checker& checker, const toml::table& top, Settings& settings) {
  std::vector<Named> seen;
  for (const toml::table* table : arrayOfTables(checker, top, "host")) {
    checker.onlyKnown(*table, {"name", "token_sha256"}, "[[host]]");
    HostSettings host;
    // Cleared by each fault of this table. Reading goes on regardless, so that a bad name and a
    // bad hash are both reported, but the host is stored only if it is still true at the end.
    bool sound = true;
    const auto name = checker.string(*table, "name", "[[host]]", true);
    if (!name) {
      sound = false;
    } else if (!isHostName(*name)) {
      checker.fault(*table->get("name"),
                    "host name " + shown(*name) + " is not a domain name");
      sound = false;
    } else {
      host.name = canonicalName(*name);
      const auto line = table->get("name")->source().begin.line;
      const auto before = std::find_if(
          seen.begin(), seen.end(),
          [&](const Named& other) { return other.name == host.name; });
      if (before != seen.end()) {
        checker.fault(*table->get("name"),
                      "host " + shown(*name) + " given twice (first on line " +
                          std::to_string(before->line) + ")");
        sound = false;
      } else {
        seen.push_back({host.name, line});
      }
      // The longest zone that holds the name: a sub-zone delegated
      // elsewhere takes its own hosts.
      std::size_t best = settings.zones.size();
      // `best` equal to the number of zones means none found yet. With zones example.org (11
      // characters) and home.example.org (16), the host nas.home.example.org lies in both, and the
      // second wins whichever comes first in the file.
      for (std::size_t i = 0; i < settings.zones.size(); ++i) {
        const std::string& zone = settings.zones[i].primary.zone;
        if (inZone(host.name, zone) &&
            (best == settings.zones.size() ||
             zone.size() > settings.zones[best].primary.zone.size())) {
          best = i;
        }
      }
      if (best == settings.zones.size()) {
        checker.fault(*table->get("name"),
                      "host " + shown(*name) + " lies in no configured zone");
        sound = false;
      }
      // May hold the "none" value, but then `sound` is false and the host is never stored.
      host.zone = best;
    }
    const std::string what =
        name ? "host " + shown(*name) : std::string("[[host]]");
    if (const auto hex = checker.string(*table, "token_sha256", what, true)) {
      const auto hash = parseHashHex(*hex);
      if (!hash) {
        // The value itself stays out of the line: it may be a token pasted
        // where its hash belongs.
        checker.fault(*table->get("token_sha256"),
                      "token_sha256 of " + what +
                          " is not 64 hexadecimal characters (make it with "
                          "ddns-keeper-server hash-token)");
        sound = false;
      } else {
        host.tokenSha256 = *hash;
      }
    } else {
      sound = false;
    }
    if (sound) {
      settings.hosts.push_back(std::move(host));
    }
  }
}

}  // namespace

// The name asked for is brought to the same canonical form as the stored ones, so the plain
// comparison works. The pointer leads into `hosts`: it is good only as long as these settings live
// and the vector isn't changed.
const HostSettings* Settings::findHost(std::string_view name) const {
  // A few hosts, or a few hundred: a scan costs less than the hash that
  // follows it.
  const std::string wanted = canonicalName(name);
  for (const HostSettings& host : hosts) {
    if (host.name == wanted) return &host;
  }
  return nullptr;
}

const HostSettings* authenticateHost(const Settings& settings,
                                     std::string_view name,
                                     std::string_view token) {
  const HostSettings* host = settings.findHost(name);
  // An unknown host doesn't return early: tokenMatches runs then too, with a null hash. The caller
  // gets null either way and can't tell an unknown name from a wrong token.
  const bool match =
      tokenMatches(host != nullptr ? &host->tokenSha256 : nullptr, token);
  return match ? host : nullptr;
}

// Joins "/etc/ddns" and "tls/key.pem" to "/etc/ddns/tls/key.pem", adding the slash only if it
// isn't there. An absolute path stays as it is, and so does a relative one when the directory is
// empty, which leaves it to the working directory.
std::string resolvePath(std::string_view settingsDir, std::string_view path) {
  if (path.empty() || path.front() == '/' || settingsDir.empty()) {
    return std::string(path);
  }
  std::string out(settingsDir);
  if (out.back() != '/') out += '/';
  out.append(path);
  return out;
}

// Gives at least one path, which resolveSecret relies on. For "keys/home.key" and the directory
// /run/creds these are, in order, /run/creds/keys/home.key, /run/creds/private_keys/home.key and
// /run/creds/keys_home.key.
std::vector<std::string> secretPaths(
    std::string_view settingsDir,
    std::optional<std::string_view> credentialsDir, std::string_view path) {
  // An absolute path, or a run without a credentials directory, leaves one candidate. Otherwise
  // the settings directory isn't among the candidates at all, so a secret lying only there isn't
  // found.
  if (path.empty() || path.front() == '/' || !credentialsDir ||
      credentialsDir->empty()) {
    return {resolvePath(settingsDir, path)};
  }
  std::string name(path);
  std::vector<std::string> paths = {
      resolvePath(*credentialsDir, name),
      resolvePath(*credentialsDir, "private_" + name)};
  // Without a slash the joined name would equal the first candidate, so it is added only when
  // there is one to replace.
  if (name.find('/') != std::string::npos) {
    std::string joined = name;
    std::replace(joined.begin(), joined.end(), '/', '_');
    paths.push_back(resolvePath(*credentialsDir, joined));
  }
  return paths;
}

Result<Settings> parseSettings(std::string_view text, const std::string& path,
                               std::optional<std::string_view> credentialsDir) {
  Settings settings;
  settings.path = path;
  toml::table top;
  try {
    // A syntax error ends the reading with this one fault, line and column included, since there
    // is no table left to check.
    top = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return Result<Settings>::failure(path + ":" + std::to_string(begin.line) +
                                     ":" + std::to_string(begin.column) + ": " +
                                     std::string(error.description()));
  }
  // A settings path without a directory gives an empty parent, and relative paths in the file are
  // then used as written.
  Checker checker(path, std::filesystem::path(path).parent_path().string(),
                  credentialsDir);
  // A new top-level setting has to be added to this list as well, or files that use it are
  // refused.
  checker.onlyKnown(top,
                    {"listen", "tls_certificate", "tls_key", "trusted_proxies",
                     "allow_private_addresses", "zone", "host"},
                    "");
  if (const toml::node* listen = top.get("listen")) {
    readListen(checker, *listen, settings);
  }
  readTls(checker, top, settings);
  if (const toml::node* proxies = top.get("trusted_proxies")) {
    forEachString(checker, *proxies, "trusted_proxies", "CIDR",
                  [&](const toml::node& element, const std::string& cidrText) {
                    auto cidr = parseCidr(cidrText);
                    if (cidr.error) {
                      checker.fault(element, "trusted_proxies " +
                                                 shown(cidrText) + " " +
                                                 cidr.error->text);
                    } else {
                      settings.trustedProxies.push_back(cidr.value);
                    }
                  });
  }
  if (const toml::node* allow = top.get("allow_private_addresses")) {
    // Takes a TOML boolean only: "true" in quotes or 1 is a fault.
    if (const auto* flag = allow->as_boolean()) {
      settings.allowPrivateAddresses = flag->get();
    } else {
      checker.fault(*allow, "allow_private_addresses must be true or false");
    }
  }
  // Serves only to find zones given twice; the zones themselves go into `settings`.
  std::vector<Named> zones;
  readZones(checker, top, settings, zones);
  readHosts(checker, top, settings);
  return checker.finish(std::move(settings));
}

Result<Settings> readSettings(const std::string& path,
                              std::optional<std::string_view> credentialsDir) {
  auto text = readFile(path);
  // The read error is passed on as it is, without a line number, since it concerns the file as a
  // whole.
  if (text.error) return {Settings{}, text.error};
  return parseSettings(text.value, path, credentialsDir);
}

}  // namespace ddns::server
