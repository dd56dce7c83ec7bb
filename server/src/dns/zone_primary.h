// The zone's primary name server: what it holds for a name, and the RFC 2136
// UPDATE that replaces it, each signed with the zone's TSIG key (RFC 8945).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/tsig_key.h"
#include "error.h"

namespace ddns::server {

enum class RecordType { kA, kAAAA };

struct ZonePrimary {
  std::string zone;     // absolute: "dyn.example.org."
  std::string address;  // numeric IPv4 or IPv6, without brackets
  std::uint16_t port = 53;
  TsigKey key;
};

using Deadline = std::chrono::steady_clock::time_point;

// Both calls below are safe from several threads at once: each exchange has
// sockets and ldns objects of its own. Each exchange is bounded at 5 s (UDP,
// then TCP when the answer is truncated) and the whole by `deadline`. An
// answer is taken only from the primary's address and port, with the
// request's ID and question; it counts as a success only when its TSIG (the
// zone's key, covering the request's MAC, its time within the fudge)
// verifies. The errors, which never hold the secret:
//   "the primary refused the update: NOTAUTH (TSIG error BADSIG)"
//   "the primary refused the query: REFUSED"
//   "cannot reach the primary 192.0.2.53 port 53: Connection refused"
//   "no answer from the primary 192.0.2.53 port 53 within 5 s"
//   "the primary's answer to the query fails its check: the reply is not
//    signed"

// The addresses the primary holds in `host`'s A or AAAA RRset (dotted quads,
// or RFC 5952 text), sorted; none when the name (NXDOMAIN) or the RRset
// (NODATA) does not exist.
Result<std::vector<std::string>> currentAddresses(const ZonePrimary& primary,
                                                  std::string_view host,
                                                  RecordType type,
                                                  Deadline deadline);

// One UPDATE of the zone (RFC 2136): deletes `host`'s RRset of `type` and
// adds one record holding `address` with `ttl`, the other family's RRset
// left alone. Returns true once the primary answered NOERROR; on failure the
// error names the RCODE, and the TSIG error when there is one, or the cause.
Result<bool> replaceRecord(const ZonePrimary& primary, std::string_view host,
                           RecordType type, std::string_view address,
                           std::uint32_t ttl, Deadline deadline);

}  // namespace ddns::server
