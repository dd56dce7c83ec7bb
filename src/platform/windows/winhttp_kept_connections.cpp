#include "platform/windows/winhttp_kept_connections.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>
#include <iphlpapi.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>

// Takes a struct tcp_keepalive, on Windows 10 version 2004 and later
// ("WINHTTP_OPTION_TCP_KEEPALIVE", Option Flags,
// https://learn.microsoft.com/windows/win32/winhttp/option-flags; the value
// is winhttp.h's, which mingw-w64's copy lacks).
#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif

namespace ddns::platform {
namespace {

// The machine's unicast addresses, each as its family's address bytes (and
// an IPv6 address's scope), sorted; nothing when Windows cannot list them.
std::vector<std::string> unicastAddresses() {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  if (GetUnicastIpAddressTable(AF_UNSPEC, &table) != NO_ERROR) return {};
  std::vector<std::string> addresses;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const SOCKADDR_INET& address = table->Table[i].Address;
    if (address.si_family == AF_INET) {
      const auto& v4 = address.Ipv4.sin_addr;
      addresses.emplace_back(reinterpret_cast<const char*>(&v4), sizeof v4);
    } else if (address.si_family == AF_INET6) {
      const auto& v6 = address.Ipv6.sin6_addr;
      std::string entry(reinterpret_cast<const char*>(&v6), sizeof v6);
      entry += std::to_string(address.Ipv6.sin6_scope_id);
      addresses.push_back(std::move(entry));
    }
  }
  FreeMibTable(table);
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

}  // namespace

void keepSessionConnectionsAlive(HINTERNET session) {
  // The Linux build's probes: after 6 s of silence, every 2 s while
  // unanswered. They keep a flow alive in a NAT that forgets it after 15 s of
  // silence, and find a dead path while the connection idles: Windows gives
  // up after 10 unanswered probes ("SIO_KEEPALIVE_VALS",
  // https://learn.microsoft.com/windows/win32/winsock/sio-keepalive-vals),
  // so at about 26 s, before the next pass. Older systems refuse the option
  // and keep their default.
  tcp_keepalive keepalive{1, 6000, 2000};
  WinHttpSetOption(session, WINHTTP_OPTION_TCP_KEEPALIVE, &keepalive,
                   sizeof keepalive);
}

namespace {

// The connection that carried `request`'s reply, as its local and remote
// addresses and ports, which no two open connections share; empty when
// WinHTTP does not tell. Asked once WinHttpReceiveResponse has returned
// (WINHTTP_CONNECTION_INFO, learn.microsoft.com/windows/win32/api/winhttp/
// ns-winhttp-winhttp_connection_info).
std::string connectionOf(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  info.cbSize = sizeof info;
  DWORD size = sizeof info;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info,
                          &size)) {
    return {};
  }
  auto bytes = [](const SOCKADDR_STORAGE& address) {
    std::size_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                       : sizeof(sockaddr_in);
    return std::string(reinterpret_cast<const char*>(&address), length);
  };
  return bytes(info.LocalAddress) + bytes(info.RemoteAddress);
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> ConnectionAges::ageOf(
    HINTERNET request) {
  std::string key = connectionOf(request);
  if (key.empty()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // A connection WinHTTP closed by itself is never seen again; its entry
  // goes once it is far past any lifetime worth keeping it for.
  std::erase_if(firstSeen_, [&](const auto& entry) {
    return now - entry.second > std::chrono::hours(24);
  });
  auto [found, added] = firstSeen_.try_emplace(key, now);
  return now - found->second;
}

void ConnectionAges::forget(HINTERNET request) {
  firstSeen_.erase(connectionOf(request));
}

bool closeAfterReply(HINTERNET request) {
  // "WINHTTP_DISABLE_KEEP_ALIVE: disables keep-alive semantics for the
  // connection" (WINHTTP_OPTION_DISABLE_FEATURE, Option Flags,
  // https://learn.microsoft.com/windows/win32/winhttp/option-flags), set on
  // the request handle: WinHTTP then closes the connection when the reply
  // has been read instead of returning it to the pool. The page does not say
  // until when in a request it is taken: should a WinHTTP refuse it once the
  // request is sent (the call fails), the caller asks for it on the next
  // request to that server, before that one is sent.
  DWORD disable = WINHTTP_DISABLE_KEEP_ALIVE;
  return WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable,
                          sizeof disable) != FALSE;
}

bool LocalAddresses::anAddressLeft() {
  std::vector<std::string> now = unicastAddresses();
  if (now.empty()) return false;
  bool left = !std::includes(now.begin(), now.end(), addresses_.begin(),
                             addresses_.end());
  addresses_ = std::move(now);
  return left;
}

bool lostOnKeptConnection(DWORD code, const PhaseTracker& request) {
  if (request.connected || request.replyBytes != 0) return false;
  switch (code) {
    // A kept connection that died while it idled fails the request as reset
    // or terminated (ERROR_WINHTTP_CONNECTION_ERROR,
    // https://learn.microsoft.com/windows/win32/winhttp/error-messages), or
    // with the socket's own reset or abort.
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return true;
    // One closed before a byte of reply ends in an empty, so invalid, reply
    // (ERROR_WINHTTP_INVALID_SERVER_RESPONSE, same page); so does one whose
    // server sent bytes that are no reply, which only WinHTTP's count of
    // them tells apart: without the count, nothing goes out again.
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return request.responseNotified;
    default:
      return false;
  }
}

}  // namespace ddns::platform
