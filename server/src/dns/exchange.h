// The exchange of one signed message with the zone's primary: UDP first,
// TCP when the answer is truncated, each bounded on its own and both by the
// request's deadline. Shared by zone_primary.cpp, which builds, signs and
// reads the messages.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dns/zone_primary.h"
#include "error.h"

// After the C++ headers: ldns defines true and false as macros, which
// <optional> cannot take.
#include <ldns/ldns.h>

namespace ddns::server {

// Frees what ldns hands over, each in ldns's own way.
struct LdnsFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
  void operator()(std::uint8_t* b) const { std::free(b); }
};
template <typename T>
using Owned = std::unique_ptr<T, LdnsFree>;

// One signed message and what its reply must match.
struct DnsRequest {
  Owned<ldns_pkt> packet;
  std::vector<std::uint8_t> wire;
  std::uint16_t id = 0;
  Owned<ldns_rdf> mac;  // the request's MAC, which the reply's covers
  ldns_pkt_opcode opcode = LDNS_PACKET_QUERY;
};

// What one exchange brought back: a reply that is ours, or why none came.
struct DnsReply {
  Owned<ldns_pkt> packet;
  std::vector<std::uint8_t> wire;
  bool truncated = false;
};

// Sends `request` to `primary` and returns the reply with the request's ID,
// QR, opcode and question (or, for an error, no question): over UDP only
// from the primary's address and port, anything else skipped; over TCP a
// reply that does not match fails. Its RCODE and signature are not looked
// at here. On failure the error names the primary and the cause, or the
// bound that ran out: "no answer from the primary 192.0.2.53 port 53 within
// 5 s".
Result<DnsReply> exchange(const ZonePrimary& primary, const DnsRequest& request,
                          Deadline deadline);

}  // namespace ddns::server
