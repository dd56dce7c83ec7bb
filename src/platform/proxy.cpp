/*
 * Decides from the environment whether a request goes through a proxy, and takes a proxy URL apart
 * into scheme, host, port and credentials. The choice runs in a fixed order: loopback hosts go
 * direct, then the proxy variable for the scheme is read, then the NO_PROXY entries can still veto
 * it. Hosts and entries are lowercased and, where they parse as addresses, compared as bytes
 * instead of text. Nothing is kept between calls, so the environment is consulted anew each time.
 */
#include "platform/proxy.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "platform/url.h"

namespace ddns::platform {
namespace {

struct IPAddress {
  bool isIPv6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

// Brackets come off first, since inet_pton takes none, and the copy supplies the closing NUL a
// string_view may lack. An IPv4 address fills the first 4 bytes and leaves the other 12 zero.
std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string copy(text);
  IPAddress ip;
  if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) {
    ip.isIPv6 = true;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IPAddress& ip) {
  if (!ip.isIPv6) return ip.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

bool inRange(const IPAddress& ip, const IPAddress& network, int prefix) {
  if (ip.isIPv6 != network.isIPv6) return false;
  int bits = ip.isIPv6 ? 128 : 32;
  if (prefix < 0 || prefix > bits) return false;
  for (int i = 0; i < prefix; ++i) {
    auto bit = [i](const IPAddress& a) {
      return (a.bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
    };
    if (bit(ip) != bit(network)) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The upper-case name wins when both are set; an empty value counts as unset and lets the other
// name be tried.
std::optional<std::string> firstSet(const EnvironmentLookup& environment,
                                    const char* upper, const char* lowerName) {
  if (!environment) return std::nullopt;
  for (const char* name : {upper, lowerName}) {
    auto value = environment(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Splits "host:port" or "[v6]:port" into its host and port (0 when absent).
std::pair<std::string_view, int> splitPort(std::string_view entry) {
  std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {entry, 0};
  bool bracketed = entry.front() == '[';
  if (!bracketed && entry.find(':') != colon) return {entry, 0};  // bare IPv6
  // In "[::1]" the last colon lies inside the brackets, so it starts no port; in "[::1]:8080" it
  // follows the closing one.
  if (bracketed && entry[colon - 1] != ']') return {entry, 0};
  std::string_view digits = entry.substr(colon + 1);
  // Five digits at most keep std::stoi within int. Anything else after the colon leaves the entry
  // whole, with port 0.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return {entry, 0};
  }
  return {entry.substr(0, colon), std::stoi(std::string(digits))};
}

bool matchesEntry(std::string_view rawEntry, const std::string& host,
                  const std::optional<IPAddress>& hostIP, int port) {
  std::string entry = lower(trim(rawEntry));
  if (entry.empty()) return false;
  if (entry == "*") return true;

  std::size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    auto network = parseIP(std::string_view(entry).substr(0, slash));
    std::string_view prefix = std::string_view(entry).substr(slash + 1);
    // Three digits at most keep std::stoi in range; inRange then turns down a prefix longer than
    // the address, such as /33 for IPv4.
    if (!network || !hostIP || prefix.empty() || prefix.size() > 3 ||
        !std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    return inRange(*hostIP, *network, std::stoi(std::string(prefix)));
  }

  auto [entryHost, entryPort] = splitPort(entry);
  if (entryPort != 0 && entryPort != port) return false;
  // Comparing bytes lets different spellings of one IPv6 address match. An address entry never
  // goes on to the name rules below.
  if (auto entryIP = parseIP(entryHost)) {
    return hostIP && entryIP->isIPv6 == hostIP->isIPv6 &&
           entryIP->bytes == hostIP->bytes;
  }
  std::string name(entryHost);
  // "*.example.com" becomes ".example.com", and a leading dot matches subdomains only, not
  // example.com itself.
  if (name.rfind("*.", 0) == 0) name.erase(0, 1);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name.front() == '.') {
    return host.size() > name.size() &&
           host.compare(host.size() - name.size(), name.size(), name) == 0;
  }
  return host == name ||
         (host.size() > name.size() &&
          host.compare(host.size() - name.size(), name.size(), name) == 0 &&
          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

bool isSocksScheme(std::string_view scheme) {
  return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
         scheme == "socks5h";
}

std::optional<ProxyEndpoint> proxyEndpoint(std::string_view proxy) {
  ProxyEndpoint endpoint;
  std::size_t start = authorityStart(proxy);
  endpoint.scheme = start == 0 ? "http" : lower(proxy.substr(0, start - 3));
  std::string_view host = splitAuthority(proxy).hostAndPort;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    // The host keeps its brackets, and only a colon may follow them.
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (std::size_t colon = host.rfind(':');
             colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  endpoint.host = std::string(host);
  // What each kind of proxy listens on by convention: a web proxy on the web
  // ports, a SOCKS server on the port registered for it.
  endpoint.port = endpoint.scheme == "https"       ? 443
                  : isSocksScheme(endpoint.scheme) ? 1080
                                                   : 80;
  // An empty port, as in "host:", keeps the default. The length check comes before std::stoi so
  // that it cannot overflow; 99999 passes it and fails the range check.
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return std::nullopt;
    }
    endpoint.port = std::stoi(std::string(port));
    if (endpoint.port == 0 || endpoint.port > 65535) return std::nullopt;
  }
  return endpoint;
}

std::optional<Credentials> credentialsOf(std::string_view url) {
  auto userInfo = splitAuthority(url).userInfo;
  if (!userInfo) return std::nullopt;
  std::size_t colon = userInfo->find(':');
  Credentials credentials;
  // Decoding comes after the split, so an encoded colon (%3A) in the user name does not end it.
  // Only the first colon separates, so a password may contain more.
  credentials.user = percentDecode(userInfo->substr(0, colon));
  if (colon != std::string_view::npos) {
    credentials.password = percentDecode(userInfo->substr(colon + 1));
  }
  return credentials;
}

std::optional<std::string> selectProxy(std::string_view scheme,
                                       std::string_view rawHost, int port,
                                       const EnvironmentLookup& environment) {
  // Lowercased and without its final dot, the host has the same form matchesEntry gives the names
  // in the list.
  std::string host = lower(rawHost);
  if (!host.empty() && host.back() == '.') host.pop_back();
  auto hostIP = parseIP(host);
  // ".localhost" has 10 characters, so the length check asks for a label before it.
  if (host == "localhost" ||
      (host.size() > 10 && host.ends_with(".localhost")) ||
      (hostIP && isLoopback(*hostIP))) {
    return std::nullopt;
  }

  std::optional<std::string> proxy =
      lower(scheme) == "https"
          ? firstSet(environment, "HTTPS_PROXY", "https_proxy")
          : firstSet(environment, "HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;

  if (auto exceptions = firstSet(environment, "NO_PROXY", "no_proxy")) {
    std::string_view list = *exceptions;
    while (true) {
      std::size_t comma = list.find(',');
      // Without a comma, substr takes the whole rest, so the last entry is tested before the loop
      // ends. Empty entries, as from a trailing comma, match nothing.
      if (matchesEntry(list.substr(0, comma), host, hostIP, port)) {
        return std::nullopt;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }

  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return proxy;
}

}  // namespace ddns::platform
