// Name lookups through the system's resolver with a deadline of the caller's:
// each lookup runs on a thread of its own that nobody waits for past it, a
// lookup that outlived its request serves the next one for that host, and
// answers are kept for a minute. When the resolver fails, an answer from the
// last day serves instead, as a resolver serves stale answers (RFC 8767); a
// name that does not exist is an answer, and is never papered over.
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
  // Answers serve as they are for `keptFor` after they came, and when the
  // resolver fails for `staleFor`; lookups left running are remembered for
  // `keptFor` after their host was last asked for.
  explicit NameLookup(std::chrono::seconds keptFor = std::chrono::seconds(60),
                      std::chrono::seconds staleFor = std::chrono::hours(24))
      : keptFor_(keptFor), staleFor_(staleFor) {}

  // On success fills `addresses` (IPv6 in brackets, as libcurl takes them)
  // with `host`'s addresses, kept or asked for, and returns nothing; on
  // failure, past `deadline`, or when no thread can be started for the
  // lookup, returns the reason, naming a proxy as such when `isProxy`.
  // `asked`, when given, tells whether the resolver gave these addresses
  // within this call, rather than an earlier one.
  std::optional<std::string> addressesOf(
      const std::string& host, bool isProxy,
      std::chrono::steady_clock::time_point deadline,
      std::vector<std::string>& addresses, bool* asked = nullptr);

  // As addressesOf, but never from a kept answer and asked once: the
  // resolver is asked (or a lookup still running is waited for), for a name
  // whose kept addresses took no connection. A failure leaves the kept answer
  // as it is.
  std::optional<std::string> addressesAfresh(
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
  // Asks the resolver until it answers, says the name does not exist, or
  // `deadline` passes; with `staleServes`, an answer too old to serve as it
  // is serves when the resolver fails or is slow. Without it the resolver is
  // asked once.
  // `asked` tells whether the resolver gave the addresses.
  std::optional<std::string> ask(const std::string& host, bool isProxy,
                                 std::chrono::steady_clock::time_point deadline,
                                 bool staleServes,
                                 std::vector<std::string>& addresses,
                                 bool& asked);
  // Takes the answer of a lookup left from an earlier request that has
  // finished since; a failure it ended with is dropped.
  void takeFinished(const std::string& host);
  // Drops answers got before `oldestAnswer`, and lookups last asked for
  // before `oldestLookup`, so that a name asked once (a redirect to a new
  // name each pass) is not kept for good.
  void forgetOlderThan(std::chrono::steady_clock::time_point oldestAnswer,
                       std::chrono::steady_clock::time_point oldestLookup);

  const std::chrono::seconds keptFor_;
  const std::chrono::seconds staleFor_;
  // A lookup that outlived its request, per host, so that a silent name
  // server holds one thread at most.
  std::map<std::string, Pending> lookups_;
  std::map<std::string, Answer> answers_;
};

}  // namespace ddns::platform
