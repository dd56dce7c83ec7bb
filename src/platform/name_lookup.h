// Name lookups through the system's resolver with a deadline of the caller's:
// each lookup runs on a thread of its own that nobody waits for past it, a
// lookup that outlived its request serves the next one for that host, and
// answers are kept for a minute.
#pragma once

#include <chrono>
#include <cstddef>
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
  // Answers are kept for `keptFor` after they came, and lookups left running
  // are remembered for `keptFor` after their host was last asked for.
  explicit NameLookup(std::chrono::seconds keptFor = std::chrono::seconds(60))
      : keptFor_(keptFor) {}

  // On success fills `addresses` (IPv6 in brackets, as libcurl takes them)
  // with `host`'s addresses, kept or asked for, and returns nothing; on
  // failure, past `deadline`, or when no thread can be started for the
  // lookup, returns the reason, naming a proxy as such when `isProxy`.
  std::optional<std::string> addressesOf(
      const std::string& host, bool isProxy,
      std::chrono::steady_clock::time_point deadline,
      std::vector<std::string>& addresses);

  // How many hosts the client holds an answer or a running lookup for.
  std::size_t hostsKept() const;

 private:
  struct Lookup;
  struct Answer {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };
  struct Pending {
    std::shared_ptr<Lookup> lookup;
    std::chrono::steady_clock::time_point asked;
  };
  // Drops answers got, and lookups last asked for, before `oldest`, so that
  // a name asked once (a redirect to a new name each pass) is not kept for
  // good.
  void forgetOlderThan(std::chrono::steady_clock::time_point oldest);

  const std::chrono::seconds keptFor_;
  // A lookup that outlived its request, per host, so that a silent name
  // server holds one thread at most.
  std::map<std::string, Pending> lookups_;
  std::map<std::string, Answer> answers_;
};

}  // namespace ddns::platform
