#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ddns::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "86lbeWrZ9t9fFZ1P5znQoVXuDmmtS6lm6h91ioie5Pw=";
// SHA-256 of "abc".
constexpr const char* kHash =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A directory of the test's own holding the settings and the files they
// name: zone.key (a good key), bad.key (not a key), cert.pem and key.pem.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "ddns-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    write("zone.key", std::string("key \"dyn.example.org\" {\n"
                                  "\talgorithm hmac-sha256;\n\tsecret \"") +
                          kSecret + "\";\n};\n");
    write("bad.key", "key \"k\" { algorithm hmac-sha256; };\n");
    write("cert.pem",
          "-----BEGIN CERTIFICATE-----\nMIIB\n"
          "-----END CERTIFICATE-----\n");
    write("key.pem",
          "-----BEGIN PRIVATE KEY-----\nMIIE\n"
          "-----END PRIVATE KEY-----\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string path(const std::string& name) const {
    return (dir_ / name).string();
  }
  // Parses `text` as the file server.toml of the directory.
  Result<Settings> parse(const std::string& text) {
    write("server.toml", text);
    return readSettings(path("server.toml"), std::nullopt);
  }

  fs::path dir_;
};

TEST_F(SettingsTest, ReadsASoundFileIntoPlainValues) {
  const auto settings = parse(std::string(R"(
listen = ["[::]:8443", "0.0.0.0:8443"]
tls_certificate = "cert.pem"
tls_key = ")") + path("key.pem") +
                              R"("
trusted_proxies = ["127.0.0.1/32", "::1/128", "10.0.0.0/8"]
allow_private_addresses = true

[[zone]]
name = "Dyn.Example.ORG"
server = "192.0.2.53"
tsig_key_file = "zone.key"
ttl = 300

[[zone]]
name = "sub.dyn.example.org."
server = "[2001:db8::53]:5353"
tsig_key_file = "zone.key"

[[host]]
name = "Home.Dyn.Example.org"
token_sha256 = ")" + kHash + R"("

[[host]]
name = "a.sub.dyn.example.org"
token_sha256 = ")" + std::string(64, 'F') +
                              R"("

[[host]]
name = "dyn.example.org."
token_sha256 = ")" + kHash + R"("
)");
  ASSERT_FALSE(settings.error) << settings.error->text;
  const Settings& s = settings.value;
  EXPECT_EQ(s.path, path("server.toml"));
  ASSERT_TRUE(s.listen);
  ASSERT_EQ(s.listen->size(), 2u);
  EXPECT_EQ(formatEndpoint((*s.listen)[0]), "[::]:8443");
  EXPECT_EQ(formatEndpoint((*s.listen)[1]), "0.0.0.0:8443");
  EXPECT_EQ(s.tlsCertificate, path("cert.pem"));
  EXPECT_EQ(s.tlsKey, path("key.pem"));
  EXPECT_TRUE(s.tlsCertificatePem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(s.tlsKeyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
  ASSERT_EQ(s.trustedProxies.size(), 3u);
  EXPECT_EQ(formatCidr(s.trustedProxies[2]), "10.0.0.0/8");
  EXPECT_TRUE(s.allowPrivateAddresses);

  ASSERT_EQ(s.zones.size(), 2u);
  EXPECT_EQ(s.zones[0].primary.zone, "dyn.example.org.");
  EXPECT_EQ(s.zones[0].primary.address, "192.0.2.53");
  EXPECT_EQ(s.zones[0].primary.port, 53);
  EXPECT_EQ(s.zones[0].primary.key.name, "dyn.example.org.");
  EXPECT_EQ(s.zones[0].primary.key.algorithm, "hmac-sha256");
  EXPECT_EQ(s.zones[0].primary.key.secret, kSecret);
  EXPECT_EQ(s.zones[0].ttl, 300u);
  EXPECT_EQ(s.zones[1].primary.zone, "sub.dyn.example.org.");
  EXPECT_EQ(s.zones[1].primary.address, "2001:db8::53");
  EXPECT_EQ(s.zones[1].primary.port, 5353);
  EXPECT_EQ(s.zones[1].ttl, 60u);

  ASSERT_EQ(s.hosts.size(), 3u);
  EXPECT_EQ(s.hosts[0].name, "home.dyn.example.org.");
  EXPECT_EQ(s.hosts[0].zone, 0u);
  EXPECT_EQ(s.hosts[0].tokenSha256, *parseHashHex(kHash));
  // The longest zone wins, and a zone's apex is a host of it.
  EXPECT_EQ(s.hosts[1].zone, 1u);
  EXPECT_EQ(s.hosts[1].tokenSha256, *parseHashHex(std::string(64, 'f')));
  EXPECT_EQ(s.hosts[2].name, "dyn.example.org.");
  EXPECT_EQ(s.hosts[2].zone, 0u);
  EXPECT_EQ(s.zoneOf(s.hosts[1]).primary.zone, "sub.dyn.example.org.");
}

TEST_F(SettingsTest, FindsAndAuthenticatesHostsByTheirCanonicalName) {
  const auto settings = parse(std::string(R"(
[[zone]]
name = "dyn.example.org"
server = "127.0.0.1"
tsig_key_file = "zone.key"

[[host]]
name = "home.dyn.example.org"
token_sha256 = ")") + kHash + "\"\n");
  ASSERT_FALSE(settings.error) << settings.error->text;
  const Settings& s = settings.value;
  EXPECT_FALSE(s.listen);
  EXPECT_FALSE(s.tlsCertificate);
  for (const char* name : {"home.dyn.example.org", "HOME.dyn.Example.org.",
                           "home.dyn.example.org."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.findHost(name), &s.hosts[0]);
    EXPECT_EQ(authenticateHost(s, name, "abc"), &s.hosts[0]);
    EXPECT_EQ(authenticateHost(s, name, "abd"), nullptr);
  }
  EXPECT_EQ(s.findHost("other.dyn.example.org"), nullptr);
  EXPECT_EQ(s.findHost("home.dyn.example.org.."), nullptr);
  EXPECT_EQ(authenticateHost(s, "other.dyn.example.org", "abc"), nullptr);
  // The copy a reload hands round finds its own hosts.
  const Settings copy = s;
  EXPECT_EQ(copy.findHost("home.dyn.example.org"), &copy.hosts[0]);
}

// A zone and a host that are sound, for the cases to add to.
const std::string kZone =
    "[[zone]]\nname = \"dyn.example.org\"\nserver = \"127.0.0.1\"\n"
    "tsig_key_file = \"zone.key\"\n";
const std::string kHost = std::string(
                              "[[host]]\nname = \"h.dyn.example.org\"\n"
                              "token_sha256 = \"") +
                          kHash + "\"\n";

TEST_F(SettingsTest, EachFaultOnALineNamingTheKey) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> faults;  // after "FILE:"
  };
  const Case cases[] = {
      {"an unknown key",
       "listen = [\"[::]:8443\"]\nport = 8443\n",
       {"2: unknown key \"port\""}},
      {"an unknown key in a zone",
       kZone + "primary = \"x\"\n",
       {"5: unknown key \"primary\" in [[zone]]"}},
      {"an unknown key in a host",
       kZone + kHost + "token = \"abc\"\n",
       {"8: unknown key \"token\" in [[host]]"}},
      {"an unknown table",
       "[server]\nlisten = 1\n",
       {"1: unknown key \"server\""}},
      {"listen not an array",
       "listen = \"[::]:8443\"\n",
       {"1: listen must be an array of \"address:port\" strings"}},
      {"listen of numbers",
       "listen = [8443]\n",
       {"1: listen must be an array of \"address:port\" strings"}},
      {"listen empty",
       "listen = []\n",
       {"1: listen names no address (leave it out when systemd hands the "
        "sockets over)"}},
      {"listen without port",
       "listen = [\n  \"[::]:8443\",\n  \"0.0.0.0\"\n]\n",
       {"3: listen \"0.0.0.0\" has no port (address:port)"}},
      {"listen v6 without brackets",
       "listen = [\"::1:8443\"]\n",
       {"1: listen \"::1:8443\" needs brackets around the IPv6 address, as in "
        "[::1]:8443"}},
      {"listen a name",
       "listen = [\"localhost:8443\"]\n",
       {"1: listen \"localhost:8443\" not an IPv4 address or an IPv6 address "
        "in brackets"}},
      {"listen twice",
       "listen = [\"[::]:8443\", \"[0::0]:8443\"]\n",
       {"1: listen \"[0::0]:8443\" given twice"}},
      {"tls certificate alone",
       "tls_certificate = \"cert.pem\"\n",
       {"1: tls_certificate and tls_key come together: give both, or neither "
        "for plain HTTP"}},
      {"tls key alone",
       "\ntls_key = \"key.pem\"\n",
       {"2: tls_certificate and tls_key come together: give both, or neither "
        "for plain HTTP"}},
      {"tls key missing",
       "tls_certificate = \"cert.pem\"\ntls_key = \"missing.pem\"\n",
       {"2: tls_key: cannot read DIR/missing.pem: No such file or directory"}},
      {"tls certificate not PEM",
       "tls_certificate = \"zone.key\"\ntls_key = \"key.pem\"\n",
       {"1: tls_certificate: DIR/zone.key holds no PEM certificate"}},
      {"tls key a number",
       "tls_certificate = \"cert.pem\"\ntls_key = 1\n",
       {"2: tls_key must be a string"}},
      {"trusted_proxies with a bad CIDR",
       "trusted_proxies = [\"127.0.0.1/32\", \"10.0.0.1/8\", \"::1/129\"]\n",
       {"1: trusted_proxies \"10.0.0.1/8\" has bits set past the prefix (the "
        "network is 10.0.0.0/8)",
        "1: trusted_proxies \"::1/129\" prefix length is not 0-128"}},
      {"trusted_proxies a string",
       "trusted_proxies = \"127.0.0.1/32\"\n",
       {"1: trusted_proxies must be an array of CIDR strings"}},
      {"allow_private_addresses a string",
       "allow_private_addresses = \"yes\"\n",
       {"1: allow_private_addresses must be true or false"}},
      {"zone as a plain table",
       "[zone]\nname = \"dyn.example.org\"\n",
       {"1: zone must be written [[zone]], a table for each"}},
      {"zone parts missing",
       "[[zone]]\n",
       {"1: [[zone]] has no name", "1: [[zone]] has no server",
        "1: [[zone]] has no tsig_key_file"}},
      {"zone name not a name",
       "[[zone]]\nname = \"dyn_example\"\n"
       "server = \"127.0.0.1\"\n"
       "tsig_key_file = \"zone.key\"\n",
       {"2: zone name \"dyn_example\" is not a domain name"}},
      {"zone server bad",
       "[[zone]]\nname = \"dyn.example.org\"\nserver = \"ns1.example.org\"\n"
       "tsig_key_file = \"zone.key\"\n",
       {"3: server \"ns1.example.org\" of zone \"dyn.example.org\" not an IPv4 "
        "address or an IPv6 address in brackets"}},
      {"zone server port 0",
       "[[zone]]\nname = \"dyn.example.org\"\nserver = \"127.0.0.1:0\"\n"
       "tsig_key_file = \"zone.key\"\n",
       {"3: server \"127.0.0.1:0\" of zone \"dyn.example.org\" port is not "
        "1-65535"}},
      {"ttl zero",
       kZone + "ttl = 0\n",
       {"5: ttl of zone \"dyn.example.org\" must be a whole number of seconds "
        "from 1 to 86400"}},
      {"ttl too long",
       kZone + "ttl = 86401\n",
       {"5: ttl of zone \"dyn.example.org\" must be a whole number of seconds "
        "from 1 to 86400"}},
      {"ttl a string",
       kZone + "ttl = \"60\"\n",
       {"5: ttl of zone \"dyn.example.org\" must be a whole number of seconds "
        "from 1 to 86400"}},
      {"ttl a float",
       kZone + "ttl = 60.0\n",
       {"5: ttl of zone \"dyn.example.org\" must be a whole number of seconds "
        "from 1 to 86400"}},
      {"two zones of one name",
       kZone + "\n[[zone]]\nname = \"DYN.example.org.\"\n"
               "server = \"127.0.0.1\"\ntsig_key_file = \"zone.key\"\n",
       {"7: zone \"DYN.example.org.\" given twice (first on line 2)"}},
      {"a key file missing",
       "[[zone]]\nname = \"dyn.example.org\"\nserver = \"127.0.0.1\"\n"
       "tsig_key_file = \"missing.key\"\n",
       {"4: tsig_key_file of zone \"dyn.example.org\": DIR/missing.key: "}},
      {"a key file invalid",
       "[[zone]]\nname = \"dyn.example.org\"\nserver = \"127.0.0.1\"\n"
       "tsig_key_file = \"bad.key\"\n",
       {"4: tsig_key_file of zone \"dyn.example.org\": DIR/bad.key:"}},
      {"a host in no zone",
       kZone + "[[host]]\nname = \"home.example.org\"\ntoken_sha256 = \"" +
           kHash + "\"\n",
       {"6: host \"home.example.org\" lies in no configured zone"}},
      {"a host above its would-be zone",
       kZone + "[[host]]\nname = \"example.org\"\ntoken_sha256 = \"" + kHash +
           "\"\n",
       {"6: host \"example.org\" lies in no configured zone"}},
      {"a host whose label only ends like the zone",
       kZone + "[[host]]\nname = \"xdyn.example.org\"\ntoken_sha256 = \"" +
           kHash + "\"\n",
       {"6: host \"xdyn.example.org\" lies in no configured zone"}},
      {"two hosts of one name",
       kZone + kHost +
           "[[host]]\nname = \"H.Dyn.Example.Org.\"\n"
           "token_sha256 = \"" +
           kHash + "\"\n",
       {"9: host \"H.Dyn.Example.Org.\" given twice (first on line 6)"}},
      {"a host name not a name",
       kZone + "[[host]]\nname = \"h dyn.example.org\"\ntoken_sha256 = \"" +
           kHash + "\"\n",
       {"6: host name \"h dyn.example.org\" is not a domain name"}},
      {"a host without token",
       kZone + "[[host]]\nname = \"h.dyn.example.org\"\n",
       {"5: host \"h.dyn.example.org\" has no token_sha256"}},
      {"a token instead of its hash",
       kZone + "[[host]]\nname = \"h.dyn.example.org\"\n"
               "token_sha256 = \"0123456789abcdef0123456789abcdef\"\n",
       {"7: token_sha256 of host \"h.dyn.example.org\" is not 64 hexadecimal "
        "characters (make it with ddns-keeper-server hash-token)"}},
      {"host as a plain table",
       kZone + "[host]\nname = \"h\"\n",
       {"5: host must be written [[host]], a table for each"}},
      {"a name of the wrong type",
       kZone +
           "[[host]]\nname = 7\n"
           "token_sha256 = \"" +
           kHash + "\"\n",
       {"6: name must be a string"}},
      {"several faults in line order",
       "port = 1\n" + kZone + "ttl = -5\n[[host]]\nname = \"a.example.net\"\n" +
           "token_sha256 = \"xyz\"\nextra = true\n",
       {"1: unknown key \"port\"",
        "6: ttl of zone \"dyn.example.org\" must be a whole number of seconds "
        "from 1 to 86400",
        "8: host \"a.example.net\" lies in no configured zone",
        "9: token_sha256 of host \"a.example.net\" is not 64 hexadecimal "
        "characters (make it with ddns-keeper-server hash-token)",
        "10: unknown key \"extra\" in [[host]]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = parse(c.text);
    ASSERT_TRUE(settings.error);
    const auto got = lines(settings.error->text);
    ASSERT_EQ(got.size(), c.faults.size()) << settings.error->text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string want = path("server.toml") + ":" + c.faults[i];
      for (std::size_t at; (at = want.find("DIR")) != std::string::npos;) {
        want.replace(at, 3, dir_.string());
      }
      // The key files' own text after the file name is theirs to word.
      if (want.ends_with(": ") || want.ends_with(".key:")) {
        EXPECT_TRUE(got[i].starts_with(want)) << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
    EXPECT_EQ(settings.error->text.find(kSecret), std::string::npos);
    EXPECT_EQ(settings.error->text.find(kHash), std::string::npos);
    EXPECT_EQ(settings.error->text.find("0123456789abcdef0123"),
              std::string::npos);
  }
}

TEST_F(SettingsTest, SyntaxErrorsNameLineAndColumn) {
  const auto settings = parse("listen = [\"[::]:8443\"]\nzone = [[\n");
  ASSERT_TRUE(settings.error);
  EXPECT_TRUE(settings.error->text.starts_with(path("server.toml") + ":2:"))
      << settings.error->text;
  EXPECT_EQ(lines(settings.error->text).size(), 1u);
  // Line 2, a column, then toml++'s words.
  const std::string rest =
      settings.error->text.substr(path("server.toml").size() + 3);
  EXPECT_NE(rest.find(": "), std::string::npos) << rest;
  EXPECT_GT(std::atoi(rest.c_str()), 0) << rest;

  const auto duplicate = parse(
      "allow_private_addresses = true\n"
      "allow_private_addresses = false\n");
  ASSERT_TRUE(duplicate.error);
  EXPECT_TRUE(duplicate.error->text.starts_with(path("server.toml") + ":2:"))
      << duplicate.error->text;
}

TEST_F(SettingsTest, UnreadableFile) {
  const auto missing = readSettings(path("none.toml"), std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text,
            "cannot read " + path("none.toml") + ": No such file or directory");
  const auto directory = readSettings(dir_.string(), std::nullopt);
  ASSERT_TRUE(directory.error);
  EXPECT_EQ(directory.error->text,
            "cannot read " + dir_.string() + ": it is a directory");
}

TEST(ResolvePath, RelativePathsLieBesideTheSettings) {
  struct Case {
    const char* dir;
    const char* path;
    const char* resolved;
  };
  const Case cases[] = {
      {"/etc/ddns-keeper-server", "zone.key",
       "/etc/ddns-keeper-server/zone.key"},
      {"/etc/ddns-keeper-server/", "keys/zone.key",
       "/etc/ddns-keeper-server/keys/zone.key"},
      {"/etc/ddns-keeper-server", "/var/lib/zone.key", "/var/lib/zone.key"},
      {"", "zone.key", "zone.key"},
      {"conf", "zone.key", "conf/zone.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolvePath(c.dir, c.path), c.resolved);
  }
}

TEST(SecretPaths, CredentialsFirstUnderTheirSystemdNames) {
  struct Case {
    const char* name;
    std::optional<std::string_view> credentials;  // $CREDENTIALS_DIRECTORY
    const char* path;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"by hand", std::nullopt, "zone.key", {"/etc/d/zone.key"}},
      {"empty variable", "", "zone.key", {"/etc/d/zone.key"}},
      {"a name",
       "/run/c",
       "zone.key",
       {"/run/c/zone.key", "/run/c/private_zone.key"}},
      {"folders joined",
       "/run/c",
       "private/zone.key",
       {"/run/c/private/zone.key", "/run/c/private_private/zone.key",
        "/run/c/private_zone.key"}},
      {"absolute", "/run/c", "/var/lib/zone.key", {"/var/lib/zone.key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secretPaths("/etc/d", c.credentials, c.path), c.paths);
  }
}

}  // namespace
}  // namespace ddns::server
