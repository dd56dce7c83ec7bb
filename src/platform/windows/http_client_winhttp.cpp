// The HTTP client over WinHTTP. One session per proxy in use (and one for
// direct requests) lives as long as the client, so that WinHTTP's
// connection pool carries over from one pass to the next.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on
#include <wincrypt.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/proxy.h"
#include "platform/url.h"
#include "platform/windows/gzip_body.h"
#include "platform/windows/windows_text.h"
#include "platform/windows/winhttp_errors.h"
#include "platform/windows/winhttp_kept_connections.h"
#include "platform/windows/winhttp_steps.h"

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A redirect's Location, which may be relative (RFC 3986, section 5.2), as
// an absolute URL.
std::string resolveReference(const RequestURL& base,
                             const std::string& reference) {
  if (isAbsoluteReference(reference)) return reference;
  std::string origin =
      base.scheme + "://" + base.host + ":" + std::to_string(base.port);
  if (reference.rfind("//", 0) == 0) return base.scheme + ":" + reference;
  if (!reference.empty() && reference.front() == '/') return origin + reference;
  std::string path = base.pathAndQuery.substr(0, base.pathAndQuery.find('?'));
  if (reference.empty() || reference.front() == '?')
    return origin + path + reference;
  return origin + path.substr(0, path.rfind('/') + 1) + reference;
}

struct Handle {
  HINTERNET value = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != nullptr) WinHttpCloseHandle(value);
  }
};

// "http://user:password@host:port" as WinHTTP takes it: the host and port
// alone, the port always written, since WinHTTP takes 80 for a proxy named
// without one whatever its scheme; the credentials go apart
// (credentialsOf). Nothing for a proxy that cannot be reached.
std::optional<std::string> proxyHostAndPort(std::string_view proxy,
                                            std::string& error) {
  auto endpoint = proxyEndpoint(proxy);
  if (!endpoint) {
    error = "invalid proxy URL: no host or a bad port";
    return std::nullopt;
  }
  // WinHTTP speaks to a proxy in HTTP only (WINHTTP_ACCESS_TYPE_NAMED_PROXY,
  // learn.microsoft.com/windows/win32/api/winhttp/nf-winhttp-winhttpopen):
  // a SOCKS server would get a request it cannot read.
  if (isSocksScheme(endpoint->scheme)) {
    error = "unsupported proxy scheme \"" + endpoint->scheme +
            "\": WinHTTP reaches proxies over HTTP only";
    return std::nullopt;
  }
  return endpoint->host + ":" + std::to_string(endpoint->port);
}

// "Authorization: Basic ..." for the user-info of a request URL, as libcurl
// sends it: user and password percent-decoded, joined by ":", in base64.
std::string basicAuthorization(const Credentials& credentials) {
  std::string plain = credentials.user + ":" + credentials.password;
  DWORD size = 0;
  auto* bytes = reinterpret_cast<const BYTE*>(plain.data());
  auto length = static_cast<DWORD>(plain.size());
  DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  CryptBinaryToStringA(bytes, length, flags, nullptr, &size);
  std::string encoded(size, '\0');
  CryptBinaryToStringA(bytes, length, flags, encoded.data(), &size);
  encoded.resize(size);
  return "Authorization: Basic " + encoded;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {}
  ~Impl() {
    for (auto& [proxy, session] : sessions) WinHttpCloseHandle(session);
  }

  HINTERNET session(const std::optional<std::string>& proxy,
                    std::string& error);
  // `diedWhileKept` is set when the request was lost on a kept connection
  // before any reply.
  HttpResult requestOnce(const RequestURL& target, const std::string& url,
                         const std::vector<std::string>& headers,
                         Clock::time_point deadline, std::wstring& location,
                         bool& diedWhileKept);
  void dropSessionsIfAnAddressLeft();
  HttpResult get(const std::string& url,
                 const std::vector<std::string>& headers);

  HttpClientOptions options;
  std::map<std::string, HINTERNET> sessions;  // by proxy; "" for none
  LocalAddresses addresses;                   // as the last request saw them
  ConnectionAges ages;
  // Servers (proxy, scheme, host and port) whose connection could not be
  // retired after its reply: the next request to each goes out with
  // keep-alive off, so that its connection is closed after it.
  std::set<std::string> retireNext;
};

HINTERNET HttpClient::Impl::session(const std::optional<std::string>& proxy,
                                    std::string& error) {
  std::string key = proxy.value_or("");
  if (auto found = sessions.find(key); found != sessions.end()) {
    return found->second;
  }
  std::wstring agent = widen("ddns-keeper/" DDNS_VERSION);
  HINTERNET handle = nullptr;
  if (proxy) {
    // A proxy set per request is ignored by some WinHTTP implementations; a
    // session opened for the proxy is honoured everywhere.
    auto hostAndPort = proxyHostAndPort(*proxy, error);
    if (!hostAndPort) return nullptr;
    std::wstring name = widen(*hostAndPort);
    handle = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                         name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    handle = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (handle == nullptr) return nullptr;
  DWORD perServer = 2;
  WinHttpSetOption(handle, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &perServer,
                   sizeof perServer);
  // TLS 1.2 and 1.3, never 1.0 or 1.1. WinHTTP before Windows 11 and Server
  // 2022 refuses the 1.3 flag ("WINHTTP_OPTION_SECURE_PROTOCOLS", Option
  // Flags, learn.microsoft.com/windows/win32/winhttp/option-flags): then 1.2
  // alone.
  DWORD protocols =
      WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof protocols);
  }
  // Not every WinHTTP knows HTTP/2; those that refuse carry on with 1.1.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2,
                   sizeof http2);
  // What one hop may send outside its body. WinHTTP counts the headers
  // against the first option and a chunked body's chunk lines and trailers
  // against ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW's limit; the
  // drain bound caps what it reads of a reply that is closed unread (a
  // redirect's body) to keep the connection.
  DWORD headerBound = static_cast<DWORD>(maxHeaderBytesPerHop);
  WinHttpSetOption(handle, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE,
                   &headerBound, sizeof headerBound);
  WinHttpSetOption(handle, WINHTTP_OPTION_MAX_RESPONSE_DRAIN_SIZE, &headerBound,
                   sizeof headerBound);
  keepSessionConnectionsAlive(handle);
  sessions.emplace(key, handle);
  return handle;
}

// WinHTTP shows no socket, and says nothing of a pooled connection whose
// local address went away; its pool is the session's, so when an address of
// the machine has left, every session is closed and the next request opens
// a new connection from an address the machine has.
void HttpClient::Impl::dropSessionsIfAnAddressLeft() {
  if (!addresses.anAddressLeft()) return;
  for (auto& [proxy, session] : sessions) WinHttpCloseHandle(session);
  sessions.clear();
  ages.clear();
  retireNext.clear();
}

// One request without following redirects: the reply, or an error's cause
// and stage. `location` receives a redirect's target, if any.
HttpResult HttpClient::Impl::requestOnce(
    const RequestURL& target, const std::string& url,
    const std::vector<std::string>& headers, Clock::time_point deadline,
    std::wstring& location, bool& diedWhileKept) {
  auto failure = [](HttpError::Stage stage, const std::string& cause) {
    return HttpResult{{}, HttpError{stage, cause}};
  };
  auto proxy =
      selectProxy(target.scheme, target.host, target.port, options.environment);
  std::string proxyError;
  HINTERNET sessionHandle = session(proxy, proxyError);
  if (sessionHandle == nullptr) {
    return failure(HttpError::Stage::kRequest,
                   proxyError.empty() ? describe(GetLastError()) : proxyError);
  }
  // An IPv6 address keeps its brackets: WinHTTP takes "[v6]" and sends it so
  // in the Host header (WinHttpConnect, learn.microsoft.com/windows/win32/
  // api/winhttp/nf-winhttp-winhttpconnect).
  Handle connection(WinHttpConnect(sessionHandle, widen(target.host).c_str(),
                                   static_cast<INTERNET_PORT>(target.port), 0));
  if (connection.value == nullptr) {
    return failure(HttpError::Stage::kRequest, describe(GetLastError()));
  }
  const bool https = target.scheme == "https";
  Handle request(WinHttpOpenRequest(
      connection.value, L"GET", widen(target.pathAndQuery).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      https ? WINHTTP_FLAG_SECURE : 0));
  if (request.value == nullptr) {
    return failure(HttpError::Stage::kRequest, describe(GetLastError()));
  }
  // Redirects are followed by the caller, hop by hop, as on every platform.
  // No cookie is kept or sent: each request stands alone, as with libcurl.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request.value, WINHTTP_OPTION_DISABLE_FEATURE, &disable,
                   sizeof disable);
  // Never answer a server's or a proxy's challenge with the Windows logon of
  // the process (under the task, the machine account): the default policy
  // does so for intranet hosts (WINHTTP_OPTION_AUTOLOGON_POLICY, Option
  // Flags).
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request.value, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon,
                   sizeof autologon);
  // The session's HTTP/2 setting is not always inherited by its requests.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(request.value, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2,
                   sizeof http2);
  if (https) {
    // A server that offers client authentication gets none, as from libcurl;
    // without this WinHTTP fails with ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED
    // (WINHTTP_OPTION_CLIENT_CERT_CONTEXT, Option Flags).
    WinHttpSetOption(request.value, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                     WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
  }
  const std::string server = proxy.value_or("") + " " + target.scheme + "://" +
                             target.host + ":" + std::to_string(target.port);
  if (retireNext.erase(server) != 0) closeAfterReply(request.value);
  std::optional<Credentials> proxyCredentials;
  if (proxy) proxyCredentials = credentialsOf(*proxy);
  auto setProxyCredentials = [&] {
    if (!proxyCredentials) return;
    std::wstring user = widen(proxyCredentials->user);
    std::wstring password = widen(proxyCredentials->password);
    WinHttpSetCredentials(request.value, WINHTTP_AUTH_TARGET_PROXY,
                          WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                          password.c_str(), nullptr);
  };
  setProxyCredentials();

  PhaseTracker tracker;
  tracker.https = https;
  auto context = reinterpret_cast<DWORD_PTR>(&tracker);
  WinHttpSetOption(request.value, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                   sizeof context);
  // Not the handle notifications: the tracker is gone when the handle
  // closes.
  WinHttpSetStatusCallback(request.value, &onStatus,
                           WINHTTP_CALLBACK_FLAG_RESOLVE_NAME |
                               WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                               WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                               WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE,
                           0);

  // Unpacked here rather than by WinHTTP, which not every version can do.
  std::string headerText = "Accept-Encoding: gzip";
  if (auto credentials = credentialsOf(url)) {
    headerText += "\r\n" + basicAuthorization(*credentials);
  }
  for (const auto& header : headers) headerText += "\r\n" + header;
  std::wstring wideHeaders = widen(headerText);

  auto timedOut = [&](DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT ||
           Clock::now() >= deadline;
  };
  DWORD status = 0;
  // A proxy that asks for credentials gets them once more, as WinHTTP's
  // authentication loop has it ("Authentication in WinHTTP",
  // learn.microsoft.com/windows/win32/winhttp/authentication-in-winhttp).
  for (int attempt = 1;; ++attempt) {
    auto steps =
        stepTimeouts(std::chrono::milliseconds(millisecondsLeft(deadline)),
                     options.connectTimeout, options.tlsHandshakeTimeout, https,
                     proxy.has_value());
    DWORD retries = kConnectAttempts;
    WinHttpSetOption(request.value, WINHTTP_OPTION_CONNECT_RETRIES, &retries,
                     sizeof retries);
    WinHttpSetTimeouts(request.value, static_cast<int>(steps.resolve.count()),
                       static_cast<int>(steps.connect.count()),
                       static_cast<int>(steps.send.count()),
                       static_cast<int>(steps.receive.count()));
    // Some WinHTTP versions wait for the handshake under the response
    // timeout in force when the request is sent.
    auto receiveBound = static_cast<DWORD>(steps.receive.count());
    WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                     &receiveBound, sizeof receiveBound);
    tracker.phase = Phase::kResolving;
    tracker.replyBytes = 0;
    tracker.responseNotified = false;
    auto sent = Clock::now();
    if (!WinHttpSendRequest(request.value, wideHeaders.c_str(),
                            static_cast<DWORD>(wideHeaders.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      DWORD code = GetLastError();
      diedWhileKept = lostOnKeptConnection(code, tracker);
      // Some WinHTTP versions report a handshake that ran out of time as a
      // channel error; the time it took tells.
      bool handshakeRanOut = https &&
                             code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR &&
                             Clock::now() - sent >= steps.receive;
      if (!timedOut(code) && !handshakeRanOut) {
        return failure(HttpError::Stage::kRequest, describe(code));
      }
      // Some WinHTTP versions say "connected" only after the handshake. A
      // connection attempt cannot time out before its own bound, so an
      // earlier timeout is the handshake's (or, through a proxy, the
      // tunnel's).
      Phase phase = tracker.phase;
      if (https && phase == Phase::kConnecting &&
          Clock::now() - tracker.connecting < steps.connect) {
        phase = Phase::kHandshake;
      }
      return failure(HttpError::Stage::kRequest,
                     timeoutText(phase, proxy.has_value()));
    }
    tracker.phase = Phase::kAwaitingHeaders;
    DWORD wait = millisecondsLeft(deadline);
    WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait,
                     sizeof wait);
    // Bounds the wait for all the headers, not each read of them
    // (WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, Option Flags).
    WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                     &wait, sizeof wait);
    if (!WinHttpReceiveResponse(request.value, nullptr)) {
      DWORD code = GetLastError();
      diedWhileKept = lostOnKeptConnection(code, tracker);
      if (timedOut(code)) {
        return failure(HttpError::Stage::kRequest,
                       timeoutText(tracker.phase, proxy.has_value()));
      }
      return failure(HttpError::Stage::kRequest, describe(code));
    }
    DWORD size = sizeof status;
    WinHttpQueryHeaders(
        request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status != HTTP_STATUS_PROXY_AUTH_REQ || !proxy) break;
    // The page is the proxy's, not the server's: never the caller's reply.
    if (attempt == 2 || !proxyCredentials) {
      return failure(HttpError::Stage::kRequest,
                     "proxy authentication required (407 from the proxy)");
    }
    setProxyCredentials();
  }

  auto header = [&request](DWORD which) -> std::optional<std::wstring> {
    DWORD bytes = 0;
    WinHttpQueryHeaders(request.value, which, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
      return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request.value, which, WINHTTP_HEADER_NAME_BY_INDEX,
                             value.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    value.resize(bytes / sizeof(wchar_t));
    return value;
  };
  // Not every WinHTTP honours WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE.
  DWORD headerBytes = 0;
  WinHttpQueryHeaders(request.value, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                      WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &headerBytes, WINHTTP_NO_HEADER_INDEX);
  if (headerBytes / sizeof(wchar_t) > maxHeaderBytesPerHop) {
    return failure(HttpError::Stage::kRequest,
                   errorName(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW));
  }
  if (isFollowedRedirect(static_cast<long>(status))) {
    if (auto next = header(WINHTTP_QUERY_LOCATION)) location = *next;
  }
  // A server that the API's name has left may stay up and answer every
  // request with an error; one that still answers 2xx is left once its
  // connection is old enough. Either way the connection is closed after this
  // reply (which is still the caller's), and the next request connects
  // afresh. A redirect being followed keeps it: the next hop most often goes
  // to the same server, and the reply that ends the chain decides.
  bool errorReply = location.empty() && (status < 200 || status > 299);
  auto age = ages.ageOf(request.value);
  if (errorReply || (age && *age >= options.connectionLifetime)) {
    ages.forget(request.value);
    if (!closeAfterReply(request.value)) retireNext.insert(server);
  }
  auto encoding = header(WINHTTP_QUERY_CONTENT_ENCODING);
  bool gzip = encoding && _wcsicmp(encoding->c_str(), L"gzip") == 0;
  // WinHTTP keeps the blank line that ends the header section in the raw
  // headers: "The last entry is followed by two delimiters (13, 10, 13, 10)"
  // (https://learn.microsoft.com/windows/win32/winhttp/iwinhttprequest-getallresponseheaders,
  // the same headers through WinHTTP's COM object). wine's WinHTTP takes a
  // connection that closed before it for the end of the headers, and reads a
  // body from what follows, which is nothing: such a reply never arrived.
  auto rawHeaders = header(WINHTTP_QUERY_RAW_HEADERS_CRLF);
  const bool headersEnded = !rawHeaders || rawHeaders->ends_with(L"\r\n\r\n");

  std::string raw;
  // A failure of the body, or its end, when the headers never ended.
  auto headersCutShort =
      [&](bool timedOutReading) -> std::optional<HttpResult> {
    if (headersEnded || !raw.empty()) return std::nullopt;
    return failure(HttpError::Stage::kRequest,
                   timedOutReading
                       ? timeoutText(Phase::kAwaitingHeaders, proxy.has_value())
                       : std::string(headersCutShortText));
  };
  for (;;) {
    if (Clock::now() >= deadline) {
      if (auto cut = headersCutShort(true)) return *cut;
      return failure(HttpError::Stage::kBody,
                     timeoutText(Phase::kReadingBody, false));
    }
    DWORD wait = millisecondsLeft(deadline);
    WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait,
                     sizeof wait);
    char chunk[16384];
    DWORD read = 0;
    if (!WinHttpReadData(request.value, chunk, sizeof chunk, &read)) {
      DWORD code = GetLastError();
      if (auto cut = headersCutShort(timedOut(code))) return *cut;
      if (timedOut(code)) {
        return failure(HttpError::Stage::kBody,
                       timeoutText(Phase::kReadingBody, false));
      }
      return failure(HttpError::Stage::kBody, describe(code));
    }
    if (read == 0) {
      if (auto cut = headersCutShort(false)) return *cut;
      break;
    }
    raw.append(chunk, read);
    if (raw.size() > options.maxBodyBytes) {
      return failure(HttpError::Stage::kBody,
                     "body larger than " +
                         std::to_string(options.maxBodyBytes) + " bytes");
    }
  }
  // WinHTTP reports a body cut short as a normal end. Content-Length tells
  // when that happened; a chunked body cut short cannot be told this way.
  if (auto length = header(WINHTTP_QUERY_CONTENT_LENGTH)) {
    if (std::to_wstring(raw.size()) != *length) {
      return failure(HttpError::Stage::kBody, "body cut short");
    }
  }
  if (!gzip)
    return HttpResult{{static_cast<long>(status), std::move(raw)},
                      std::nullopt};
  std::string body;
  if (auto error = gunzip(raw, options.maxBodyBytes, body)) {
    return failure(HttpError::Stage::kBody, *error);
  }
  return HttpResult{{static_cast<long>(status), std::move(body)}, std::nullopt};
}

HttpResult HttpClient::Impl::get(const std::string& url,
                                 const std::vector<std::string>& headers) {
  const auto deadline = Clock::now() + options.requestTimeout;
  dropSessionsIfAnAddressLeft();
  std::string current = url;
  for (int request = 1;; ++request) {
    RequestURL target;
    if (auto error = parseRequestURL(current, target)) {
      return HttpResult{{},
                        HttpError{HttpError::Stage::kRequest,
                                  requestErrorPrefix(url) + *error}};
    }
    std::wstring location;
    bool diedWhileKept = false;
    HttpResult result = requestOnce(target, current, headers, deadline,
                                    location, diedWhileKept);
    if (result.error && diedWhileKept && Clock::now() < deadline) {
      // A kept connection that died while it idled lost the request before
      // any byte of reply: it goes out once more. The failed connection is
      // closed, so WinHTTP opens a new one unless it keeps a second one to the
      // host.
      location.clear();
      result = requestOnce(target, current, headers, deadline, location,
                           diedWhileKept);
    }
    if (result.error) {
      // A redirect's own body is no reply of the caller's.
      if (!location.empty()) result.error->stage = HttpError::Stage::kRequest;
      result.error->text = requestErrorPrefix(url) + result.error->text;
      return result;
    }
    if (location.empty()) return result;
    if (request == maxRequestsPerChain) {
      return HttpResult{
          {},
          HttpError{HttpError::Stage::kRequest,
                    requestErrorPrefix(url) + "stopped after " +
                        std::to_string(maxRequestsPerChain) + " redirects"}};
    }
    current = resolveReference(target, narrow(location));
  }
}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::get(const std::string& url,
                           const std::vector<std::string>& headers) {
  return impl_->get(url, headers);
}

void initializeHttp() {}

}  // namespace ddns::platform
