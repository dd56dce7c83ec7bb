#include "platform/linux/http/curl_handle.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/linux/http/trust_store.h"
#include "platform/url.h"

namespace ddns::platform {

std::size_t HttpClient::Impl::onBody(char* data, std::size_t size,
                                     std::size_t count, void* self) {
  auto* impl = static_cast<Impl*>(self);
  std::size_t bytes = size * count;
  if (impl->body.size() + bytes > impl->options.maxBodyBytes) {
    impl->bodyTooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  impl->body.append(data, bytes);
  return bytes;
}

std::size_t HttpClient::Impl::onHeader(char* data, std::size_t size,
                                       std::size_t count, void* self) {
  auto* impl = static_cast<Impl*>(self);
  std::size_t bytes = size * count;
  // Trailers come through here too, and libcurl's own cap on headers does
  // not count them.
  impl->headerBytes += bytes;
  if (impl->headerBytes > maxHeaderBytesPerHop) {
    impl->headersTooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  // The blank line that ends the header section, as libcurl passes it on
  // (a server may end its lines with a bare line feed).
  if ((bytes == 2 && data[0] == '\r' && data[1] == '\n') ||
      (bytes == 1 && data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(impl->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) impl->headersComplete = true;
  }
  return bytes;
}

curl_socket_t HttpClient::Impl::onOpenSocket(void* self, curlsocktype,
                                             curl_sockaddr* address) {
  auto* impl = static_cast<Impl*>(self);
  impl->connectAttempts.note(&address->addr);
  int fd = impl->connections.openSocket(address->family, address->socktype,
                                        address->protocol);
  if (fd >= 0) ++impl->socketsOpened;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Called by libcurl before it sends each request, its own re-sends included:
// libcurl sends a request again by itself when a reused connection brought
// no whole header line, which a reply cut off in its status line did not.
// The same rule as ours decides here, and a request goes out twice at most.
int HttpClient::Impl::onRequest(void* self, char*, char*, int, int) {
  auto* impl = static_cast<Impl*>(self);
  if (++impl->requestsThisHop > 1) {
    auto fate = impl->connections.requestFate();
    // From a connection of its own making libcurl sends again only what the
    // server refused: a stream reset with REFUSED_STREAM, or with a demand
    // for HTTP/1.1. Its other re-sends are of requests on reused ones.
    bool refused = fate.newConnection;
    if (impl->resent ||
        !(refused || serverCannotHaveActed(fate, impl->errorBuffer))) {
      impl->resendStopped = impl->errorBuffer;
      return CURL_PREREQFUNC_ABORT;
    }
    impl->resent = true;
    impl->resentAfter = impl->errorBuffer;
  }
  impl->connections.noteRequest();
  impl->connectAttempts.requestSent();
  return CURL_PREREQFUNC_OK;
}

int HttpClient::Impl::onCloseSocket(void* self, curl_socket_t fd) {
  return static_cast<Impl*>(self)->connections.closeSocket(fd);
}

// libcurl's connect timeout covers TCP and TLS together, and it reports no
// connect time until TLS is done too, so the separate bound on the handshake
// is kept here: from the moment a new socket is seen connected (happy
// eyeballs may have opened more than one), or through a proxy from the
// moment the proxy's CONNECT reply opened the tunnel.
bool HttpClient::Impl::tlsHandshakeOverdue() {
  if (!https || connections.opened.empty()) return false;
  curl_off_t secured = 0;
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
  if (secured != 0) return false;
  if (!tcpConnected) {
    for (int fd : connections.opened) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        tcpConnected = Clock::now();
      }
    }
    if (!tcpConnected) return false;
    handshakeStarted = tcpConnected;
  }
  if (tunnelPending) {
    // The wait for the proxy's reply is the proxy's, not the handshake's.
    long connectCode = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode < 200 || connectCode > 299) return false;
    tunnelPending = false;
    handshakeStarted = Clock::now();
  }
  return Clock::now() - *handshakeStarted > options.tlsHandshakeTimeout;
}

HttpClient::Impl::~Impl() {
  hopWatch.reset();
  if (handle != nullptr) curl_easy_cleanup(handle);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

void HttpClient::Impl::resetHop(bool tunnel) {
  body.clear();
  bodyTooLarge = false;
  headerBytes = 0;
  headersTooLarge = false;
  headersComplete = false;
  tlsHandshakeTimedOut = false;
  tunnelPending = tunnel;
  errorBuffer[0] = '\0';
  tcpConnected.reset();
  handshakeStarted.reset();
}

CURLcode HttpClient::Impl::perform(Clock::time_point connectBegan,
                                   Clock::time_point connectDeadline) {
  // What is left of the first connect's bound; libcurl's own re-send of the
  // request gets as long for its connect, counted from that connect's start.
  auto connectLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
      connectDeadline - Clock::now());
  curl_easy_setopt(
      handle, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<long long>(1, connectLeft.count())));
  connections.beginHop();
  requestsThisHop = 0;
  resendStopped.reset();
  resentAfter.reset();
  connectAttempts.clear(connectBegan);
  socketsOpened = 0;
  hopWatch->begin(hopDeadline);
  struct EndWatch {
    HopWatch& watch;
    ~EndWatch() { watch.end(); }
  } endWatch{*hopWatch};
  curl_multi_add_handle(multi, handle);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (tlsHandshakeOverdue()) {
      tlsHandshakeTimedOut = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // Wakes for the transfer's sockets and libcurl's own timers, and at least
    // every quarter second to look at the handshake.
    curl_multi_poll(multi, nullptr, 0, 250, nullptr);
  }
  long version = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
  if (version == CURL_HTTP_VERSION_2_0) connections.noteHttp2Reply();
  curl_multi_remove_handle(multi, handle);
  connections.endHop();
  connectAttempts.end();
  return result;
}

bool HttpClient::Impl::boundByDeadline(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) return false;
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  return true;
}

void HttpClient::Impl::configure() {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Impl::onRequest);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
  // Redirects are followed here, hop by hop, so that each hop gets its own
  // proxy decision and its scheme is checked.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "ddns-keeper/" DDNS_VERSION);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // SSL_CERT_FILE and SSL_CERT_DIR name another trust store, the Unix way;
  // libcurl itself reads only its compiled-in paths, and the static build's
  // has none.
  char* curlDir = nullptr;
  char* curlBundle = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CAPATH, &curlDir);
  curl_easy_getinfo(handle, CURLINFO_CAINFO, &curlBundle);
  TrustStore trust = chooseTrustStore(options.environment, curlDir, curlBundle);
  trustProblem = trust.problem;
  const char* caFile = trust.file ? trust.file->c_str() : nullptr;
  const char* caDir = trust.dir ? trust.dir->c_str() : nullptr;
  curl_easy_setopt(handle, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, caFile);
  curl_easy_setopt(handle, CURLOPT_CAPATH, caDir);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, caDir);
  // A bundle (SSL_CERT_FILE, or the system's where it has no hashed
  // directory) is parsed once and kept for a day, so a new connection does
  // not pay for it again and a months-long run still sees the system's
  // updates.
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
  keepConnectionsAlive(handle);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(options.idleConnectionLimit.count()));
  // Counted from the connection's start: a moved API is followed within
  // this time even while its old server answers every pass, and passes a
  // minute apart still reuse one connection all through it.
  curl_easy_setopt(handle, CURLOPT_MAXLIFETIME_CONN,
                   static_cast<long>(options.connectionLifetime.count()));
  // The program talks to two hosts, one connection each; a little room for
  // redirects to a third.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 4L);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  curl_easy_setopt(handle, CURLOPT_NETRC,
                   static_cast<long>(CURL_NETRC_IGNORED));
}

std::string HttpClient::Impl::failureText(CURLcode rc) {
  // libcurl's error buffer keeps the first error of a transfer, and a
  // transfer that went on (libcurl's own re-send) may have ended with
  // another.
  long osError = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
  if (auto connectFailure = connectAttempts.failure(
          rc == CURLE_OPERATION_TIMEDOUT, connections.openedHeardFromPeer(),
          rc == CURLE_COULDNT_CONNECT, osError, curl_easy_strerror(rc))) {
    return *connectFailure;
  }
  if (resendStopped) {
    // The request was not sent again, as libcurl would have: what the
    // connection met is the failure.
    return resendStopped->empty() ? headersCutShortText : *resendStopped;
  }
  if (resentAfter && !resentAfter->empty() && *resentAfter == errorBuffer) {
    return std::string(curl_easy_strerror(rc)) +
           " (sent again after: " + *resentAfter + ")";
  }
  return errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
}

}  // namespace ddns::platform
