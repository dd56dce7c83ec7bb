// The settings files and the nginx block that docs/server.md shows are the
// ones the whole-program tests run, with a real machine's paths and names in
// place of the tests' own.
#include <gtest/gtest.h>

#include <sstream>

#include "support/nginx.h"
#include "support/templates.h"
#include "support/update_server.h"

namespace ddns::server::test {
namespace {

// The template's server block, as a block of its own in a file.
std::string serverBlock(const std::string& configuration) {
  std::size_t start = configuration.find("    server {\n");
  std::size_t end = configuration.find("\n    }\n", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  std::istringstream lines(configuration.substr(start, end + 6 - start));
  std::string block;
  for (std::string line; std::getline(lines, line);) {
    block += (line.size() >= 4 ? line.substr(4) : line) + "\n";
  }
  return block;
}

TEST(ServerDocsTest, ShowTheConfigurationsTheTestsRun) {
  const std::string docs =
      readFile(std::string(DDNS_SERVER_TEST_DIR) + "/../../docs/server.md");
  ASSERT_FALSE(docs.empty()) << "docs/server.md is missing";
  const SettingsFiles files{"dyn.example.org",
                            "/etc/ddns-keeper-server/dyn.example.org.key",
                            "/etc/ddns-keeper-server/fullchain.pem",
                            "/etc/ddns-keeper-server/privkey.pem"};
  ServerSettings direct;
  direct.tls = true;
  direct.zoneServer = "192.0.2.53:53";
  ServerSettings proxied;
  proxied.listen = {"127.0.0.1:8080", "[::1]:8080"};
  proxied.trustedProxies = {"127.0.0.1/32", "::1/128"};
  proxied.zoneServer = "192.0.2.53:53";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"the server's own TLS", settingsFileText(direct, files)},
      {"behind a proxy", settingsFileText(proxied, files)},
      {"nginx in front",
       serverBlock(configurationFrom(
           "nginx_proxy.conf.in",
           {{"@LISTEN@", "443"},
            {"@NAME@", "ddns.example.org"},
            {"@CERT@", "/etc/letsencrypt/live/ddns.example.org/fullchain.pem"},
            {"@KEY@", "/etc/letsencrypt/live/ddns.example.org/privkey.pem"}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.empty());
    EXPECT_NE(docs.find("\n" + c.text + "```\n"), std::string::npos)
        << "docs/server.md should show, in a block of its own:\n"
        << c.text;
  }
}

}  // namespace
}  // namespace ddns::server::test
