// The client's easy handle and the state one hop over it leaves: libcurl's
// callbacks record the hop's headers, body, sockets and requests, a loop runs
// the transfer under the TLS handshake's own bound, and a failed hop is put
// in words. The rules of a request over it are in http_client_curl.cpp.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/linux/http/connect_attempts.h"
#include "platform/linux/http/hop_names.h"
#include "platform/linux/http/hop_watch.h"
#include "platform/linux/http/kept_connections.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace ddns::platform {

struct HttpClient::Impl {
  using Clock = std::chrono::steady_clock;

  explicit Impl(HttpClientOptions opts)
      : options(std::move(opts)),
        handle(curl_easy_init()),
        multi(curl_multi_init()) {}
  ~Impl();

  // Sets every option the client relies on; once, on a handle just made.
  void configure();
  // HttpClient::get: the whole request, every hop and redirect of it.
  HttpResult get(const std::string& url,
                 const std::vector<std::string>& headers);
  // Looks up the names the hop to `target` needs, through `proxy` when set
  // (`endpoint` its parts), by `deadline`; returns the reason, with the
  // proxy's credentials masked, when one cannot be found in time.
  std::optional<std::string> resolveNames(
      const RequestURL& target, const std::optional<std::string>& proxy,
      const std::optional<ProxyEndpoint>& endpoint, Clock::time_point deadline);
  // Runs one hop, once more on a new connection when a kept one died with
  // its request (`resent` then), within the request's `deadline`; the first
  // connect is bounded as perform's. `tunnel`: the hop opens a CONNECT
  // tunnel first.
  CURLcode sendHop(bool tunnel, Clock::time_point deadline,
                   Clock::time_point connectBegan,
                   Clock::time_point connectDeadline);
  // Why a hop that ended with `rc` failed, in words: a bound of the client's
  // own that it broke, or failureText with what the proxy answered to
  // CONNECT (`connectCode`). The proxy's credentials are not masked yet.
  std::string whyHopFailed(CURLcode rc, long connectCode);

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

  // State of the hop in progress; resetHop readies it for a try, through a
  // CONNECT tunnel (`tunnel`) or not.
  void resetHop(bool tunnel);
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
  // What libcurl saw end a failed hop, in words: the connects it tried, the
  // re-send that was stopped, or its own error.
  std::string failureText(CURLcode rc);
};

}  // namespace ddns::platform
