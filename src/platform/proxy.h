// Which proxy, if any, a request goes through, decided from the proxy
// variables of the environment for each request and each redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace ddns::platform {

// Returns the proxy URL for a request to `scheme`://`host`:`port`, or
// nothing for a direct connection. HTTPS_PROXY serves https and HTTP_PROXY
// http, NO_PROXY lists exceptions; each is read in upper case, then lower
// case, and an empty value counts as unset. Local and loopback hosts never use
// a proxy. A proxy given without a scheme is an http:// proxy. `host` is as
// in a URL (an IPv6 address may keep its brackets).
std::optional<std::string> selectProxy(std::string_view scheme,
                                       std::string_view host, int port,
                                       const EnvironmentLookup& environment);

// Where a proxy URL ("scheme://user:password@host:port", as selectProxy
// gives it) sends a connection.
struct ProxyEndpoint {
  std::string scheme;  // in lower case: "http", "https", "socks5", ...
  std::string host;    // as written; an IPv6 address keeps its brackets
  int port = 0;  // as given, else the scheme's: 80, 443, and 1080 for SOCKS
};

// True for the SOCKS schemes: socks4, socks4a, socks5 and socks5h.
bool isSocksScheme(std::string_view scheme);

// The endpoint of `proxy`; a missing scheme means http. Nothing when it has
// no host or a port that is not a number from 1 to 65535. The host and port
// come from the authority alone (splitAuthority), as libcurl takes them: a
// raw "@" in the password is kept, and an "@" in the path is no user-info.
std::optional<ProxyEndpoint> proxyEndpoint(std::string_view proxy);

struct Credentials {
  std::string user;
  std::string password;
};

// The user-info of `url` ("scheme://user:password@host/..."), split at its
// first ":" and percent-decoded (RFC 3986, section 3.2.1), as a proxy or a
// server is to be sent it; the last "@" before the path ends it, so a raw
// "@" in the password is kept. Nothing when the URL has no user-info.
std::optional<Credentials> credentialsOf(std::string_view url);

}  // namespace ddns::platform
