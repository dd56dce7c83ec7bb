#include "platform/linux/http/kept_connections.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace ddns::platform {
namespace {

// How the kernel watches a kept connection. With keepalive on and a user
// timeout set, the user timeout, not the probe count, decides (tcp(7)): the
// keepalive timer ends a connection at its first run at which a probe is out
// and nothing has come back for U; with data out, the retransmission timer,
// clamped to U, ends it U after that data was first sent. So, with the last
// segment received at 0 and the path gone silent then:
//   probes go out at I, I + V, I + 2V, ... while I + kV < U: 6, 8, 10, 12,
//   14 s, and the connection ends at 16 s, well before the next pass;
//   any one answered probe starts the count again, so k probes lost in a row
//   are survived while I + kV < U: four, and a 5 s blackout loses at most
//   three;
//   a request written into a dead path fails U after it was sent, at 15 s,
//   and its retransmissions (0.2, 0.6, 1.4, 3.0, 6.2, 12.6 s on a short
//   path) get past a 5 s blackout at 6.2 s at the latest;
//   a server that takes its time over an acknowledged request is probed
//   while it does, and is waited for as long as it answers the probes;
//   a NAT that forgets a flow idle for 15 s sees a probe every I = 6 s.
// The pass after a router's outside address changed thus waits out U once
// (the echo request), about 15 s, and publishes well within 25 s. The probes
// are the kernel's, and the process does not wake for them.
constexpr long keepaliveIdleSeconds = 6;
constexpr long keepaliveIntervalSeconds = 2;
constexpr unsigned userTimeoutMilliseconds = 15000;
// On a live path something comes back within I seconds of the last word (a
// probe's answer, if nothing else); only the user timeout ends a connection
// after U of silence. Between the two, with room for the kernel's ticks.
constexpr unsigned silentPathMilliseconds = userTimeoutMilliseconds - 1000;

// TCP_CLOSE in tcp_info's state: <netinet/tcp.h>, which names it, clashes
// with <linux/tcp.h>.
constexpr std::uint8_t tcpClosed = 7;

tcp_info infoOf(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  return info;
}

bool isConnected(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace

KeptConnections::~KeptConnections() {
  for (int probe : probes_) {
    if (probe >= 0) ::close(probe);
  }
}

// Binding a socket to the address is the cheapest question the kernel
// answers: a system call, where a list of the machine's addresses is a
// netlink dump. With IP_BIND_ADDRESS_NO_PORT the bind takes no port, so one
// socket serves every look. Where ip_nonlocal_bind is set the bind succeeds
// anyway, and the user timeout and the one re-send still cover the request.
bool KeptConnections::localAddressGone(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return false;
  }
  // A link-local address carries its interface's index as its scope.
  bool scoped = false;
  if (local.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
  } else if (local.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    scoped = reinterpret_cast<sockaddr_in6*>(&local)->sin6_scope_id != 0;
  } else {
    return false;
  }
  int& probe = probes_[local.ss_family == AF_INET6 ? 1 : 0];
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (probe < 0) {
      probe = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe < 0) return false;
      int one = 1;
      ::setsockopt(probe, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one,
                   sizeof one);
    }
    bool bound =
        ::bind(probe, reinterpret_cast<sockaddr*>(&local), length) == 0;
    int error = errno;
    if (scoped) {
      // A scoped bind ties the probe to that interface, bound or not, and the
      // tie would decide the next address's look (loopback is then not found,
      // a removed interface refuses every address): such a probe serves once.
      ::close(probe);
      probe = -1;
    }
    if (bound) return false;
    // ENODEV: the scope names no interface, as the one the address was on
    // was removed (or came back with a new index), and the address with it.
    if (error == EADDRNOTAVAIL || (scoped && error == ENODEV)) return true;
    // Some other refusal (a kernel that will not bind the socket twice):
    // one more try on a new socket.
    if (probe >= 0) ::close(probe);
    probe = -1;
  }
  return false;
}

int KeptConnections::openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  std::lock_guard lock(mutex);
  opened.push_back(fd);
  open[fd] = Socket{};
  return fd;
}

int KeptConnections::closeSocket(int fd) {
  std::lock_guard lock(mutex);
  auto kept = open.find(fd);
  bool ownHop = std::find(opened.begin(), opened.end(), fd) != opened.end();
  tcp_info info = infoOf(fd);
  // Only the kernel's timeout says the path went silent: the connection
  // ended (the socket's ETIMEDOUT, which libcurl's read or write has taken
  // by now) with nothing heard from the peer for the whole user timeout. A
  // server that closes or resets, however late, was heard over a path that
  // works, its answers to the probes with it.
  if (kept != open.end() && !ownHop &&
      std::chrono::steady_clock::now() - hopBegan_ >=
          std::chrono::milliseconds(userTimeoutMilliseconds) &&
      info.tcpi_bytes_sent > kept->second.sent &&
      info.tcpi_state == tcpClosed &&
      info.tcpi_last_ack_recv >= silentPathMilliseconds) {
    // A kept connection that took the request and timed out lost its path,
    // and the others kept over that path went quiet with it: dropped now,
    // they cost the next request no second wait.
    for (const auto& [other, socket] : open) {
      if (other != fd &&
          std::find(opened.begin(), opened.end(), other) == opened.end()) {
        ::shutdown(other, SHUT_RDWR);
      }
    }
  }
  if (kept != open.end()) addFate(fd, kept->second, closedFate_);
  if (ownHop && infoOf(fd).tcpi_segs_in > 0) openedHeard_ = true;
  std::erase(opened, fd);
  open.erase(fd);
  return ::close(fd);
}

void KeptConnections::beginHop() {
  std::lock_guard lock(mutex);
  hopBegan_ = std::chrono::steady_clock::now();
  opened.clear();
  closedFate_ = {};
  openedHeard_ = false;
  for (auto& [fd, socket] : open) {
    socket.atRequest = false;
    socket.newThisHop = false;
    // libcurl's look at a kept connection before reusing it finds a socket
    // shut down here dead, and closes it.
    if (localAddressGone(fd)) ::shutdown(fd, SHUT_RDWR);
    tcp_info info = infoOf(fd);
    socket.received = info.tcpi_bytes_received;
    socket.sent = info.tcpi_bytes_sent;
  }
}

void KeptConnections::endHop() {
  std::lock_guard lock(mutex);
  for (auto& [fd, socket] : open) {
    // Only now: set before connect it would also cut the connection attempt
    // and the TLS handshake short, which have bounds of their own.
    if (socket.userTimeoutSet || !isConnected(fd)) continue;
    unsigned timeout = userTimeoutMilliseconds;
    socket.userTimeoutSet = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                                         &timeout, sizeof timeout) == 0;
  }
}

void KeptConnections::noteRequest() {
  std::lock_guard lock(mutex);
  closedFate_ = {};
  for (auto& [fd, socket] : open) {
    tcp_info info = infoOf(fd);
    socket.atRequest = true;
    socket.dataSegmentsAtRequest = info.tcpi_data_segs_in;
    socket.sentAtRequest = info.tcpi_bytes_sent;
  }
}

void KeptConnections::addFate(int fd, const Socket& socket, RequestFate& fate) {
  // A socket opened since (the connection of a second try) is not the
  // request's.
  if (!socket.atRequest) return;
  tcp_info info = infoOf(fd);
  // Counted by the kernel as segments arrive, read or not: a reply cut off
  // after its first byte counts as much as a whole one. Segments with data
  // only: a FIN or a reset is no reply (and the byte count takes in a FIN).
  bool received = info.tcpi_data_segs_in > socket.dataSegmentsAtRequest;
  if (info.tcpi_bytes_sent > socket.sentAtRequest) {
    fate.written = true;
    fate.http2 = fate.http2 || socket.http2;
    fate.newConnection = fate.newConnection || socket.newThisHop;
    fate.replyByte = fate.replyByte || received;
  }
}

KeptConnections::RequestFate KeptConnections::requestFate() {
  std::lock_guard lock(mutex);
  RequestFate fate = closedFate_;
  for (const auto& [fd, socket] : open) addFate(fd, socket, fate);
  return fate;
}

void KeptConnections::noteHttp2Reply() {
  std::lock_guard lock(mutex);
  for (auto& [fd, socket] : open) {
    if (infoOf(fd).tcpi_bytes_received > socket.received) socket.http2 = true;
  }
}

bool KeptConnections::openedHeardFromPeer() {
  std::lock_guard lock(mutex);
  if (openedHeard_) return true;
  return std::any_of(opened.begin(), opened.end(),
                     [](int fd) { return infoOf(fd).tcpi_segs_in > 0; });
}

void KeptConnections::dropThoseUsedThisHop() {
  std::lock_guard lock(mutex);
  for (auto& [fd, socket] : open) {
    if (std::find(opened.begin(), opened.end(), fd) == opened.end() &&
        infoOf(fd).tcpi_bytes_sent > socket.sent) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

void KeptConnections::dropThoseThatAnsweredThisHop() {
  std::lock_guard lock(mutex);
  for (auto& [fd, socket] : open) {
    // A socket opened this hop starts from nothing received.
    if (infoOf(fd).tcpi_bytes_received > socket.received) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

void keepConnectionsAlive(void* handle) {
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, keepaliveIdleSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, keepaliveIntervalSeconds);
}

bool diedWhileKept(int code, bool reused, bool serverCannotHaveActed) {
  if (!reused || !serverCannotHaveActed) return false;
  // What a connection that went away while kept gives: an error sending or
  // receiving (a reset, the user timeout's ETIMEDOUT), a close before any
  // reply, or an HTTP/2 stream or connection torn down. A timeout is the
  // request's own deadline, and nothing is left to send it in.
  auto result = static_cast<CURLcode>(code);
  return result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR ||
         result == CURLE_GOT_NOTHING || result == CURLE_HTTP2 ||
         result == CURLE_HTTP2_STREAM || result == CURLE_PARTIAL_FILE;
}

bool serverCannotHaveActed(const KeptConnections::RequestFate& fate,
                           const char* failure) {
  if (!fate.replyByte) return true;
  std::string_view text = failure;
  // A server that resets a stream to ask for HTTP/1.1 has not acted on it;
  // libcurl then sends it again over HTTP/1.1 by itself, on any connection.
  if (text.find("HTTP_1_1_REQUIRED (err 13)") != std::string_view::npos) {
    return true;
  }
  if (!fate.http2) return false;
  // libcurl reports no error for a refused stream, and gives up on its own
  // re-sends with this one; every other reset of a stream (INTERNAL_ERROR,
  // CANCEL, ...) or end of the connection it reports, and the server may
  // have acted on those.
  return text.empty() || text.starts_with("Connection died, tried");
}

std::uint64_t bytesReceived(int fd) { return infoOf(fd).tcpi_bytes_received; }

}  // namespace ddns::platform
