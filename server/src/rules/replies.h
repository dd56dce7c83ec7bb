// What the server answers: the outcome of a request as the client's JSON
// reply or as dyndns2's text lines, and the small fixed replies (the IP
// echo, health, and HTTP errors).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/addresses.h"

namespace ddns::server {

// The codes, the words routers know from dyndns2.
enum class Outcome {
  kGood,        // the record now holds the address
  kNochg,       // the record already held it: nothing was sent
  kBadauth,     // unknown host or wrong token, alike
  kNotip,       // the address may not be published
  kBadrequest,  // the query does not parse, a key missing or twice
  kAbuse,       // the source or the host is over its limit
  kDnserr,      // the DNS server refused or did not answer
  kNotfqdn,     // dyndns2: a host name that is no FQDN
  k911,         // the server itself failed
};

// "good", "nochg", ..., "911".
std::string_view outcomeCode(Outcome outcome);

struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond these
};

// The client's reply: {"success":BOOL,"message":"CODE[ DETAIL]"} as
// application/json, success for good and nochg. The status: 200 good and
// nochg, 403 badauth, 400 notip, badrequest and notfqdn, 429 abuse, 502
// dnserr, 500 911. `detail` (the address for good and nochg, the reason
// otherwise; may be empty) is escaped as a JSON string (RFC 8259), bytes
// that are not UTF-8 becoming U+FFFD.
Reply clientReply(Outcome outcome, std::string_view detail);

// The JSON string literal of `text`, quotes included, escaped as above.
std::string jsonString(std::string_view text);

// One host's line of a dyndns2 reply. `addresses` is set for good and
// nochg: "198.51.100.7", or "198.51.100.7,2001:db8::7" with both families.
struct HostLine {
  Outcome outcome = Outcome::k911;
  std::string addresses;
};

// The dyndns2 reply: text/plain, status 200, one line per host ("good
// 198.51.100.7"; error codes stand alone on their line, without detail,
// as routers match the bare word), each ending in a line feed.
Reply dyndns2Reply(const std::vector<HostLine>& lines);

// A dyndns2 request without credentials: 401 with
// WWW-Authenticate: Basic realm="ddns-keeper-server" (RFC 7617), the body
// "badauth\n".
Reply dyndns2Challenge();

// /checkip: the caller's address and a line feed, text/plain.
Reply checkipReply(const IpAddress& source);

// A short text/plain reply for the given status: "ok\n" for 200 (/healthz),
// the reason phrase and a line feed for 404, 405, 413, 414 and others.
Reply statusReply(unsigned status);

}  // namespace ddns::server
