#include "platform/kept_connections.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace ddns::platform {
namespace {

// A flow that a NAT forgets after 15 s of silence sees a probe every 10 s;
// the probes are the kernel's, and the process does not wake for them.
constexpr long keepaliveIdleSeconds = 10;
// Between probes once one goes unanswered; the user timeout, not a count of
// probes, decides when to give up.
constexpr long keepaliveIntervalSeconds = 5;
// Data unacknowledged this long means the path is dead: a request written
// into it fails in seconds instead of at its deadline, so a pass during an
// outage ends well within 25 s even with two requests; it also ends an idle
// connection whose keepalive probes go unanswered.
constexpr unsigned userTimeoutMilliseconds = 8000;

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
  if (kept != open.end() && !ownHop &&
      std::chrono::steady_clock::now() - hopBegan_ >=
          std::chrono::milliseconds(userTimeoutMilliseconds) &&
      infoOf(fd).tcpi_bytes_sent > kept->second.sent) {
    // A kept connection that took the request and gave up after the whole
    // user timeout lost its path, and the others kept over that path went
    // quiet with it: dropped now, they cost the next request no second wait.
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
  if (!fate.http2) return false;
  // libcurl reports no error for a refused stream, and gives up on its own
  // re-sends with this one; every other reset of a stream (INTERNAL_ERROR,
  // CANCEL, ...) or end of the connection it reports, and the server may
  // have acted on those.
  std::string_view text = failure;
  return text.empty() || text.starts_with("Connection died, tried");
}

std::uint64_t bytesReceived(int fd) { return infoOf(fd).tcpi_bytes_received; }

}  // namespace ddns::platform
