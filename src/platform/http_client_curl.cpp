// The HTTP client over libcurl. One easy handle serves every request so that
// its connection cache, DNS cache and TLS sessions carry over.

#include <curl/curl.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/http_client.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Replaces the user name and password of a proxy URL wherever they occur.
std::string hideProxyCredentials(std::string text, const std::string& proxy) {
  std::size_t schemeEnd = proxy.find("://");
  std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  std::size_t at = proxy.find('@', start);
  if (at == std::string::npos || at == start) return text;
  std::string secret = proxy.substr(start, at - start);
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "***");
    pos += 3;
  }
  return text;
}

// True when `dir` holds certificates under subject-hash names ("5ad8a5d6.0",
// the layout of `openssl rehash`), which OpenSSL can look up one at a time.
bool isHashedCertificateDirectory(const char* dir) {
  DIR* stream = ::opendir(dir);
  if (stream == nullptr) return false;
  bool hashed = false;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    std::size_t dot = name.find('.');
    auto hex = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0 ||
             (c >= 'a' && c <= 'f');
    };
    auto digit = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    if (dot == 8 && name.size() > 9 &&
        std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), digit)) {
      hashed = true;
      break;
    }
  }
  ::closedir(stream);
  return hashed;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {
    handle = curl_easy_init();
    multi = curl_multi_init();
  }
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::optional<std::string> environment(const char* name) const {
    if (!options.environment) return std::nullopt;
    auto value = options.environment(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  void configure();
  void configureTrust(const std::optional<std::string>& file,
                      const std::optional<std::string>& dir);
  HttpResult get(const std::string& url,
                 const std::vector<std::string>& headers);

  static std::size_t onBody(char* data, std::size_t size, std::size_t count,
                            void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                              void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype,
                                    curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);
  bool tlsHandshakeOverdue();
  // Runs the configured transfer to its end.
  CURLcode perform();

  HttpClientOptions options;
  CURL* handle = nullptr;
  // The multi handle owns the connection cache that carries over.
  CURLM* multi = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // State of the hop in progress.
  std::string body;
  bool bodyTooLarge = false;
  bool headersComplete = false;
  bool tlsHandshakeTimedOut = false;
  bool https = false;
  std::vector<int> newSockets;  // sockets this hop opened, while they are open
  std::optional<Clock::time_point> tcpConnected;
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
  if (bytes == 2 && data[0] == '\r' && data[1] == '\n') {
    long status = 0;
    curl_easy_getinfo(impl->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) impl->headersComplete = true;
  }
  return bytes;
}

curl_socket_t HttpClient::Impl::onOpenSocket(void* self, curlsocktype,
                                             curl_sockaddr* address) {
  auto* impl = static_cast<Impl*>(self);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                    address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  impl->newSockets.push_back(fd);
  return fd;
}

int HttpClient::Impl::onCloseSocket(void* self, curl_socket_t fd) {
  auto* impl = static_cast<Impl*>(self);
  std::erase(impl->newSockets, fd);
  return ::close(fd);
}

// libcurl's connect timeout covers TCP and TLS together, and it reports no
// connect time until TLS is done too, so the separate bound on the handshake
// is kept here: from the moment a new socket is seen connected (happy
// eyeballs may have opened more than one).
bool HttpClient::Impl::tlsHandshakeOverdue() {
  if (!https || newSockets.empty()) return false;
  curl_off_t secured = 0;
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
  if (secured != 0) return false;
  if (!tcpConnected) {
    for (int fd : newSockets) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        tcpConnected = Clock::now();
      }
    }
    if (!tcpConnected) return false;
  }
  return Clock::now() - *tcpConnected > options.tlsHandshakeTimeout;
}

CURLcode HttpClient::Impl::perform() {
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
  curl_multi_remove_handle(multi, handle);
  return result;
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
  // Redirects are followed here, hop by hop, so that each hop gets its own
  // proxy decision and its scheme is checked.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "ddns-keeper/" DDNS_VERSION);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // SSL_CERT_FILE and SSL_CERT_DIR name another trust store, the Unix way;
  // libcurl itself reads only its compiled-in paths.
  auto file = environment("SSL_CERT_FILE");
  auto dir = environment("SSL_CERT_DIR");
  configureTrust(file, dir);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(options.idleConnectionLimit.count()));
  // The program talks to two hosts, one connection each; a little room for
  // redirects to a third.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 4L);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  curl_easy_setopt(handle, CURLOPT_NETRC,
                   static_cast<long>(CURL_NETRC_IGNORED));
}

// Where the trust anchors come from. A directory in the layout of `openssl
// rehash` is searched on demand: a handshake reads the one issuer it needs
// instead of the whole bundle of some 150 roots, whose parsing was most of
// the first pass and whose parsed store held some 850 KiB for good. libcurl
// keeps no store between connections then, and needs none: a new connection
// to a server seen before resumes its TLS session and checks no certificate.
void HttpClient::Impl::configureTrust(const std::optional<std::string>& file,
                                      const std::optional<std::string>& dir) {
  const char* caFile = file ? file->c_str() : nullptr;
  const char* caDir = dir ? dir->c_str() : nullptr;
  if (!file && !dir) {
    // The system's: libcurl's built-in directory where it is hashed, else its
    // built-in bundle, never both, so the bundle is not parsed as well.
    char* systemDir = nullptr;
    char* systemBundle = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &systemDir);
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &systemBundle);
    if (systemDir != nullptr && isHashedCertificateDirectory(systemDir)) {
      caDir = systemDir;
    } else if (systemBundle != nullptr) {
      caFile = systemBundle;
    } else {
      return;  // nothing built in: libcurl's own defaults
    }
  }
  curl_easy_setopt(handle, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, caFile);
  curl_easy_setopt(handle, CURLOPT_CAPATH, caDir);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, caDir);
  // A bundle (SSL_CERT_FILE, or the system's where it has no hashed
  // directory) is parsed once and kept for a day, so a new connection does
  // not pay for it again and a months-long run still sees the system's
  // updates.
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + "request timed out");
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(left.count()));

    body.clear();
    bodyTooLarge = false;
    headersComplete = false;
    tlsHandshakeTimedOut = false;
    https = target.scheme == "https";
    errorBuffer[0] = '\0';
    newSockets.clear();
    tcpConnected.reset();
    CURLcode rc = perform();

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      std::string cause;
      if (bodyTooLarge) {
        cause = "body larger than " + std::to_string(options.maxBodyBytes) +
                " bytes";
      } else if (tlsHandshakeTimedOut) {
        cause = "TLS handshake timeout";
      } else {
        cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
      }
      if (proxy) cause = hideProxyCredentials(cause, *proxy);
      auto stage = headersComplete && !isFollowedRedirect(status)
                       ? HttpError::Stage::kBody
                       : HttpError::Stage::kRequest;
      body.clear();
      body.shrink_to_fit();
      return failure(stage, requestErrorPrefix(url) + cause);
    }

    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (isFollowedRedirect(status) && location != nullptr) {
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

void initializeHttp() { curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace ddns::platform
