// A real authoritative name server (Knot DNS or BIND 9) as the primary of a
// zone, running in a network namespace the test made, on 127.0.0.1 and ::1
// port 53 there, and taking RFC 2136 updates signed with a TSIG key. Reads
// records back and changes them behind the update server's back with the
// name servers' own tools (kdig, knsupdate). Linux, root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/tsig_key.h"
#include "dns/zone_primary.h"
#include "support/whole_program.h"

namespace ddns::server::test {

enum class NameServerKind { kKnot, kBind };
inline constexpr NameServerKind kNameServerKinds[] = {NameServerKind::kKnot,
                                                      NameServerKind::kBind};

// "knot" or "bind", for test names and messages.
const char* kindName(NameServerKind kind);

// Why a test cannot start `kind` here (not root, no namespaces, the name
// server or its tools not installed), or "" when it can.
std::string whyNoNameServer(NameServerKind kind);

struct NameServerOptions {
  std::string zone = "dyn.example.org.";
  std::string algorithm = "hmac-sha256";
  std::uint32_t ttl = 60;  // the TTL of the records the fixture adds itself
};

// Starts the name server in `where` and waits (bounded) until it answers for
// the zone on 127.0.0.1 and ::1; the constructor fails the test (ADD_FAILURE)
// when it does not, and ready() says so. The zone holds its SOA and NS
// records and ns.ZONE's A record (127.0.0.1), nothing else. One name server
// per namespace: each takes port 53. The destructor always kills it and
// removes its working directory under /tmp. `where` must outlive this object.
// The configuration comes from support/knot.conf.in or named.conf.in, which
// docs/server.md shows.
class NameServer {
 public:
  NameServer(NameServerKind kind, const ddns::test::Namespace& where,
             NameServerOptions options = {});
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  NameServerKind kind() const { return kind_; }
  bool ready() const { return ready_; }
  const std::string& zone() const { return options_.zone; }

  // The key that may change A and AAAA records of names in the zone (and
  // nothing else), and the key file it was read from, in the format
  // tsig-keygen writes.
  const TsigKey& key() const { return key_; }
  const std::string& keyFile() const { return keyFile_; }
  // The same key name with another secret: the server answers BADSIG.
  const TsigKey& wrongSecretKey() const { return wrongSecretKey_; }
  const std::string& wrongSecretKeyFile() const { return wrongSecretKeyFile_; }
  // A key of a name the server does not know: it answers BADKEY.
  const TsigKey& unknownKey() const { return unknownKey_; }
  const std::string& unknownKeyFile() const { return unknownKeyFile_; }

  // The primary as the update server sees it: 127.0.0.1 (or `address`, e.g.
  // "::1") port 53, with `key` (default: key()).
  ZonePrimary primary(const std::string& address = "127.0.0.1") const;
  ZonePrimary primary(const TsigKey& with,
                      const std::string& address = "127.0.0.1") const;

  // The addresses in `name`'s A or AAAA RRset as the name server answers a
  // query now (kdig inside the namespace), sorted; none when the name or the
  // RRset does not exist or the server does not answer.
  std::vector<std::string> lookup(std::string_view name, RecordType type) const;

  // The TTL of `name`'s A or AAAA RRset as the name server answers it now, or
  // nothing when there is none.
  std::optional<std::uint32_t> ttl(std::string_view name,
                                   RecordType type) const;

  // Behind the update server's back (knsupdate with the key): replaces
  // `name`'s RRset of `type` with `addresses` (none deletes it). Returns
  // false, and says why in the test's output, when the name server refused.
  bool setRecords(std::string_view name, RecordType type,
                  const std::vector<std::string>& addresses) const;

  // Stops the name server (SIGTERM, then SIGKILL) and starts it again with
  // the same configuration and the zone as it was (updates included). start()
  // returns once it answers again, or false when it does not in time. The
  // name server dies with the thread that started it (PR_SET_PDEATHSIG), so
  // that a test killed midway leaves none behind: start it from the test's
  // own thread.
  void stop();
  bool start();
  bool running() const { return pid_ > 0; }

  // The working directory (configuration, zone file, keys, the server's log).
  const std::string& directory() const { return directory_; }
  // What the name server logged so far, for failure messages.
  std::string log() const;

 private:
  void writeConfiguration();
  bool waitUntilAnswering();
  // Runs a command inside the namespace; returns its standard output and
  // sets `status` to its exit status.
  std::string run(const std::string& command, int* status = nullptr) const;

  NameServerKind kind_;
  const ddns::test::Namespace& where_;
  NameServerOptions options_;
  std::string directory_;
  TsigKey key_, wrongSecretKey_, unknownKey_;
  std::string keyFile_, wrongSecretKeyFile_, unknownKeyFile_;
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace ddns::server::test
