// The HTTP client over libcurl. One easy handle serves every request so that
// its connection cache, DNS cache and TLS sessions carry over.

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <system_error>

#include "platform/http_client.h"
#include "platform/linux/http/connect_attempts.h"
#include "platform/linux/http/hop_names.h"
#include "platform/linux/http/hop_watch.h"
#include "platform/linux/http/kept_connections.h"
#include "platform/linux/http/trust_store.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;

// More than a hop can take in by right: the largest body, the headers and
// trailers, and room for TLS and HTTP/2 framing. A body packed with gzip
// arrives smaller than it unpacks.
std::size_t floodBytes(std::size_t maxBodyBytes) {
  return maxBodyBytes + maxHeaderBytesPerHop + 64 * 1024;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts)
      : options(std::move(opts)),
        handle(curl_easy_init()),
        multi(curl_multi_init()) {}
  ~Impl();

  void configure();
  HttpResult get(const std::string& url,
                 const std::vector<std::string>& headers);

  static std::size_t onBody(char* data, std::size_t size, std::size_t count,
                            void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                              void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype,
                                    curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);
  static int onRequest(void* self, char*, char*, int, int);
  bool tlsHandshakeOverdue();
  // Runs the configured transfer to its end, or until hopDeadline has passed;
  // hopWatch must be made first. Its first connect may go on until
  // `connectDeadline`, its bound counted from `connectBegan`.
  CURLcode perform(Clock::time_point connectBegan,
                   Clock::time_point connectDeadline);
  std::unique_ptr<HopWatch> hopWatch;  // made with the first request
  Clock::time_point hopDeadline;
  // Gives the transfer what is left until `deadline`; false when nothing is.
  bool boundByDeadline(Clock::time_point deadline);

  HttpClientOptions options;
  CURL* handle = nullptr;
  // The multi handle owns the connection cache that carries over.
  CURLM* multi = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  HopNames names{handle};
  // Sockets opened by the transfer in progress.
  int socketsOpened = 0;
  // Why an https request cannot verify its peer, found when the client was
  // set up; nothing when it can.
  std::optional<std::string> trustProblem;

  // State of the hop in progress.
  std::string body;
  bool bodyTooLarge = false;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool headersComplete = false;
  bool tlsHandshakeTimedOut = false;
  bool https = false;
  bool tunnelPending = false;  // https through a proxy: CONNECT comes first
  KeptConnections connections;
  std::optional<Clock::time_point> tcpConnected;
  std::optional<Clock::time_point> handshakeStarted;
  // The requests libcurl began this hop: a second is its own re-send.
  int requestsThisHop = 0;
  // The request has gone out once more, by libcurl or by us: never again.
  bool resent = false;
  // libcurl's own re-send was stopped; its first error, which the error
  // buffer keeps.
  std::optional<std::string> resendStopped;
  // libcurl sent the request again after this error, which the error buffer
  // keeps whatever ends the second try.
  std::optional<std::string> resentAfter;
  ConnectAttempts connectAttempts;
  // What ended a failed hop, in words.
  std::string failureText(CURLcode rc);
};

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

HttpResult HttpClient::Impl::get(const std::string& url,
                                 const std::vector<std::string>& headers) {
  auto failure = [](HttpError::Stage stage, std::string text) {
    return HttpResult{{}, HttpError{stage, std::move(text)}};
  };
  if (handle == nullptr || multi == nullptr) {
    return failure(HttpError::Stage::kRequest,
                   requestErrorPrefix(url) + "cannot start libcurl");
  }
  curl_slist* headerList = nullptr;
  for (const auto& header : headers) {
    headerList = curl_slist_append(headerList, header.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
  struct ListGuard {
    CURL* handle;
    curl_slist* list;
    ~ListGuard() {
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(list);
    }
  } guard{handle, headerList};

  const auto deadline = Clock::now() + options.requestTimeout;
  std::string current = url;
  bool lookedUpAfresh = false;
  // When a name asked afresh, whose time counts against the next connect's
  // bound, was asked (a flag beside it: gcc 12 at -O2 takes an optional
  // time point here for one read uninitialized).
  Clock::time_point askedAfresh{};
  bool afresh = false;
  for (int request = 1;; ++request) {
    RequestURL target;
    if (auto error = parseRequestURL(current, target)) {
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + *error);
    }
    auto proxy = selectProxy(target.scheme, target.host, target.port,
                             options.environment);
    curl_easy_setopt(handle, CURLOPT_URL, target.text.c_str());
    // The decision is ours alone: an empty proxy means none, and an empty
    // exception list keeps libcurl from applying NO_PROXY a second time on
    // its own rules.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    if (!boundByDeadline(deadline)) {
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + "request timed out");
    }
    https = target.scheme == "https";
    std::optional<ProxyEndpoint> endpoint;
    if (proxy) endpoint = proxyEndpoint(*proxy);
    // An https proxy needs the trust store as much as an https server.
    if ((https || (endpoint && endpoint->scheme == "https")) && trustProblem) {
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + *trustProblem);
    }

    // Every name the hop needs is looked up here, within the request's
    // bounds: libcurl's own lookups join a resolver thread that a silent
    // name server holds well past them. Through a proxy that is the proxy's
    // name, and the server's too where the client sends the proxy an address
    // (socks4, socks5). A proxy named without a port gets its scheme's, not
    // libcurl's 1080 for every scheme but https.
    curl_easy_setopt(handle, CURLOPT_PROXYPORT,
                     static_cast<long>(endpoint ? endpoint->port : 0));
    // The connect bound covers these lookups, as libcurl's covers its own,
    // and a name asked afresh for this hop.
    const auto connectBegan = afresh ? askedAfresh : Clock::now();
    afresh = false;
    const auto connectDeadline =
        std::min(deadline, connectBegan + options.connectTimeout);
    names.clear();
    std::optional<std::string> unresolved;
    if (endpoint) {
      unresolved =
          names.resolve(endpoint->host, endpoint->port, true, connectDeadline);
    }
    bool serverResolvedHere =
        !proxy || (endpoint && (endpoint->scheme == "socks4" ||
                                endpoint->scheme == "socks5"));
    if (!unresolved && serverResolvedHere) {
      unresolved =
          names.resolve(target.host, target.port, false, connectDeadline);
    }
    if (unresolved) {
      if (proxy) unresolved = maskProxyCredentials(*unresolved, *proxy);
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + *unresolved);
    }

    if (!hopWatch) {
      try {
        hopWatch = std::make_unique<HopWatch>(connections,
                                              floodBytes(options.maxBodyBytes));
      } catch (const std::system_error& error) {
        return failure(HttpError::Stage::kRequest,
                       requestErrorPrefix(url) +
                           "cannot start the thread that watches requests: " +
                           error.what());
      }
    }
    CURLcode rc = CURLE_OK;
    resent = false;
    for (bool fresh = false;; fresh = true) {
      body.clear();
      bodyTooLarge = false;
      headerBytes = 0;
      headersTooLarge = false;
      headersComplete = false;
      tlsHandshakeTimedOut = false;
      // Only a web proxy opens a tunnel with CONNECT; a SOCKS proxy's is open
      // once connected.
      tunnelPending = https && proxy.has_value() &&
                      !(endpoint && isSocksScheme(endpoint->scheme));
      errorBuffer[0] = '\0';
      tcpConnected.reset();
      handshakeStarted.reset();
      hopDeadline = deadline;
      curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
      // A re-send's connect is a new one, with a bound of its own.
      const auto began = fresh ? Clock::now() : connectBegan;
      rc = perform(began,
                   fresh ? std::min(deadline, began + options.connectTimeout)
                         : connectDeadline);
      if (resent || rc == CURLE_OK) break;
      // A kept connection that died while it idled loses the request before
      // any reply byte: it goes out once more on a new connection. libcurl
      // does so itself only for the first five such failures of a handle.
      long connects = 0;
      curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
      bool replyStarted =
          headerBytes > 0 || !body.empty() || hopWatch->flooded();
      if (!diedWhileKept(
              rc, connects == 0,
              !replyStarted && serverCannotHaveActed(connections.requestFate(),
                                                     errorBuffer))) {
        break;
      }
      resent = true;
      connections.dropThoseUsedThisHop();
      if (!boundByDeadline(deadline)) break;
    }

    // The last try opened connections and none came up, so it carried
    // nothing; when their addresses came from an earlier answer, the name
    // may have moved and left an old address that refuses or went silent. It
    // is asked afresh, once a request, and a new answer gets the hop once
    // more within the request's time.
    long newConnections = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &newConnections);
    if (!lookedUpAfresh && socketsOpened > 0 && newConnections == 0 &&
        (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) &&
        !tlsHandshakeTimedOut && headerBytes == 0 && body.empty()) {
      lookedUpAfresh = true;
      const auto asked = Clock::now();
      if (names.lookUpAfresh(
              std::min(deadline, asked + options.connectTimeout))) {
        askedAfresh = asked;
        afresh = true;
        --request;
        continue;
      }
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    long connectCode = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    bool redirected = isFollowedRedirect(status) && location != nullptr;
    if (rc == CURLE_OK && (status < 200 || status > 299) && !redirected) {
      // A server that answers with an error may be one the name has left: its
      // connection is not reused, and the next request connects afresh. The
      // connection is closed from our side, once the transfer is done, as
      // libcurl reads its own options only between transfers. A redirect
      // being followed keeps its connection, which the next hop, most often
      // to the same server, reuses.
      connections.dropThoseThatAnsweredThisHop();
    }
    if (!headersComplete && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE)) {
      // libcurl takes a connection that closed inside the header section for
      // their end (a reply with no body, or a body cut short when the headers
      // so far announced one): no reply arrived.
      body.clear();
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + headersCutShortText);
    }
    if (rc == CURLE_OK && proxy && status == 407) {
      // The page is the proxy's, not the server's: nothing to decode.
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) +
                         "proxy authentication required (407 from the proxy)");
    }
    if (rc != CURLE_OK) {
      std::string cause;
      if (bodyTooLarge) {
        cause = "body larger than " + std::to_string(options.maxBodyBytes) +
                " bytes";
      } else if (headersTooLarge) {
        cause = "headers and trailers larger than " +
                std::to_string(maxHeaderBytesPerHop) + " bytes";
      } else if (tlsHandshakeTimedOut) {
        cause = "TLS handshake timeout";
      } else if (hopWatch->flooded()) {
        cause = "connection flooded: more than " +
                std::to_string(floodBytes(options.maxBodyBytes)) +
                " bytes arrived for one reply";
      } else if (hopWatch->overran()) {
        cause = "request timed out";
      } else {
        cause = failureText(rc);
        if (connectCode == 407) {
          cause =
              "proxy authentication required (407 from the proxy): " + cause;
        } else if (tunnelPending && tcpConnected &&
                   rc == CURLE_OPERATION_TIMEDOUT) {
          cause = "proxy did not answer CONNECT in time: " + cause;
        }
      }
      if (proxy) cause = maskProxyCredentials(cause, *proxy);
      auto stage = headersComplete && !isFollowedRedirect(status)
                       ? HttpError::Stage::kBody
                       : HttpError::Stage::kRequest;
      body.clear();
      body.shrink_to_fit();
      return failure(stage, requestErrorPrefix(url) + cause);
    }

    if (redirected) {
      if (request == maxRequestsPerChain) {
        return failure(HttpError::Stage::kRequest,
                       requestErrorPrefix(url) + "stopped after " +
                           std::to_string(maxRequestsPerChain) + " redirects");
      }
      current = location;
      continue;
    }
    HttpResult result{{status, std::move(body)}, std::nullopt};
    body = std::string();
    return result;
  }
}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->handle != nullptr && impl_->multi != nullptr) impl_->configure();
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::get(const std::string& url,
                           const std::vector<std::string>& headers) {
  return impl_->get(url, headers);
}

void initializeHttp() {
  // libcurl would write the session secrets of every TLS connection, those
  // that carry the token included, to the file this names.
  ::unsetenv("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace ddns::platform
