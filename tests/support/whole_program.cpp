/*
 * Builds the isolated network that the whole-program tests run in by shelling out to `ip`, and
 * prepares the servers and child process placed inside it. The fixture holds at most one namespace
 * at a time, and its launcher prefix is what puts the servers and the program in the same network.
 * That prefix is copied when options are made or a program starts, so a test picks its namespace
 * first.
 */
#include "support/whole_program.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace ddns::test {

std::string whyNoNamespace() {
  if (!canMakeNetworkNamespaces())
    return "needs root to make a network namespace";
  if (programRunsUnderWine()) {
    return "under wine the program's sockets and interface list are the "
           "wineserver's, outside the test's namespace";
  }
  return "";
}

// A failure is recorded but not fatal, so the caller carries on with its next command.
void ip(const std::string& args) {
  std::string command = "ip " + args;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

Namespace::Namespace(const std::vector<std::string>& setup) {
  static int made = 0;
  // The pid keeps parallel test processes apart and the counter separates namespaces within one,
  // e.g. ddns-t-4242-1, then ddns-t-4242-2.
  name_ = "ddns-t-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  ip("netns add " + name_);
  change("link set lo up");
  for (const auto& command : setup) change(command);
}

Namespace::~Namespace() { ip("netns del " + name_); }

void Namespace::change(const std::string& command) const {
  ip("-n " + name_ + " " + command);
}

void Namespace::exec(const std::string& command) const {
  ip("netns exec " + name_ + " " + command);
}

std::vector<std::string> interfacesWith(const std::vector<std::string>& ipv6) {
  std::vector<std::string> setup = {"link add v0 type veth peer name v1",
                                    "link set v0 up", "link set v1 up",
                                    "addr add 192.0.2.10/24 dev v0"};
  for (const auto& address : ipv6) {
    setup.push_back("addr add " + address + " nodad");
  }
  return setup;
}

// `body` is pasted into the JSON unescaped, so quotes or backslashes in it must arrive already
// escaped.
std::string echoScript(const std::string& body) {
  return R"({"/checkip": {"body": ")" + body + R"("}})";
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

bool matches(const std::string& line, const std::string& want) {
  return want.ends_with(": ") ? line.starts_with(want) : line == want;
}

void WholeProgramTest::useNewNamespace(const std::vector<std::string>& setup) {
  namespace_.reset();
  namespace_.emplace(setup);
}

void WholeProgramTest::useNewNamespaceIfPossible() {
  if (whyNoNamespace().empty()) useNewNamespace();
}

void WholeProgramTest::changeNamespace(const std::string& command) const {
  // A failed assertion leaves only this function; the calling test goes on.
  ASSERT_TRUE(namespace_.has_value());
  namespace_->change(command);
}

std::vector<std::string> WholeProgramTest::launcher() const {
  // An empty launcher starts things directly in the test's own network.
  return namespace_ ? namespace_->launcher() : std::vector<std::string>{};
}

ServerOptions WholeProgramTest::echo(const std::string& body) const {
  return echoScripted(echoScript(body));
}

// The port is fixed because the program has its echo URL built in, whereas the API's address
// reaches it through API_URL.
ServerOptions WholeProgramTest::echoScripted(std::string script) const {
  return {.script = std::move(script),
          .tls = true,
          .port = echoPort(),
          .launcher = launcher()};
}

ServerOptions WholeProgramTest::api(std::string script) const {
  return {.script = std::move(script), .launcher = launcher()};
}

std::map<std::string, std::string> WholeProgramTest::settings(
    const std::string& apiURL) {
  return {{"SSL_CERT_FILE", testCAFile()},
          {"DOMAIN", "home.example"},
          {"TOKEN", kToken},
          {"API_URL", apiURL}};
}

std::optional<Program> WholeProgramTest::start(
    std::map<std::string, std::string> env) const {
  // Program can be neither copied nor moved, so it is built in place; resetting the optional kills
  // it.
  return std::optional<Program>(std::in_place, std::move(env), launcher());
}

}  // namespace ddns::test
