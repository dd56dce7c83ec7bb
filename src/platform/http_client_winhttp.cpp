// The HTTP client over WinHTTP. One session per proxy in use (and one for
// direct requests) lives as long as the client, so that WinHTTP's
// connection pool carries over from one pass to the next.

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on
#include <zlib.h>

#include <algorithm>
#include <map>

#include "platform/http_client.h"
#include "platform/proxy.h"
#include "platform/url.h"
#include "platform/windows_text.h"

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

std::string errorName(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "stopped after 10 redirects";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "certificate not trusted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS error";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol scheme";
    default:
      break;
  }
  return {};
}

// Text for a WinHTTP or system error code: the system's own words where it
// has them, then the code.
std::string describe(DWORD code) {
  std::string name = errorName(code);
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
          FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (name.empty()) name = text;
  if (name.empty()) name = "error";
  return name + " (" + std::to_string(code) + ")";
}

struct ProxyParts {
  std::string hostAndPort;
  std::string user;
  std::string password;
};

// "http://user:password@host:port" as WinHTTP takes it: the host and port
// alone, the credentials apart.
ProxyParts splitProxy(const std::string& proxy) {
  ProxyParts parts;
  std::string_view rest = proxy;
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    std::size_t colon = credentials.find(':');
    parts.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      parts.password = std::string(credentials.substr(colon + 1));
    }
    rest.remove_prefix(at + 1);
  }
  parts.hostAndPort = std::string(rest);
  return parts;
}

DWORD millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() <= 0 ? 1 : static_cast<DWORD>(left.count());
}

// Inflates a gzip body, stopping past `limit` bytes of output.
std::optional<std::string> gunzip(const std::string& packed, std::size_t limit,
                                  std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return "cannot unpack gzip";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  char chunk[16384];
  int rc = Z_OK;
  std::optional<std::string> error;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      error = "broken gzip body";
      break;
    }
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (out.size() > limit) {
      error = "body larger than " + std::to_string(limit) + " bytes";
      break;
    }
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      error = "gzip body cut short";
      break;
    }
  }
  inflateEnd(&stream);
  return error;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {}
  ~Impl() {
    for (auto& [proxy, session] : sessions) WinHttpCloseHandle(session);
  }

  HINTERNET session(const std::optional<std::string>& proxy);
  HttpResult requestOnce(const RequestURL& target,
                         const std::vector<std::string>& headers,
                         Clock::time_point deadline, std::wstring& location);
  HttpResult get(const std::string& url,
                 const std::vector<std::string>& headers);

  HttpClientOptions options;
  std::map<std::string, HINTERNET> sessions;  // by proxy; "" for none
};

HINTERNET HttpClient::Impl::session(const std::optional<std::string>& proxy) {
  std::string key = proxy.value_or("");
  if (auto found = sessions.find(key); found != sessions.end()) {
    return found->second;
  }
  std::wstring agent = widen("ddns-keeper/" DDNS_VERSION);
  HINTERNET handle = nullptr;
  if (proxy) {
    // A proxy set per request is ignored by some WinHTTP implementations; a
    // session opened for the proxy is honoured everywhere.
    std::wstring name = widen(splitProxy(*proxy).hostAndPort);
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
  // Not every WinHTTP knows HTTP/2; those that refuse carry on with 1.1.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2,
                   sizeof http2);
  sessions.emplace(key, handle);
  return handle;
}

// One request without following redirects: the reply, or an error's cause
// and stage. `location` receives a redirect's target, if any.
HttpResult HttpClient::Impl::requestOnce(
    const RequestURL& target, const std::vector<std::string>& headers,
    Clock::time_point deadline, std::wstring& location) {
  auto failure = [](HttpError::Stage stage, const std::string& cause) {
    return HttpResult{{}, HttpError{stage, cause}};
  };
  auto proxy =
      selectProxy(target.scheme, target.host, target.port, options.environment);
  HINTERNET sessionHandle = session(proxy);
  if (sessionHandle == nullptr) {
    return failure(HttpError::Stage::kRequest, describe(GetLastError()));
  }
  std::string host = target.host;
  if (host.size() > 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  Handle connection(WinHttpConnect(sessionHandle, widen(host).c_str(),
                                   static_cast<INTERNET_PORT>(target.port), 0));
  if (connection.value == nullptr) {
    return failure(HttpError::Stage::kRequest, describe(GetLastError()));
  }
  Handle request(WinHttpOpenRequest(
      connection.value, L"GET", widen(target.pathAndQuery).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      target.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (request.value == nullptr) {
    return failure(HttpError::Stage::kRequest, describe(GetLastError()));
  }
  // Redirects are followed by the caller, hop by hop, as on every platform.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.value, WINHTTP_OPTION_DISABLE_FEATURE, &disable,
                   sizeof disable);
  if (proxy) {
    ProxyParts parts = splitProxy(*proxy);
    if (!parts.user.empty()) {
      std::wstring user = widen(parts.user);
      std::wstring password = widen(parts.password);
      WinHttpSetCredentials(request.value, WINHTTP_AUTH_TARGET_PROXY,
                            WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                            password.c_str(), nullptr);
    }
  }

  // WinHTTP has no bound on a whole request, and its connect timeout covers
  // TCP alone. The TLS handshake waits under the response timeout that is in
  // force when the request is sent, so that one starts as the handshake's
  // bound; every later wait gets what is left of the request's time.
  auto bounded = [deadline](std::chrono::milliseconds bound) {
    return static_cast<int>(std::min<DWORD>(static_cast<DWORD>(bound.count()),
                                            millisecondsLeft(deadline)));
  };
  int handshake = bounded(options.tlsHandshakeTimeout);
  WinHttpSetTimeouts(request.value, bounded(options.requestTimeout),
                     bounded(options.connectTimeout), handshake, handshake);
  DWORD handshakeBound = static_cast<DWORD>(handshake);
  WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                   &handshakeBound, sizeof handshakeBound);

  // Unpacked here rather than by WinHTTP, which not every version can do.
  std::string headerText = "Accept-Encoding: gzip";
  for (const auto& header : headers) headerText += "\r\n" + header;
  std::wstring wideHeaders = widen(headerText);
  auto sent = Clock::now();
  if (!WinHttpSendRequest(request.value, wideHeaders.c_str(),
                          static_cast<DWORD>(wideHeaders.size()),
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    DWORD code = GetLastError();
    // Some WinHTTP versions report a handshake that ran out of time as a
    // channel error; the time it took tells.
    if (target.scheme == "https" &&
        (code == ERROR_WINHTTP_TIMEOUT ||
         code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) &&
        Clock::now() - sent >= std::chrono::milliseconds(handshake)) {
      return failure(HttpError::Stage::kRequest, "TLS handshake timeout");
    }
    return failure(HttpError::Stage::kRequest, describe(code));
  }
  DWORD left = millisecondsLeft(deadline);
  WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left,
                   sizeof left);
  WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                   &left, sizeof left);
  if (!WinHttpReceiveResponse(request.value, nullptr)) {
    return failure(HttpError::Stage::kRequest, describe(GetLastError()));
  }

  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(
      request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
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
  if (isFollowedRedirect(static_cast<long>(status))) {
    if (auto next = header(WINHTTP_QUERY_LOCATION)) location = *next;
  }
  auto encoding = header(WINHTTP_QUERY_CONTENT_ENCODING);
  bool gzip = encoding && _wcsicmp(encoding->c_str(), L"gzip") == 0;

  std::string raw;
  for (;;) {
    if (Clock::now() >= deadline) {
      return failure(HttpError::Stage::kBody, "request timed out");
    }
    DWORD wait = millisecondsLeft(deadline);
    WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait,
                     sizeof wait);
    char chunk[16384];
    DWORD read = 0;
    if (!WinHttpReadData(request.value, chunk, sizeof chunk, &read)) {
      return failure(HttpError::Stage::kBody, describe(GetLastError()));
    }
    if (read == 0) break;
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
  std::string current = url;
  for (int request = 1;; ++request) {
    RequestURL target;
    if (auto error = parseRequestURL(current, target)) {
      return HttpResult{{},
                        HttpError{HttpError::Stage::kRequest,
                                  requestErrorPrefix(url) + *error}};
    }
    std::wstring location;
    HttpResult result = requestOnce(target, headers, deadline, location);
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
