#include "platform/url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ddns::platform {
namespace {

void appendEncoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t authorityStart(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return 0;
  }
  for (char c : url.substr(0, schemeEnd)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.') {
      return 0;  // a "://" further on, in a path or a query
    }
  }
  return schemeEnd + 3;
}

Authority splitAuthority(std::string_view url) {
  url.remove_prefix(authorityStart(url));
  url = url.substr(0, url.find_first_of("/?#"));
  Authority parts{std::nullopt, url};
  if (std::size_t at = url.rfind('@'); at != std::string_view::npos) {
    parts.userInfo = url.substr(0, at);
    parts.hostAndPort = url.substr(at + 1);
  }
  return parts;
}

std::string maskSecret(std::string_view text, std::string_view secret) {
  std::string masked;
  if (secret.empty()) return std::string(text);
  std::size_t start = 0;
  for (std::size_t found = text.find(secret); found != std::string_view::npos;
       found = text.find(secret, start)) {
    masked.append(text.substr(start, found - start)).append("***");
    start = found + secret.size();
  }
  masked.append(text.substr(start));
  return masked;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 +
                                      hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> parseRequestURL(const std::string& url,
                                           RequestURL& out) {
  auto tooLong = "request URL longer than " +
                 std::to_string(maxRequestURLBytes) + " bytes";
  if (url.size() > maxRequestURLBytes) return tooLong;
  std::size_t schemeEnd = url.find("://");
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0])) ||
      schemeEnd == std::string::npos) {
    return "invalid URL: missing protocol scheme";
  }
  std::string scheme = url.substr(0, schemeEnd);
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return "invalid URL: bad protocol scheme";
  }
  std::transform(
      scheme.begin(), scheme.end(), scheme.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return "unsupported protocol scheme \"" + scheme + "\"";
  }

  std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('#'));
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);

  std::string_view hostAndPort = authority.substr(authority.rfind('@') + 1);
  std::string_view host = hostAndPort;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "invalid URL: bad IPv6 host";
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return "invalid URL: bad port";
    if (!port.empty()) port.remove_prefix(1);
  } else if (std::size_t colon = host.rfind(':');
             colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return "no host in request URL";
  if (std::any_of(host.begin(), host.end(), [](unsigned char c) {
        return c <= 0x20 || c >= 0x7f || c == '%';
      })) {
    return "invalid URL: bad character in host";
  }
  int portNumber = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return "invalid URL: bad port";
    }
    portNumber = std::stoi(std::string(port));
    if (portNumber == 0 || portNumber > 65535) return "invalid URL: bad port";
  }

  std::string pathAndQuery;
  if (target.empty() || target.front() == '?') pathAndQuery = "/";
  appendEncoded(pathAndQuery, target);

  std::string text = scheme + "://" + std::string(authority) + pathAndQuery;
  if (text.size() > maxRequestURLBytes) return tooLong;
  out.scheme = scheme;
  out.host = std::string(host);
  out.port = portNumber;
  out.pathAndQuery = pathAndQuery;
  out.text = std::move(text);
  return std::nullopt;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool isAbsoluteReference(std::string_view reference) {
  if (reference.empty() ||
      !std::isalpha(static_cast<unsigned char>(reference[0]))) {
    return false;
  }
  for (char c : reference.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return false;
}

std::string maskURLPassword(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  std::size_t start = schemeEnd + 3;
  // A reader takes the first ":" for the end of the user name, unless the
  // authority has visibly ended before it ("http://host/a:b@c").
  std::size_t colon = url.find_first_of(":/?#", start);
  if (colon == std::string_view::npos || url[colon] != ':') {
    return std::string(url);
  }
  // A password may hold a raw "@", "/", "?" or "#", so only the last "@"
  // surely ends it: an "@" in the path or query hides the host as well.
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < colon) return std::string(url);
  std::string masked(url.substr(0, colon + 1));
  masked.append("***").append(url.substr(at));
  return masked;
}

std::string requestErrorPrefix(const std::string& url) {
  return "Get \"" + maskURLPassword(url) + "\": ";
}

std::string maskProxyCredentials(std::string_view text,
                                 std::string_view proxy) {
  std::string masked(text);
  auto hide = [&masked](std::string_view userInfo) {
    masked = maskSecret(maskSecret(masked, userInfo), percentDecode(userInfo));
  };
  // libcurl's credentials end at the authority's last "@"; a password that
  // was meant to hold a raw "/", "?" or "#" runs on to the text's last "@".
  // Both are hidden, the longer first, so that neither shows in part.
  std::size_t start = authorityStart(proxy);
  std::size_t at = proxy.rfind('@');
  if (at != std::string_view::npos && at > start) {
    hide(proxy.substr(start, at - start));
  }
  if (auto userInfo = splitAuthority(proxy).userInfo;
      userInfo && !userInfo->empty()) {
    hide(*userInfo);
  }
  return masked;
}

}  // namespace ddns::platform
