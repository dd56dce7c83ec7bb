/*
 * Gives a test a server to talk to: a network namespace, a name server inside it, a settings file
 * in a scratch directory, and the server process that reads this file. The constructor builds the
 * first two in that order. startServer then turns a ServerSettings into TOML, writes it and
 * launches the program in the namespace, and update sends it a request whose answer replyCode and
 * replyMessage take apart. The settings file is the shared state: a server started without new
 * settings reads whatever was written last.
 */
#include "support/update_server.h"

#include <filesystem>
#include <fstream>

#include "rules/tokens.h"

namespace ddns::server::test {
namespace {

using std::chrono::milliseconds;

// The link comes first because the addresses need d0 to exist. Extra commands go last, so they can
// build on the link and its addresses.
std::vector<std::string> namespaceSetup(bool withIPv6,
                                        std::vector<std::string> extra) {
  std::vector<std::string> setup = {
      "link add d0 type veth peer name d1", "link set d0 up", "link set d1 up",
      std::string("addr add ") + kServerV4 + "/24 dev d0"};
  if (withIPv6) {
    // nodad skips duplicate address detection. Without it the address would stay tentative for a
    // while, and binding to it could fail.
    setup.push_back(std::string("addr add ") + kServerV6 + "/64 dev d0 nodad");
    setup.push_back(std::string("addr add ") + kSourceV6 + "/64 dev d0 nodad");
  }
  for (const auto& source : kSources) {
    setup.push_back("addr add " + source + "/24 dev d0");
  }
  for (auto& command : extra) setup.push_back(std::move(command));
  return setup;
}

// Writes a TOML array, so a and b become ["a", "b"] and no items become []. Items are not escaped:
// they must hold no quote or backslash.
std::string list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + items[i] + "\"";
  }
  return text + "]";
}

}  // namespace

std::string UpdateServerFixture::whyNot(NameServerKind kind) {
  return whyNoNameServer(kind);
}

UpdateServerFixture::UpdateServerFixture(NameServerKind kind, bool withIPv6,
                                         std::vector<std::string> extraSetup) {
  namespace_.emplace(namespaceSetup(withIPv6, std::move(extraSetup)));
  nameServer_ = std::make_unique<NameServer>(kind, *namespace_);
}

UpdateServerFixture::~UpdateServerFixture() {
  // The name server goes before the directory and the namespace it runs in.
  nameServer_.reset();
  if (!hostsDirectory_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(hostsDirectory_, ignored);
  }
}

void UpdateServerFixture::setHostsFile(const std::string& text) {
  hostsDirectory_ = "/etc/netns/" + namespace_->name();
  std::filesystem::create_directories(hostsDirectory_);
  std::ofstream(hostsDirectory_ + "/hosts", std::ios::trunc) << text;
}

std::string settingsFileText(const ServerSettings& settings,
                             const SettingsFiles& files) {
  int port = settings.tls ? kHttpsPort : kHttpPort;
  std::vector<std::string> listen = settings.listen;
  if (listen.empty()) {
    listen = {"[::]:" + std::to_string(port),
              "0.0.0.0:" + std::to_string(port)};
  }
  // The listen line has to stay first: the systemd tests drop it by cutting the text after its
  // first newline.
  std::string text = "listen = " + list(listen) + "\n";
  if (settings.tls) {
    text += "tls_certificate = \"" + files.certificate + "\"\n" +
            "tls_key = \"" + files.key + "\"\n";
  }
  if (!settings.trustedProxies.empty()) {
    text += "trusted_proxies = " + list(settings.trustedProxies) + "\n";
  }
  if (settings.allowPrivateAddresses)
    text += "allow_private_addresses = true\n";
  // In TOML a key belongs to the table opened before it, so the top-level settings must all be
  // written by now. For the same reason a bare key at the start of settings.more lands in the last
  // host's table.
  text += "\n[[zone]]\nname = \"" + files.zone + "\"\nserver = \"" +
          settings.zoneServer + "\"\ntsig_key_file = \"" +
          (settings.keyFile.empty() ? files.keyFile : settings.keyFile) +
          "\"\nttl = 60\n";
  for (const auto& host : settings.hosts) {
    text += "\n[[host]]\nname = \"" + host.name + "\"\n" +
            tokenHashLine(host.token) + "\n";
  }
  return text + settings.more;
}

std::string UpdateServerFixture::settingsText(
    const ServerSettings& settings) const {
  std::string zone = nameServer_->zone();
  if (zone.ends_with('.')) zone.pop_back();
  std::string certificates = DDNS_TEST_CERT_DIR;
  return settingsFileText(
      settings, {zone, nameServer_->keyFile(), certificates + "/server.pem",
                 certificates + "/server.key"});
}

std::string UpdateServerFixture::writeSettings(
    const ServerSettings& settings) const {
  return scratch_.write("server.toml", settingsText(settings));
}

std::unique_ptr<ServerProcess> UpdateServerFixture::startServer(
    const std::optional<ServerSettings>& settings) {
  // Without settings the file stays as it is, so a test can write its own text first.
  if (settings) writeSettings(*settings);
  auto server = std::make_unique<ServerProcess>(
      &*namespace_, std::vector<std::string>{"--config", settingsPath()});
  if (!server->waitUntilServing()) {
    // This failure does not end the test. The caller still gets a process it can use, never null.
    ADD_FAILURE() << "the server did not start:\n" << server->transcript();
  }
  return server;
}

std::string UpdateServerFixture::updateTarget(const TestHost& host,
                                              const std::string& addr) const {
  // Nothing is percent-encoded, so a test can send a malformed address just as it wrote it.
  return "/ddnsapi.php?domain=" + host.name + "&token=" + host.token +
         "&addr=" + addr;
}

HttpAnswer UpdateServerFixture::update(const TestHost& host,
                                       const std::string& addr,
                                       const std::string& source) {
  GetOptions options;
  options.source = source;
  options.address = kServerV4;
  return get(*namespace_, kHttpPort, updateTarget(host, addr), options);
}

// Dropped packets get no answer at all, so queries run into their timeouts instead of being
// refused. Deleting the table takes its chain and rules with it, which needs an earlier call with
// true.
void UpdateServerFixture::silenceNameServer(bool silent) {
  if (silent) {
    namespace_->exec("nft add table inet silence");
    namespace_->exec(
        "nft add chain inet silence in "
        "'{ type filter hook input priority 0 ; }'");
    namespace_->exec("nft add rule inet silence in udp dport 53 drop");
    namespace_->exec("nft add rule inet silence in tcp dport 53 drop");
  } else {
    namespace_->exec("nft delete table inet silence");
  }
}

std::string replyMessage(const HttpAnswer& answer) {
  const std::string key = "\"message\":\"";
  std::size_t start = answer.body.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  std::string message;
  for (std::size_t i = start; i < answer.body.size(); ++i) {
    char c = answer.body[i];
    if (c == '"') return message;
    // A backslash is dropped and the character after it kept, so an escaped quote does not end the
    // message. Other escapes are not decoded: \n gives the letter n.
    if (c == '\\' && i + 1 < answer.body.size()) c = answer.body[++i];
    message += c;
  }
  // The closing quote never came, so a body cut short counts as no message.
  return "";
}

std::string replyCode(const HttpAnswer& answer) {
  std::string message = replyMessage(answer);
  return message.substr(0, message.find(' '));
}

void makeFixture(std::optional<UpdateServerFixture>& fixture,
                 NameServerKind kind) {
  // Asked before the fixture is made, as making it already starts to need these parts. The skip
  // returns from this function only, not from the caller.
  if (std::string why = UpdateServerFixture::whyNot(kind); !why.empty()) {
    GTEST_SKIP() << why;
  }
  fixture.emplace(kind);
  ASSERT_TRUE(fixture->dns().ready()) << fixture->dns().log();
}

}  // namespace ddns::server::test
