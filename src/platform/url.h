// What the HTTP client backends share: a request URL checked and normalized
// the same way before any HTTP library sees it, and the redirect rules.
#pragma once

#include <optional>
#include <string>

namespace ddns::platform {

struct RequestURL {
  std::string text;    // the URL to request, without its fragment
  std::string scheme;  // "http" or "https", in lower case
  std::string host;    // as written; an IPv6 address keeps its brackets
  int port = 0;        // the default port of the scheme when none is given
  std::string pathAndQuery;  // "/" at least
};

// Parses `url` exactly as given: no scheme is guessed and no white space
// trimmed. Spaces, control characters and bytes beyond ASCII are
// percent-encoded (a space as %20, never as "+", which the API could not
// tell from a literal "+"), and a "#" starts a fragment,
// which is dropped. Returns the reason when the URL has no http or https
// scheme, no host or a bad port.
std::optional<std::string> parseRequestURL(const std::string& url,
                                           RequestURL& out);

// A chain of redirects may take this many requests; a redirect in answer to
// the last one is an error.
inline constexpr int maxRequestsPerChain = 10;

// 301, 302, 303, 307 and 308: the redirects that are followed.
bool isFollowedRedirect(long status);

// "Get \"URL\": ", the start of every error's text.
std::string requestErrorPrefix(const std::string& url);

}  // namespace ddns::platform
