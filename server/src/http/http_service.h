// The HTTP(S) side of the server, on libmicrohttpd: serves the listening
// sockets it is given under the connection limits and the whole-request
// deadline, and hands each request to a handler, which answers at once or
// later from another thread while the connection waits suspended, so that no
// request holds up the polling.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "rules/replies.h"

namespace ddns::server {

// At most this many connections from one address; the next is closed at once.
inline constexpr unsigned kConnectionsPerAddress = 16;
// At most this many connections in all, over every socket.
inline constexpr unsigned kConnectionsInAll = 1024;
// A connection delivers a whole request within this of opening or of its
// last reply, however slowly its bytes come, or it is closed.
inline constexpr std::chrono::seconds kRequestWithin{15};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, nothing decoded
  std::string peer;    // the peer's address: a dotted quad or RFC 5952 text
  std::optional<std::string> authorization;
  std::vector<std::string> forwardedFor;  // each X-Forwarded-For, in order
  bool hasBody = false;  // a Content-Length above 0 or a Transfer-Encoding
};

// Takes the reply to one request; call it once, from any thread.
using ReplySink = std::function<void(Reply)>;
// Called on a polling thread for each request: it must not block.
using RequestHandler = std::function<void(const HttpRequest&, ReplySink)>;

struct TlsCredentials {
  std::string certificate;  // PEM, the chain
  std::string key;          // PEM
};

struct HttpServiceOptions {
  std::vector<int> sockets;  // bound and listening; the caller closes them
  std::optional<TlsCredentials> tls;
  unsigned threads = 1;  // polling threads for each socket
};

class HttpService {
 public:
  // Starts serving. On failure (e.g. a certificate GnuTLS does not take) the
  // error says why and nothing serves.
  static Result<std::unique_ptr<HttpService>> start(HttpServiceOptions options,
                                                    RequestHandler handler);
  // Closes every connection at once; replies still owed are dropped.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Serves new connections by `options` from now on; those already open end
  // under the old ones. On failure the old ones stay and keep accepting.
  Result<bool> replace(HttpServiceOptions options);

  // Accepts no more connections; those open are served on.
  void stopAccepting();

  // Waits until no request is under way (waiting for its reply or sending
  // it), or until `deadline`; true when none is. For a second it also waits
  // for connections already open to begin their first request.
  bool waitForRequests(std::chrono::steady_clock::time_point deadline);

  // Connects from loopback (or from its own address) to each listening
  // socket served now and waits, until `deadline`, for the polling threads
  // to accept every one; the probes are closed at once, counted nowhere.
  // False when one is not accepted in time or nothing is served.
  bool acceptsConnections(std::chrono::steady_clock::time_point deadline);

  // Connections open now, over every socket.
  std::size_t connections() const;

  struct Core;

 private:
  explicit HttpService(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace ddns::server
