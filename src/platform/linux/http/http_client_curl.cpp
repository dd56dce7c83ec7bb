// The HTTP client over libcurl: the rules of a request, hop by hop, over the
// one easy handle that serves every request, so that its connection cache,
// DNS cache and TLS sessions carry over.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/http_client.h"
#include "platform/linux/http/curl_handle.h"
#include "platform/linux/http/hop_watch.h"
#include "platform/linux/http/kept_connections.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace ddns::platform {
namespace {

// More than a hop can take in by right: the largest body, the headers and
// trailers, and room for TLS and HTTP/2 framing. A body packed with gzip
// arrives smaller than it unpacks.
std::size_t floodBytes(std::size_t maxBodyBytes) {
  return maxBodyBytes + maxHeaderBytesPerHop + 64 * 1024;
}

}  // namespace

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

    // A proxy named without a port gets its scheme's, not libcurl's 1080 for
    // every scheme but https.
    curl_easy_setopt(handle, CURLOPT_PROXYPORT,
                     static_cast<long>(endpoint ? endpoint->port : 0));
    // The connect bound covers the hop's name lookups, as libcurl's covers
    // its own, and a name asked afresh for this hop.
    const auto connectBegan = afresh ? askedAfresh : Clock::now();
    afresh = false;
    const auto connectDeadline =
        std::min(deadline, connectBegan + options.connectTimeout);
    if (auto unresolved =
            resolveNames(target, proxy, endpoint, connectDeadline)) {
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
    // Only a web proxy opens a tunnel with CONNECT; a SOCKS proxy's is open
    // once connected.
    const bool tunnel = https && proxy.has_value() &&
                        !(endpoint && isSocksScheme(endpoint->scheme));
    CURLcode rc = sendHop(tunnel, deadline, connectBegan, connectDeadline);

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
      std::string cause = whyHopFailed(rc, connectCode);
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

std::optional<std::string> HttpClient::Impl::resolveNames(
    const RequestURL& target, const std::optional<std::string>& proxy,
    const std::optional<ProxyEndpoint>& endpoint, Clock::time_point deadline) {
  // Every name the hop needs is looked up here, within the request's bounds:
  // libcurl's own lookups join a resolver thread that a silent name server
  // holds well past them. Through a proxy that is the proxy's name, and the
  // server's too where the client sends the proxy an address (socks4,
  // socks5).
  names.clear();
  std::optional<std::string> unresolved;
  if (endpoint) {
    unresolved = names.resolve(endpoint->host, endpoint->port, true, deadline);
  }
  bool serverResolvedHere =
      !proxy || (endpoint && (endpoint->scheme == "socks4" ||
                              endpoint->scheme == "socks5"));
  if (!unresolved && serverResolvedHere) {
    unresolved = names.resolve(target.host, target.port, false, deadline);
  }
  if (unresolved && proxy) {
    unresolved = maskProxyCredentials(*unresolved, *proxy);
  }
  return unresolved;
}

CURLcode HttpClient::Impl::sendHop(bool tunnel, Clock::time_point deadline,
                                   Clock::time_point connectBegan,
                                   Clock::time_point connectDeadline) {
  resent = false;
  for (bool fresh = false;; fresh = true) {
    resetHop(tunnel);
    hopDeadline = deadline;
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    // A re-send's connect is a new one, with a bound of its own.
    const auto began = fresh ? Clock::now() : connectBegan;
    CURLcode rc = perform(
        began, fresh ? std::min(deadline, began + options.connectTimeout)
                     : connectDeadline);
    if (resent || rc == CURLE_OK) return rc;
    // A kept connection that died while it idled loses the request before
    // any reply byte: it goes out once more on a new connection. libcurl
    // does so itself only for the first five such failures of a handle.
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    bool replyStarted = headerBytes > 0 || !body.empty() || hopWatch->flooded();
    if (!diedWhileKept(
            rc, connects == 0,
            !replyStarted && serverCannotHaveActed(connections.requestFate(),
                                                   errorBuffer))) {
      return rc;
    }
    resent = true;
    connections.dropThoseUsedThisHop();
    if (!boundByDeadline(deadline)) return rc;
  }
}

std::string HttpClient::Impl::whyHopFailed(CURLcode rc, long connectCode) {
  if (bodyTooLarge) {
    return "body larger than " + std::to_string(options.maxBodyBytes) +
           " bytes";
  }
  if (headersTooLarge) {
    return "headers and trailers larger than " +
           std::to_string(maxHeaderBytesPerHop) + " bytes";
  }
  if (tlsHandshakeTimedOut) return "TLS handshake timeout";
  if (hopWatch->flooded()) {
    return "connection flooded: more than " +
           std::to_string(floodBytes(options.maxBodyBytes)) +
           " bytes arrived for one reply";
  }
  if (hopWatch->overran()) return "request timed out";
  std::string cause = failureText(rc);
  if (connectCode == 407) {
    return "proxy authentication required (407 from the proxy): " + cause;
  }
  if (tunnelPending && tcpConnected && rc == CURLE_OPERATION_TIMEDOUT) {
    return "proxy did not answer CONNECT in time: " + cause;
  }
  return cause;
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
