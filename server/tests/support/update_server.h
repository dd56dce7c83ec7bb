// What the update server's whole-program tests share: a network namespace of
// the test's own with a name server (Knot or BIND) as the zone's primary, the
// settings file the server reads, and the server as a process beside them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_exchange.h"
#include "support/name_servers.h"
#include "support/server_process.h"
#include "support/whole_program.h"

namespace ddns::server::test {

struct TestHost {
  std::string name;
  std::string token;
};

// Two hosts of the zone, each with a token of its own.
inline const TestHost kHome{"home.dyn.example.org",
                            "0123456789abcdef0123456789abcdef"};
inline const TestHost kOffice{"office.dyn.example.org",
                              "fedcba9876543210fedcba9876543210"};

// The namespace's addresses beside loopback, on one end of a veth pair: the
// server's (192.0.2.1, 2001:db8::1) and those tests send from.
inline constexpr const char* kServerV4 = "192.0.2.1";
inline constexpr const char* kServerV6 = "2001:db8::1";
inline const std::vector<std::string> kSources = {"192.0.2.10", "192.0.2.11",
                                                  "192.0.2.12"};
inline constexpr const char* kSourceV6 = "2001:db8::10";

inline constexpr int kHttpPort = 8080;
inline constexpr int kHttpsPort = 8443;

// What a test sets in the server's settings file.
struct ServerSettings {
  bool tls = false;  // the test certificate on kHttpsPort, else kHttpPort
  // Empty: kHttpsPort or kHttpPort on every address, IPv6 and IPv4.
  std::vector<std::string> listen;
  std::vector<std::string> trustedProxies;
  bool allowPrivateAddresses = false;
  std::string keyFile;  // the zone's key file; empty: the name server's
  std::vector<TestHost> hosts = {kHome, kOffice};
  std::string zoneServer = "127.0.0.1:53";
  std::string more;  // TOML appended as it is: more zones and hosts
};

// What a settings file names beside the settings: the zone (no final dot),
// its key file, and the certificate and key files.
struct SettingsFiles {
  std::string zone;
  std::string keyFile;
  std::string certificate;
  std::string key;
};

// The TOML text of `settings`, the same in the tests and in docs/server.md.
std::string settingsFileText(const ServerSettings& settings,
                             const SettingsFiles& files);

class UpdateServerFixture {
 public:
  // Why these tests cannot run here ("" when they can).
  static std::string whyNot(NameServerKind kind);

  // `withIPv6`: the veth's IPv6 addresses too (the client sends
  // an IPv6 address when the machine has one, and its IPv4 one only without).
  explicit UpdateServerFixture(NameServerKind kind = NameServerKind::kKnot,
                               bool withIPv6 = true,
                               std::vector<std::string> extraSetup = {});
  ~UpdateServerFixture();
  UpdateServerFixture(const UpdateServerFixture&) = delete;
  UpdateServerFixture& operator=(const UpdateServerFixture&) = delete;

  // The hosts file of programs run in the namespace (ip netns exec mounts
  // /etc/netns/NAME/hosts over /etc/hosts).
  void setHostsFile(const std::string& text);

  ddns::test::Namespace& where() { return *namespace_; }
  NameServer& dns() { return *nameServer_; }
  const ScratchDirectory& scratch() const { return scratch_; }

  // The TOML text of `settings`, as the docs show it.
  std::string settingsText(const ServerSettings& settings) const;
  // Writes it to server.toml in the scratch directory; returns the path.
  std::string writeSettings(const ServerSettings& settings) const;

  // Starts the server on the settings written last (writing `settings`
  // first when given) and waits until it serves; fails the test otherwise.
  std::unique_ptr<ServerProcess> startServer(
      const std::optional<ServerSettings>& settings = ServerSettings{});

  // The client's update request, and its reply.
  HttpAnswer update(const TestHost& host, const std::string& addr,
                    const std::string& source = kSources[0]);
  std::string updateTarget(const TestHost& host, const std::string& addr) const;

  // Keeps the namespace's name-server traffic from arriving (true) or lets
  // it through again, with nftables: the primary falls silent.
  void silenceNameServer(bool silent);

  std::string settingsPath() const { return scratch_.path() + "/server.toml"; }

 private:
  std::optional<ddns::test::Namespace> namespace_;
  std::unique_ptr<NameServer> nameServer_;
  ScratchDirectory scratch_;
  std::string hostsDirectory_;
};

// The code word a client reply's message starts with ("good", "badauth"),
// or "" when the body is not such a reply.
std::string replyCode(const HttpAnswer& answer);
// The client reply's message, or "".
std::string replyMessage(const HttpAnswer& answer);

// Makes `fixture` for `kind`, its name server answering; otherwise marks the
// test skipped (the parts cannot run here) or failed. A SetUp that calls it
// returns when ::testing::Test::IsSkipped() or HasFatalFailure().
void makeFixture(std::optional<UpdateServerFixture>& fixture,
                 NameServerKind kind = NameServerKind::kKnot);

}  // namespace ddns::server::test
