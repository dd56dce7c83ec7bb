// What the whole-program tests share: network namespaces to run the program
// in, the loopback servers it talks to there, and the fixture that starts it.
// Linux only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/program.h"

namespace ddns::test {

inline constexpr const char* kToken = "5f4dcc3b5aa765d61d8327deb882cf99";
inline constexpr std::size_t kLinesPerPass = 3;

inline constexpr const char* kApiOk =
    R"({"/ddnsapi.php": {"body": "{\"success\": true, \"message\": \"ok\"}"}})";

// Why the program under test cannot run in a namespace the test makes, or ""
// when it can.
std::string whyNoNamespace();

// Runs `ip` with `args`, and says so when it fails.
void ip(const std::string& args);

// A network namespace that lives as long as this object, with loopback up
// and then whatever `setup` adds ("ip -n NAME " goes before each).
class Namespace {
 public:
  explicit Namespace(const std::vector<std::string>& setup);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Runs "ip -n NAME `command`".
  void change(const std::string& command) const;
  // Runs "ip netns exec NAME `command`" (sysctl, nft and the like).
  void exec(const std::string& command) const;
  const std::string& name() const { return name_; }
  std::vector<std::string> launcher() const {
    return {"ip", "netns", "exec", name_};
  }

 private:
  std::string name_;
};

// Two ends of a veth pair, v0 and v1, up, with an IPv4 address on v0 and
// `ipv6` ("ADDRESS/PREFIX dev DEVICE" each) added without duplicate
// detection; both ends also get their automatic link-local addresses.
std::vector<std::string> interfacesWith(const std::vector<std::string>& ipv6);

// An IP-echo script that answers /checkip with `body`.
std::string echoScript(const std::string& body);

std::string join(const std::vector<std::string>& lines);

// True when `line` is `want`, or starts with it when `want` ends in ": ".
bool matches(const std::string& line, const std::string& want);

class WholeProgramTest : public ::testing::Test {
 protected:
  // What the test starts from now on runs in a new namespace of its own.
  void useNewNamespace(const std::vector<std::string>& setup = {});
  // For tests whose outcome does not depend on the machine's interfaces:
  // without root they run on this machine's loopback.
  void useNewNamespaceIfPossible();
  // Changes the current namespace: "ip -n NAME `command`".
  void changeNamespace(const std::string& command) const;

  std::vector<std::string> launcher() const;

  // The IP-echo server the program under test asks, answering /checkip with
  // `body`, or with `script` as a whole.
  ServerOptions echo(const std::string& body) const;
  ServerOptions echoScripted(std::string script) const;
  ServerOptions api(std::string script = kApiOk) const;

  // The program's whole environment: the test CA and the three settings.
  static std::map<std::string, std::string> settings(const std::string& apiURL);

  std::optional<Program> start(std::map<std::string, std::string> env) const;

 private:
  std::optional<Namespace> namespace_;
};

}  // namespace ddns::test
