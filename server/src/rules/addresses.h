// Addresses as the server reads, prints and judges them: strict IPv4, IPv6 in
// RFC 5952 form, the ranges that may be published, CIDR sets, and the source
// of a request behind trusted proxies (X-Forwarded-For).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ddns::server {

enum class Family { kIPv4, kIPv6 };

struct IpAddress {
  Family family = Family::kIPv4;
  // Network order; an IPv4 address fills the first 4 bytes, the rest are 0.
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// Exactly four decimal numbers 0-255 joined by dots, without leading zeros
// ("0" alone is one), signs or spaces. Nothing otherwise.
std::optional<IpAddress> parseIPv4(std::string_view text);

// An IPv6 address as inet_pton reads it (no zone index, no brackets).
std::optional<IpAddress> parseIPv6(std::string_view text);

// parseIPv4, else parseIPv6.
std::optional<IpAddress> parseAddress(std::string_view text);

// A dotted quad, or the RFC 5952 text of an IPv6 address (mixed notation for
// IPv4-mapped addresses only, section 5).
std::string formatAddress(const IpAddress& address);

// Empty when `address` may be published in an A or AAAA record; otherwise a
// few words on why not ("loopback", "private: set allow_private_addresses").
std::string unpublishableReason(const IpAddress& address, bool allowPrivate);

// The address a request names, parsed and judged as above. The error text is
// the notip detail ("not an IPv4 or IPv6 address", "loopback", ...).
Result<IpAddress> publishableAddress(std::string_view text, bool allowPrivate);

// At most one address of each family, as one request publishes them.
struct AddressPair {
  std::optional<IpAddress> ipv4;
  std::optional<IpAddress> ipv6;
};

// What a request publishes: the addresses it names (`given`, each one
// address's text), or the request's source when it names none. Each must be
// publishable, and no family may come twice. The error text is the notip
// detail.
Result<AddressPair> addressesToPublish(const std::vector<std::string>& given,
                                       const IpAddress& source,
                                       bool allowPrivate);

struct Cidr {
  IpAddress network;  // with the bits past the prefix zero
  int prefix = 0;     // 0-32 for IPv4, 0-128 for IPv6
};

// "192.0.2.0/24", "2001:db8::/32", or a bare address (a single host). The
// address follows parseAddress; bits set past the prefix are an error (a
// typo rather than a wish), as is a prefix with a leading zero or out of
// range.
Result<Cidr> parseCidr(std::string_view text);

// True when `address` lies in `cidr` (a family never matches the other).
bool cidrContains(const Cidr& cidr, const IpAddress& address);
bool anyContains(const std::vector<Cidr>& cidrs, const IpAddress& address);

std::string formatCidr(const Cidr& cidr);

// A socket address: "192.0.2.1:53", "[2001:db8::1]:53". A port of 1-65535 in
// decimal without leading zeros; when `defaultPort` is set the ":PORT" may be
// left out (the brackets of an IPv6 address may then be too).
struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};
Result<Endpoint> parseEndpoint(std::string_view text,
                               std::optional<std::uint16_t> defaultPort);
std::string formatEndpoint(const Endpoint& endpoint);

// Between IpAddress and the sockets API. fromSockaddr reads AF_INET and
// AF_INET6 (an IPv4-mapped IPv6 peer becomes its IPv4 address); nothing for
// other families. toSockaddr fills `out` and returns its length.
std::optional<IpAddress> fromSockaddr(const sockaddr* address);
socklen_t toSockaddr(const Endpoint& endpoint, sockaddr_storage* out);

// The source of a request: the peer's address when the peer is not in
// `trustedProxies`, and then the header is never read. From a trusted peer,
// `forwardedFor` holds every X-Forwarded-For header's value in order; they
// join as one comma-separated list, each entry an IPv4 or IPv6 address, the
// IPv6 one bare or in brackets, with spaces and tabs around it, an
// IPv4-mapped one read as its IPv4 address. Walking from the right, trusted
// proxies are passed over; the first other entry is the source, the
// left-most when all are trusted, the peer itself when no header came. An
// entry that does not parse (empty, with a port, a name, "unknown") is an
// error, its text the badrequest detail.
Result<IpAddress> requestSource(
    const IpAddress& peer, const std::vector<std::string_view>& forwardedFor,
    const std::vector<Cidr>& trustedProxies);

}  // namespace ddns::server
