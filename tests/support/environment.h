// A made-up process environment for the code under test, so that tests never
// change the real one.
#pragma once

#include <map>
#include <string>

#include "platform/http_client.h"
#include "support/loopback_server.h"

namespace ddns::test {

inline platform::EnvironmentLookup fakeEnvironment(
    std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](
             const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Client options that trust the test CA and see no proxy variables.
inline platform::HttpClientOptions testClientOptions(
    std::map<std::string, std::string> variables = {}) {
  variables.emplace("SSL_CERT_FILE", testCAFile());
  platform::HttpClientOptions options;
  options.environment = fakeEnvironment(std::move(variables));
  return options;
}

}  // namespace ddns::test
