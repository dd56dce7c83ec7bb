// What the HTTP client backends share: a request URL checked and normalized
// the same way before any HTTP library sees it, and the redirect rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ddns::platform {

struct RequestURL {
  std::string text;    // the URL to request, without its fragment
  std::string scheme;  // "http" or "https", in lower case
  std::string host;    // as written; an IPv6 address keeps its brackets
  int port = 0;        // the default port of the scheme when none is given
  std::string pathAndQuery;  // "/" at least
};

// The longest request URL sent, in bytes after encoding. Real update URLs are
// a few hundred bytes; past some 128 KiB libcurl's HTTPS sending stalls, and
// servers refuse far shorter request lines anyway.
inline constexpr std::size_t maxRequestURLBytes = 32 * 1024;

// What one hop may send outside its body: the status line, the headers and
// any trailers together. Replies of real servers use a few KiB.
inline constexpr std::size_t maxHeaderBytesPerHop = 256 * 1024;

// The cause of a request whose connection closed after part of the reply's
// header section and before the blank line that ends it: no reply arrived.
inline constexpr const char* headersCutShortText =
    "connection closed before the reply's headers ended";

// Parses `url` exactly as given: no scheme is guessed and no white space
// trimmed. Spaces, control characters and bytes beyond ASCII are
// percent-encoded (a space as %20, never as "+", which the API could not
// tell from a literal "+"), and a "#" starts a fragment,
// which is dropped. Returns the reason when the URL has no http or https
// scheme, no host or a bad port, or is longer than maxRequestURLBytes.
std::optional<std::string> parseRequestURL(const std::string& url,
                                           RequestURL& out);

// A chain of redirects may take this many requests; a redirect in answer to
// the last one is an error.
inline constexpr int maxRequestsPerChain = 10;

// 301, 302, 303, 307 and 308: the redirects that are followed.
bool isFollowedRedirect(long status);

// Where the authority of `url` starts: after "scheme://" when the text opens
// with one (RFC 3986 scheme characters), else at 0.
std::size_t authorityStart(std::string_view url);

// The parts of a URL's authority, as libcurl reads them: from
// authorityStart to the first "/", "?" or "#", split at its last "@", so that
// a raw "@" in a password stays in the user-info and an "@" in the path,
// query or fragment is no part of it.
struct Authority {
  std::optional<std::string_view> userInfo;  // nothing without an "@"
  std::string_view hostAndPort;
};
Authority splitAuthority(std::string_view url);

// `text` with every occurrence of `secret` replaced by "***"; an empty
// secret leaves the text as it is.
std::string maskSecret(std::string_view text, std::string_view secret);

// True when `reference` (a redirect's Location) starts with a scheme and
// ":" (RFC 3986, section 4.3): ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool isAbsoluteReference(std::string_view reference);

// `url` with the password of its user-info shown as "***"
// ("https://alice:***@host/"): from the first ":" after "scheme://", when no
// "/", "?" or "#" comes before it, to the URL's last "@". A password holding
// raw "@", "/", "?" or "#" is covered whole; an "@" later in the URL widens
// the mask. A URL without a scheme or a password comes back as it is.
std::string maskURLPassword(std::string_view url);

// `text` with each "%XX" as the byte it stands for; a "%" not followed by two
// hex digits stays as it is.
std::string percentDecode(std::string_view text);

// "Get \"URL\": ", the start of every error's text, with the URL's password
// masked.
std::string requestErrorPrefix(const std::string& url);

// `text` with the user-info of `proxy` replaced by "***" wherever it occurs,
// as written or percent-decoded: the authority's (splitAuthority), and also
// everything from after the scheme to the proxy's last "@", which covers a
// password written with a raw "@", "/", "?" or "#". A proxy without an "@"
// leaves the text as it is.
std::string maskProxyCredentials(std::string_view text, std::string_view proxy);

}  // namespace ddns::platform
