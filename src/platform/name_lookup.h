// Name lookups through the system's resolver with a deadline of the caller's:
// each lookup runs on a thread of its own that nobody waits for past it, a
// lookup that outlived its request serves the next one for that host, and
// answers are kept for a minute.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ddns::platform {

// True when `host` is an address already (dotted IPv4, IPv6 in brackets):
// there is nothing to look up.
bool isIPLiteral(const std::string& host);

class NameLookup {
 public:
  // On success fills `addresses` (IPv6 in brackets, as libcurl takes them)
  // with `host`'s addresses, kept or asked for, and returns nothing; on
  // failure or past `deadline` returns the reason, naming a proxy as such
  // when `isProxy`.
  std::optional<std::string> addressesOf(
      const std::string& host, bool isProxy,
      std::chrono::steady_clock::time_point deadline,
      std::vector<std::string>& addresses);

 private:
  struct Lookup;
  struct Answer {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };
  // A lookup that outlived its request, per host, so that a silent name
  // server holds one thread at most.
  std::map<std::string, std::shared_ptr<Lookup>> lookups_;
  std::map<std::string, Answer> answers_;
};

}  // namespace ddns::platform
