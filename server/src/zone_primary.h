// The zone's primary name server: what it holds for a name, and the RFC 2136
// UPDATE that replaces it, each signed with the zone's TSIG key (RFC 8945).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tsig_key.h"

namespace ddns::server {

enum class RecordType { kA, kAAAA };

struct ZonePrimary {
  std::string zone;     // absolute: "dyn.example.org."
  std::string address;  // numeric IPv4 or IPv6
  std::uint16_t port = 53;
  TsigKey key;
};

using Deadline = std::chrono::steady_clock::time_point;

// The addresses the primary holds in `host`'s A or AAAA RRset (dotted quads,
// or RFC 5952 text), none when the name or the RRset does not exist. Each
// exchange is bounded at 5 s (UDP, then TCP when the answer is truncated) and
// the whole by `deadline`. On failure the error names the RCODE ("REFUSED")
// or the cause (no answer within the bound, a reply whose TSIG fails).
Result<std::vector<std::string>> currentAddresses(const ZonePrimary& primary,
                                                  std::string_view host,
                                                  RecordType type,
                                                  Deadline deadline);

// One UPDATE of the zone: deletes `host`'s RRset of `type` and adds one record
// holding `address` with `ttl`. Returns true once the primary answered
// NOERROR with a reply whose TSIG verifies; on failure the error names the
// RCODE ("NOTAUTH", "REFUSED") or the cause, as above.
Result<bool> replaceRecord(const ZonePrimary& primary, std::string_view host,
                           RecordType type, std::string_view address,
                           std::uint32_t ttl, Deadline deadline);

}  // namespace ddns::server
