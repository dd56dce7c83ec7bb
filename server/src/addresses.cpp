/*
 * Gives each address function an answer that does not depend on the text or address passed in.
 * Functions returning an optional come back empty, most of those returning a Result fail with "not
 * yet", formatters return an empty string and the containment tests say false. The exception is
 * requestSource, which hands back the peer it was given.
 */
#include "addresses.h"

namespace ddns::server {

std::optional<IpAddress> parseIPv4(std::string_view) { return std::nullopt; }
std::optional<IpAddress> parseIPv6(std::string_view) { return std::nullopt; }
std::optional<IpAddress> parseAddress(std::string_view) { return std::nullopt; }
std::string formatAddress(const IpAddress&) { return ""; }
std::string unpublishableReason(const IpAddress&, bool) { return "not yet"; }
Result<IpAddress> publishableAddress(std::string_view, bool) {
  return Result<IpAddress>::failure("not yet");
}
Result<AddressPair> addressesToPublish(const std::vector<std::string>&,
                                       const IpAddress&, bool) {
  return Result<AddressPair>::failure("not yet");
}
Result<Cidr> parseCidr(std::string_view) {
  return Result<Cidr>::failure("not yet");
}
bool cidrContains(const Cidr&, const IpAddress&) { return false; }
bool anyContains(const std::vector<Cidr>&, const IpAddress&) { return false; }
std::string formatCidr(const Cidr&) { return ""; }
Result<Endpoint> parseEndpoint(std::string_view, std::optional<std::uint16_t>) {
  return Result<Endpoint>::failure("not yet");
}
std::string formatEndpoint(const Endpoint&) { return ""; }
std::optional<IpAddress> fromSockaddr(const sockaddr*) { return std::nullopt; }
// Writes nothing to the storage; the length of 0 tells that no address was filled in.
socklen_t toSockaddr(const Endpoint&, sockaddr_storage*) { return 0; }
// Reads neither the headers nor the trusted list, so forwarded entries have no effect on the
// source.
Result<IpAddress> requestSource(const IpAddress& peer,
                                const std::vector<std::string_view>&,
                                const std::vector<Cidr>&) {
  return Result<IpAddress>{peer, std::nullopt};
}

}  // namespace ddns::server
