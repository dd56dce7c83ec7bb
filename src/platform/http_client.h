// The HTTP client that every request of the program goes through: GET with
// the caller's headers, redirects followed, proxies from the environment,
// gzip unpacked, certificates verified. One client lives for the whole
// process so that its connections are reused from one pass to the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ddns::platform {

// Reads one environment variable; nothing when it is unset.
using EnvironmentLookup =
    std::function<std::optional<std::string>(const char* name)>;

// How long a kept connection serves at most; see
// HttpClientOptions::connectionLifetime.
inline constexpr std::chrono::seconds keptConnectionLifetime{
    std::chrono::minutes(10)};

struct HttpClientOptions {
  // A whole request, every redirect included, ends after this long.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  std::chrono::seconds idleConnectionLimit{90};
  // A kept connection is not reused once it is this old, however busy: a
  // server that the API's name has left (and that may still answer, with
  // errors) is let go within this time, while passes a minute apart still
  // reuse one connection for ten of them. WinHTTP, which keeps its pool to
  // itself, closes a connection after the first reply it carries once it is
  // this old.
  std::chrono::seconds connectionLifetime{keptConnectionLifetime};
  // The largest body, after unpacking, that a request may return.
  std::size_t maxBodyBytes = std::size_t{1} << 20;
  // Where the proxy variables, SSL_CERT_FILE and SSL_CERT_DIR are read.
  EnvironmentLookup environment;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpError {
  enum class Stage {
    kRequest,  // no reply arrived: URL, name, connection, TLS, proxy, redirects
    kBody,     // the reply's headers arrived and reading its body failed
  };
  Stage stage = Stage::kRequest;
  // In the form: Get "URL": cause, with the URL as the caller gave it.
  std::string text;
};

struct HttpResult {
  HttpReply reply;
  std::optional<HttpError> error;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs `url` with `headers` ("Name: value" each) on this and every
  // redirected request. On success returns the final reply's status and
  // body, whatever the status; on failure returns an error and no reply.
  HttpResult get(const std::string& url,
                 const std::vector<std::string>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Call once at start, before the first client is made.
void initializeHttp();

}  // namespace ddns::platform
