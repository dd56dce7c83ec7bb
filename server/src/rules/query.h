// The requests' query strings and credentials: percent-decoding, the
// client's request (domain, token, addr), the dyndns2 request (hostname,
// myip, myipv6) and HTTP Basic credentials (RFC 7617).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace ddns::server {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits a query (the part after '?', without it) at '&' into key=value
// pairs in order and percent-decodes both halves (RFC 3986 section 2.1; hex
// digits of either case). Empty pieces ("a=1&&b=2", a trailing '&') are
// skipped; a piece without '=' has an empty value. '+' stays a plus sign.
// Fails on a '%' not followed by two hex digits and on a key that comes
// twice once decoded; the error text is the badrequest detail and never
// holds a value.
Result<QueryPairs> parseQuery(std::string_view query);

// The client's request: GET /ddnsapi.php?domain=D&token=T&addr=A.
struct ClientRequest {
  std::string domain;  // as given (decoded)
  std::string token;
  std::string addr;  // empty: the request's source
};

// Fails (badrequest) when the query does not parse, when domain or token is
// missing or empty, or on a key other than the three.
Result<ClientRequest> parseClientRequest(std::string_view query);

// The dyndns2 request: GET /nic/update?hostname=H1[,H2...]&myip=IP[,IP]
// [&myipv6=IP].
struct Dyndns2Request {
  // The comma-separated items of hostname, trimmed of spaces, in order; an
  // empty item stays as "" (its reply line is notfqdn). Empty when hostname
  // is missing or empty.
  std::vector<std::string> hostnames;
  // The trimmed items of myip, then myipv6; none when both are missing or
  // empty (the request's source is published then). An empty item among
  // others stays as "" (it is no address: notip).
  std::vector<std::string> addresses;
};

// Fails (badrequest) when the query does not parse or has a key other than
// hostname, myip, myipv6 and those dyndns2 clients add and this server
// ignores (offline, wildcard, mx, backmx, system).
Result<Dyndns2Request> parseDyndns2Request(std::string_view query);

// The Authorization header's Basic credentials.
struct BasicCredentials {
  enum class State {
    kAbsent,     // no header, or a scheme other than Basic: challenge (401)
    kMalformed,  // Basic, but not base64 of "user:password": badauth
    kPresent,
  };
  State state = State::kAbsent;
  std::string user;
  std::string password;  // everything after the first ':'
};

// `authorization` is the header's value, nothing when the header is absent.
// The scheme name is case-insensitive; the base64 (RFC 4648, padded) may
// not hold spaces, nor the decoded text a NUL or a line break.
BasicCredentials parseBasicCredentials(
    std::optional<std::string_view> authorization);

}  // namespace ddns::server
