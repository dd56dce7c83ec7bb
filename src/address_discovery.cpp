#include "address_discovery.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ddns {
namespace {

constexpr const char* kUserAgentHeader =
    "User-Agent: Mozilla/5.0 (Linux; Ubuntu 20.04; x86_64) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/109.0.0.0 Safari/537.36";

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isZeroThrough(const std::array<std::uint8_t, 16>& bytes, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& b) {
  return isZeroThrough(b, 10) && b[10] == 0xff && b[11] == 0xff;
}

bool isLoopback(const std::array<std::uint8_t, 16>& b) {
  return isZeroThrough(b, 15) && b[15] == 1;
}

bool isUnspecified(const std::array<std::uint8_t, 16>& b) {
  return isZeroThrough(b, 16);
}

bool isLinkLocal(const std::array<std::uint8_t, 16>& b) {
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool isSiteLocal(const std::array<std::uint8_t, 16>& b) {
  return b[0] == 0xfe && (b[1] & 0xc0) == 0xc0;
}

bool isUniqueLocal(const std::array<std::uint8_t, 16>& b) {
  return (b[0] & 0xfe) == 0xfc;
}

bool isMulticast(const std::array<std::uint8_t, 16>& b) { return b[0] == 0xff; }

bool isReachable(const platform::InterfaceAddress& address) {
  if (!address.isIPv6) return false;
  const auto& b = address.bytes;
  return !isIPv4Mapped(b) && !isLoopback(b) && !isUnspecified(b) &&
         !isLinkLocal(b) && !isSiteLocal(b) && !isUniqueLocal(b) &&
         !isMulticast(b);
}

// A tentative or duplicate address may belong to another host, and a
// deprecated one is being withdrawn by the network: publishing either would
// send peers to an address that does not reach this machine for long.
bool isPublishable(const platform::InterfaceAddress& address) {
  return isReachable(address) && address.usable && !address.deprecated;
}

}  // namespace

Result<std::string> getIPv4(platform::HttpClient& client,
                            const std::string& echoURL) {
  platform::HttpResult result = client.get(echoURL, {kUserAgentHeader});
  if (result.error) return Result<std::string>::failure(result.error->text);
  std::string_view quad = findDottedQuad(result.reply.body);
  if (quad.empty()) return {std::string(ipv4NotFound), std::nullopt};
  return {std::string(quad), std::nullopt};
}

// A start inside a run of digits extends to the same place as a start at the
// run's first digit, and a shorter run never helps because a digit cannot
// match the dot that follows it. So a match starts at the first of four runs
// joined by single dots, and the first such chain of runs is the leftmost
// match; its last run takes every digit that follows.
std::string_view findDottedQuad(std::string_view body) {
  const std::size_t n = body.size();
  std::size_t chainStart = 0;
  int runs = 0;
  std::size_t i = 0;
  while (i < n) {
    if (!isAsciiDigit(body[i])) {
      ++i;
      continue;
    }
    if (runs == 0) chainStart = i;
    while (i < n && isAsciiDigit(body[i])) ++i;
    if (++runs == 4) return body.substr(chainStart, i - chainStart);
    if (i + 1 < n && body[i] == '.' && isAsciiDigit(body[i + 1])) {
      ++i;
    } else {
      runs = 0;
    }
  }
  return {};
}

std::string getIPv6() {
  auto addresses = platform::listInterfaceAddresses();
  if (!addresses) return std::string(ipv6NotFound);
  return selectIPv6(*addresses);
}

std::string selectIPv6(
    const std::vector<platform::InterfaceAddress>& addresses) {
  // A temporary address rotates about daily: publishing it would undo its
  // privacy and leave resolvers holding a stale record at every rotation.
  for (const bool temporary : {false, true}) {
    for (const auto& address : addresses) {
      if (isPublishable(address) && address.temporary == temporary) {
        return formatIPv6(address.bytes);
      }
    }
  }
  return std::string(ipv6NotFound);
}

// RFC 5952, section 4.
std::string formatIPv6(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t g = 0; g < 8; ++g) {
    groups[g] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
  }

  // The first longest run of two or more zero groups (section 4.2).
  std::size_t bestStart = 8;
  std::size_t bestLength = 1;
  for (std::size_t g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    std::size_t start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLength) {
      bestStart = start;
      bestLength = g - start;
    }
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t g = 0; g < 8; ++g) {
    if (g == bestStart) {
      text += "::";
      g += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[g] >> shift) & 0xfu;
      if (digit != 0 || started || shift == 0) {
        text += kHex[digit];
        started = true;
      }
    }
  }
  return text;
}

}  // namespace ddns
