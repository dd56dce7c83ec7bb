/*
 * Asks a zone's primary which addresses a host has, and replaces them by dynamic update. Both
 * operations take the same path: newMessage builds the packet, sign gives it an ID and a TSIG and
 * encodes it, exchange sends it and returns the matching reply, and replyError decides whether
 * that reply counts. The request made by sign ties the steps together, for its MAC is part of what
 * the reply's signature covers. A packet must be complete before it is signed, and a reply's
 * records are read only after replyError has found nothing wrong.
 */
#include "dns/zone_primary.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>

#include "dns/exchange.h"

namespace ddns::server {
namespace {

// RFC 8945 5.2.3: the fudge most implementations use.
constexpr std::uint16_t kFudge = 300;

std::string absolute(std::string_view name) {
  std::string text(name);
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

// ldns names the algorithms as TSIG records carry them (RFC 8945 6).
std::string ldnsAlgorithm(const std::string& algorithm) {
  if (algorithm == "hmac-md5") return "hmac-md5.sig-alg.reg.int.";
  return algorithm + ".";
}

ldns_rr_type ldnsType(RecordType type) {
  switch (type) {
    case RecordType::kA:
      return LDNS_RR_TYPE_A;
    case RecordType::kAAAA:
      return LDNS_RR_TYPE_AAAA;
  }
  return LDNS_RR_TYPE_A;
}

std::string rcodeName(int rcode) {
  if (ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, rcode)) {
    return entry->name;
  }
  return "RCODE " + std::to_string(rcode);
}

// RFC 8945 3 and the IANA registry: the errors only TSIG carries.
std::string tsigErrorName(int error) {
  switch (error) {
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 19:
      return "BADMODE";
    case 20:
      return "BADNAME";
    case 21:
      return "BADALG";
    case 22:
      return "BADTRUNC";
    default:
      return rcodeName(error);
  }
}

Owned<ldns_rdf> dname(std::string_view name) {
  return Owned<ldns_rdf>(ldns_dname_new_frm_str(absolute(name).c_str()));
}

// exchange() matches a reply by this ID, so it comes from the kernel's random source, not a
// counter. An interrupted call is repeated rather than leaving the ID at 0.
std::uint16_t randomID() {
  std::uint16_t id = 0;
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
  }
  return id;
}

// A new message with one entry in its question (zone) section and no flags:
// ldns_pkt_query_new sets none when given none, while ldns's update builder
// would set RD, which RFC 2136 2.2 leaves zero.
Result<Owned<ldns_pkt>> newMessage(std::string_view name, ldns_rr_type type,
                                   ldns_pkt_opcode opcode) {
  Owned<ldns_rdf> owner = dname(name);
  if (!owner) {
    return Result<Owned<ldns_pkt>>::failure("\"" + std::string(name) +
                                            "\" is not a DNS name");
  }
  // ldns_pkt_query_new takes the name.
  Owned<ldns_pkt> packet(
      ldns_pkt_query_new(owner.release(), type, LDNS_RR_CLASS_IN, 0));
  if (!packet) return Result<Owned<ldns_pkt>>::failure("out of memory");
  ldns_pkt_set_opcode(packet.get(), opcode);
  ldns_pkt_set_rd(packet.get(), false);
  return {std::move(packet), std::nullopt};
}

// Takes over the packet and returns it inside the request, beside the bytes to send. A record
// pushed after this would be neither signed nor in those bytes.
Result<DnsRequest> sign(Owned<ldns_pkt> packet, const TsigKey& key) {
  DnsRequest request;
  request.id = randomID();
  request.opcode = ldns_pkt_get_opcode(packet.get());
  // Set before signing: the TSIG stores it as the original ID and the MAC covers it.
  ldns_pkt_set_id(packet.get(), request.id);
  ldns_status status =
      ldns_pkt_tsig_sign(packet.get(), key.name.c_str(), key.secret.c_str(),
                         kFudge, ldnsAlgorithm(key.algorithm).c_str(), nullptr);
  if (status != LDNS_STATUS_OK) {
    return Result<DnsRequest>::failure(
        std::string("cannot sign with the key \"") + key.name +
        "\": " + ldns_get_errorstr_by_id(status));
  }
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&bytes, packet.get(), &size) != LDNS_STATUS_OK) {
    std::free(bytes);
    return Result<DnsRequest>::failure("cannot encode the message");
  }
  // From here the buffer is freed even if the copy into the vector throws.
  Owned<std::uint8_t> owned(bytes);
  request.wire.assign(bytes, bytes + size);
  // The TSIG's fields are algorithm 0, time signed 1, fudge 2, MAC 3, original ID 4, error 5 and
  // other data 6. The MAC is cloned because the packet still owns the original, and both would
  // free it.
  request.mac.reset(
      ldns_rdf_clone(ldns_rr_rdf(ldns_pkt_tsig(packet.get()), 3)));
  request.packet = std::move(packet);
  return {std::move(request), std::nullopt};
}

// RFC 8945 5.3 and 5.4: the reply's TSIG must be ours and its MAC cover the
// request's. An error reply is failure whether or not it is signed (a forged
// one can deny an update but never fake one), so only a reply taken as
// success must pass this check. On failure the text says why.
std::optional<std::string> checkSignature(DnsReply& reply,
                                          const DnsRequest& request,
                                          const TsigKey& key) {
  ldns_rr* tsig = ldns_pkt_tsig(reply.packet.get());
  if (tsig == nullptr) return "the reply is not signed";
  if (ldns_rr_rd_count(tsig) < 7) return "the reply's TSIG is malformed";
  Owned<ldns_rdf> name = dname(key.name);
  Owned<ldns_rdf> algorithm = dname(ldnsAlgorithm(key.algorithm));
  if (!name || !algorithm ||
      ldns_dname_compare(ldns_rr_owner(tsig), name.get()) != 0 ||
      ldns_dname_compare(ldns_rr_rdf(tsig, 0), algorithm.get()) != 0) {
    return "the reply is signed with another key";
  }
  // The bytes as received are checked, since encoding the parsed packet anew could compress names
  // differently and change the MAC.
  bool verified = ldns_pkt_tsig_verify(reply.packet.get(), reply.wire.data(),
                                       reply.wire.size(), key.name.c_str(),
                                       key.secret.c_str(), request.mac.get());
  // When it fails before computing the MAC, ldns leaves the TSIG detached
  // from the packet; put it back so that freeing the packet frees it.
  if (ldns_pkt_tsig(reply.packet.get()) == nullptr) {
    ldns_pkt_set_tsig(reply.packet.get(), tsig);
  }
  if (!verified) return "the reply's TSIG does not verify";
  // ldns checks the MAC only; RFC 8945 5.4.3 wants the time checked too.
  const ldns_rdf* signedAt = ldns_rr_rdf(tsig, 1);
  if (ldns_rdf_size(signedAt) != 6) return "the reply's TSIG is malformed";
  const std::uint8_t* t = ldns_rdf_data(signedAt);
  std::int64_t when = 0;
  // Most significant byte first: each step shifts the sum by 8 bits and adds a byte, so 00 00 00
  // 00 01 2C gives 1 * 256 + 44 = 300. The 48 bits fit an int64_t without reaching its sign.
  for (int i = 0; i < 6; ++i) when = when << 8 | t[i];
  std::int64_t fudge = ldns_rdf2native_int16(ldns_rr_rdf(tsig, 2));
  std::int64_t off = static_cast<std::int64_t>(std::time(nullptr)) - when;
  // Either clock may be ahead. With a fudge of 300, a difference of 300 s passes and 301 s fails,
  // in both directions.
  if (off > fudge || -off > fudge) {
    return "the reply's TSIG time is " + std::to_string(off < 0 ? -off : off) +
           " s off this machine's clock";
  }
  return std::nullopt;
}

// The error a reply names, or nothing when it succeeded: its RCODE is one of
// `fine` and its signature verifies.
std::optional<std::string> replyError(DnsReply& reply,
                                      const DnsRequest& request,
                                      const TsigKey& key,
                                      std::initializer_list<int> fine,
                                      const char* what) {
  ldns_pkt* packet = reply.packet.get();
  int rcode = ldns_pkt_get_rcode(packet);
  ldns_rr* tsig = ldns_pkt_tsig(packet);
  // A TSIG with too few fields counts as no error here; if the RCODE is fine, checkSignature then
  // refuses it as malformed.
  int tsigError = tsig != nullptr && ldns_rr_rd_count(tsig) >= 7
                      ? ldns_rdf2native_int16(ldns_rr_rdf(tsig, 5))
                      : 0;
  std::string refused = std::string("the primary refused the ") + what + ": ";
  // Tested before the RCODE because it says more: RCODE 9 with TSIG error 17 reads "NOTAUTH (TSIG
  // error BADKEY)", not just "NOTAUTH".
  if (tsigError != 0) {
    return refused + rcodeName(rcode) + " (TSIG error " +
           tsigErrorName(tsigError) + ")";
  }
  if (std::find(fine.begin(), fine.end(), rcode) == fine.end()) {
    return refused + rcodeName(rcode);
  }
  if (auto problem = checkSignature(reply, request, key)) {
    return "the primary's answer to the " + std::string(what) +
           " fails its check: " + *problem;
  }
  return std::nullopt;
}

// The data's length picks the family, so the caller must pass A or AAAA data only. inet_ntop
// writes the short form, such as "2001:db8::1".
std::string addressText(const ldns_rdf* rdf) {
  char text[INET6_ADDRSTRLEN] = "";
  int family = ldns_rdf_size(rdf) == 4 ? AF_INET : AF_INET6;
  ::inet_ntop(family, ldns_rdf_data(rdf), text, sizeof text);
  return text;
}

}  // namespace

Result<std::vector<std::string>> currentAddresses(const ZonePrimary& primary,
                                                  std::string_view host,
                                                  RecordType type,
                                                  Deadline deadline) {
  using R = Result<std::vector<std::string>>;
  auto message = newMessage(host, ldnsType(type), LDNS_PACKET_QUERY);
  if (message.error) return R::failure(message.error->text);
  auto request = sign(std::move(message.value), primary.key);
  if (request.error) return R::failure(request.error->text);
  auto reply = exchange(primary, request.value, deadline);
  if (reply.error) return R::failure(reply.error->text);
  // NXDOMAIN passes too: a host not yet in the zone has no addresses, so the result is an empty
  // list and not a failure.
  if (auto problem =
          replyError(reply.value, request.value, primary.key,
                     {LDNS_RCODE_NOERROR, LDNS_RCODE_NXDOMAIN}, "query")) {
    return R::failure(*problem);
  }
  ldns_pkt* answer = reply.value.packet.get();
  // Without this, an empty answer from a server that does not hold the zone would read as a host
  // without addresses.
  if (!ldns_pkt_aa(answer)) {
    return R::failure("the primary does not answer for " + absolute(host) +
                      " with authority: is the zone loaded there?");
  }
  std::vector<std::string> addresses;
  Owned<ldns_rdf> owner = dname(host);
  const ldns_rr_list* records = ldns_pkt_answer(answer);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(records, i);
    // The answer section may hold other records, such as a CNAME, which must not be read as
    // addresses. Owners compare without regard to case.
    if (ldns_rr_get_type(rr) != ldnsType(type) ||
        ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN ||
        ldns_dname_compare(ldns_rr_owner(rr), owner.get()) != 0 ||
        ldns_rr_rd_count(rr) != 1) {
      continue;
    }
    addresses.push_back(addressText(ldns_rr_rdf(rr, 0)));
  }
  std::sort(addresses.begin(), addresses.end());
  return {std::move(addresses), std::nullopt};
}

// Deletes the old RRset and adds the new record in one message, which a primary applies whole or
// not at all, so the host is never without an address in between. Success is always true; a
// failure is in the error.
Result<bool> replaceRecord(const ZonePrimary& primary, std::string_view host,
                           RecordType type, std::string_view address,
                           std::uint32_t ttl, Deadline deadline) {
  using R = Result<bool>;
  const ldns_rr_type rrType = ldnsType(type);
  // Parsing by the record's type refuses IPv6 text for an A record before anything is sent.
  Owned<ldns_rdf> data(ldns_rdf_new_frm_str(
      type == RecordType::kA ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA,
      std::string(address).c_str()));
  if (!data) {
    return R::failure("\"" + std::string(address) + "\" is not an " +
                      (type == RecordType::kA ? "IPv4" : "IPv6") + " address");
  }
  Owned<ldns_rdf> owner = dname(host);
  if (!owner)
    return R::failure("\"" + std::string(host) + "\" is not a DNS name");
  auto message = newMessage(primary.zone, LDNS_RR_TYPE_SOA, LDNS_PACKET_UPDATE);
  if (message.error) return R::failure(message.error->text);
  ldns_pkt* packet = message.value.get();
  // RFC 2136 2.5.2: class ANY, TTL 0 and no data delete the whole RRset.
  Owned<ldns_rr> remove(ldns_rr_new());
  Owned<ldns_rr> add(ldns_rr_new());
  if (!remove || !add) return R::failure("out of memory");
  // Each record frees its own owner name, so this one gets a copy and `add` takes the original.
  ldns_rr_set_owner(remove.get(), ldns_rdf_clone(owner.get()));
  ldns_rr_set_type(remove.get(), rrType);
  ldns_rr_set_class(remove.get(), LDNS_RR_CLASS_ANY);
  ldns_rr_set_ttl(remove.get(), 0);
  // RFC 2136 2.5.1: then the one record the RRset holds from now on.
  ldns_rr_set_owner(add.get(), owner.release());
  ldns_rr_set_type(add.get(), rrType);
  ldns_rr_set_class(add.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(add.get(), ttl);
  ldns_rr_push_rdf(add.get(), data.release());
  // The packet takes each record it is given.
  ldns_pkt_push_rr(packet, LDNS_SECTION_AUTHORITY, remove.release());
  // Pushed after the deletion because updates apply in order; the other way round, the new record
  // would go with the old ones. In an update, the authority section's place holds the changes.
  ldns_pkt_push_rr(packet, LDNS_SECTION_AUTHORITY, add.release());
  auto request = sign(std::move(message.value), primary.key);
  if (request.error) return R::failure(request.error->text);
  auto reply = exchange(primary, request.value, deadline);
  // A failure here can leave the outcome open: the primary may have applied the update although
  // its reply never arrived.
  if (reply.error) return R::failure(reply.error->text);
  // NXDOMAIN, fine for a query, is a refusal here.
  if (auto problem = replyError(reply.value, request.value, primary.key,
                                {LDNS_RCODE_NOERROR}, "update")) {
    return R::failure(*problem);
  }
  return {true, std::nullopt};
}

}  // namespace ddns::server
