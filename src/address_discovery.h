// Finds the addresses the machine can be reached at: the public IPv4 address
// as an IP-echo service sees it, and an IPv6 address of the machine's own
// interfaces. Both come back as text, or as a fixed not-found text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/http_client.h"
#include "platform/interfaces.h"

namespace ddns {

inline constexpr std::string_view ipv4NotFound = "未找到IPv4地址";
inline constexpr std::string_view ipv6NotFound = "未找到IPv6地址";

// GETs `echoURL` on `client` and returns the first dotted quad of the reply's
// body, whatever its status; the IPv4 not-found text when the body holds
// none; or an error (and the empty text) when the request or its body failed.
Result<std::string> getIPv4(platform::HttpClient& client,
                            const std::string& echoURL);

// The leftmost match of (?:\d+\.){3}\d+ in `body`: four runs of ASCII digits
// joined by single dots, each run as long as possible. Returns the empty view
// when there is none. Linear in the size of `body`.
std::string_view findDottedQuad(std::string_view body);

// Returns the first usable IPv6 address of the machine's interfaces as text,
// or the IPv6 not-found text, also when the interfaces cannot be listed.
std::string getIPv6();

// The address of `addresses` that the record should hold, in RFC 5952 form,
// or the IPv6 not-found text. Never taken: IPv4 addresses (also
// IPv4-mapped), loopback, unspecified, link-local, site-local, unique-local
// and multicast addresses, and addresses that are not usable or deprecated.
// Of the rest, the first stable address in the list's order wins; a
// temporary one is taken only when there is no stable one.
std::string selectIPv6(
    const std::vector<platform::InterfaceAddress>& addresses);

// `bytes` in the text form of RFC 5952: lowercase hexadecimal groups without
// leading zeros, the first longest run of two or more zero groups as "::".
std::string formatIPv6(const std::array<std::uint8_t, 16>& bytes);

}  // namespace ddns
