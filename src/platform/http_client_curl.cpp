// The HTTP client over libcurl. One easy handle serves every request so that
// its connection cache, DNS cache and TLS sessions carry over.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/http_client.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One name lookup through the system's resolver (getaddrinfo: /etc/hosts,
// search domains, IPv6 and whatever else the system is set up to use). It
// runs on a thread of its own that nobody waits for past the request's
// bound: a silent name server holds getaddrinfo for timeout times attempts
// of resolv.conf, and libcurl's own threaded resolver joins that thread.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  std::vector<std::string> addresses;  // IPv6 in brackets, as libcurl takes

  static std::shared_ptr<Lookup> start(const std::string& host) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
      std::vector<std::string> addresses;
      for (addrinfo* entry = list; status == 0 && entry != nullptr;
           entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            entry->ai_family == AF_INET6
                ? static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)
                           ->sin6_addr)
                : &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr;
        if (::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) {
          continue;
        }
        std::string address;
        if (entry->ai_family == AF_INET6) address += '[';
        address += text;
        if (entry->ai_family == AF_INET6) address += ']';
        if (std::find(addresses.begin(), addresses.end(), address) ==
            addresses.end()) {
          addresses.push_back(std::move(address));
        }
      }
      if (list != nullptr) ::freeaddrinfo(list);
      std::lock_guard lock(lookup->mutex);
      lookup->status = status;
      lookup->addresses = std::move(addresses);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
    return lookup;
  }
};

// More than a hop can take in by right: the largest body, the headers and
// trailers, and room for TLS and HTTP/2 framing. A body packed with gzip
// arrives smaller than it unpacks.
std::size_t floodBytes(std::size_t maxBodyBytes) {
  return maxBodyBytes + maxHeaderBytesPerHop + 64 * 1024;
}

bool isIPLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// The host and port libcurl connects to for a proxy URL ("http://u:p@h:p"),
// with libcurl's default ports; nothing for a form it resolves itself.
std::optional<std::pair<std::string, int>> proxyEndpoint(
    const std::string& proxy) {
  RequestURL parsed;
  if (parseRequestURL(proxy, parsed)) return std::nullopt;
  bool portGiven =
      splitAuthority(proxy).hostAndPort.size() > parsed.host.size();
  int port = portGiven ? parsed.port : (parsed.scheme == "https" ? 443 : 1080);
  return std::make_pair(parsed.host, port);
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
  ~Impl();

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
  // Runs the configured transfer to its end, or until hopDeadline has passed.
  CURLcode perform();
  class HopWatch;
  std::unique_ptr<HopWatch> hopWatch;  // made with the first request
  Clock::time_point hopDeadline;
  // Looks `host` up for the hop about to start and hands the addresses to
  // libcurl; returns the reason when that fails or runs past `deadline`.
  std::optional<std::string> resolve(const std::string& host, int port,
                                     bool isProxy, Clock::time_point deadline);
  // Asks the system's resolver for `host`'s addresses, waiting no longer
  // than `deadline` or the connect bound; returns the failure's text.
  std::optional<std::string> lookUp(const std::string& host, bool isProxy,
                                    Clock::time_point deadline,
                                    std::vector<std::string>& addresses);

  HttpClientOptions options;
  CURL* handle = nullptr;
  // The multi handle owns the connection cache that carries over.
  CURLM* multi = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // A lookup that outlived its request, per host, so that a silent name
  // server holds one thread at most.
  std::map<std::string, std::shared_ptr<Lookup>> lookups;
  // Answers kept for a minute, as libcurl's own DNS cache keeps them, so that
  // requests in a row do not each start a lookup.
  struct Answer {
    Clock::time_point at;
    std::vector<std::string> addresses;
  };
  std::map<std::string, Answer> answers;
  curl_slist* resolveList = nullptr;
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
  bool tunnelPending = false;   // https through a proxy: CONNECT comes first
  std::vector<int> newSockets;  // sockets this hop opened, while they are open
  // Every socket libcurl holds open, with the bytes it had received when the
  // hop began; shared with the hop's watch, which may shut them down.
  std::mutex socketsMutex;
  std::map<int, std::uint64_t> openSockets;
  std::atomic<bool> flooded{false};
  std::atomic<bool> overran{false};
  std::optional<Clock::time_point> tcpConnected;
  std::optional<Clock::time_point> handshakeStarted;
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
  std::lock_guard lock(impl->socketsMutex);
  impl->newSockets.push_back(fd);
  impl->openSockets[fd] = 0;
  return fd;
}

int HttpClient::Impl::onCloseSocket(void* self, curl_socket_t fd) {
  auto* impl = static_cast<Impl*>(self);
  // Closed under the lock, so the watch never shuts down a number that has
  // been reused.
  std::lock_guard lock(impl->socketsMutex);
  std::erase(impl->newSockets, fd);
  impl->openSockets.erase(fd);
  return ::close(fd);
}

// libcurl's connect timeout covers TCP and TLS together, and it reports no
// connect time until TLS is done too, so the separate bound on the handshake
// is kept here: from the moment a new socket is seen connected (happy
// eyeballs may have opened more than one), or through a proxy from the
// moment the proxy's CONNECT reply opened the tunnel.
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

namespace {

std::uint64_t bytesReceived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace

// Watches the hop in progress from a second thread. libcurl's HTTP/2 receive
// loop keeps going while a peer keeps sending frames that carry no reply (a
// SETTINGS flood), and neither libcurl's timeout nor ours is looked at
// meanwhile; a socket shut down from here ends that loop at once, and the
// connection is closed, never reused. The thread lives as long as the
// client, so that a pass starts none, and it sleeps on a timer that a hop
// arms for its first look and disarms when it ends: a hop that ends sooner,
// as nearly all do, never wakes it.
class HttpClient::Impl::HopWatch {
 public:
  explicit HopWatch(Impl& impl) : impl_(impl) {}
  ~HopWatch() {
    quitting_ = true;
    arm(std::chrono::nanoseconds(1));
    thread_.join();
    if (timer_ >= 0) ::close(timer_);
  }
  HopWatch(const HopWatch&) = delete;
  HopWatch& operator=(const HopWatch&) = delete;

  void begin(Clock::time_point deadline) {
    {
      std::lock_guard lock(impl_.socketsMutex);
      for (auto& [fd, baseline] : impl_.openSockets) {
        baseline = bytesReceived(fd);
      }
    }
    impl_.flooded = false;
    impl_.overran = false;
    {
      std::lock_guard lock(mutex_);
      // Past the deadline libcurl ends the hop itself unless it is stuck in
      // that loop; the grace keeps the two from racing.
      last_ = deadline + std::chrono::milliseconds(500);
      watching_ = true;
    }
    arm(lookEvery);
  }

  // Returns once no check of the ended hop is running.
  void end() {
    std::lock_guard lock(mutex_);
    watching_ = false;
    arm(Clock::duration::zero());
  }

 private:
  static constexpr auto lookEvery = std::chrono::milliseconds(50);

  // Sets the timer to fire after `first` and every `lookEvery` after that;
  // zero disarms it.
  void arm(Clock::duration first) {
    if (timer_ < 0) return;
    auto timespecOf = [](Clock::duration d) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
      auto nanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
      return timespec{static_cast<time_t>(secs.count()),
                      static_cast<long>(nanos.count())};
    };
    itimerspec when{};
    if (first != Clock::duration::zero()) {
      when.it_value = timespecOf(first);
      when.it_interval = timespecOf(lookEvery);
    }
    ::timerfd_settime(timer_, 0, &when, nullptr);
  }

  void run() {
    for (;;) {
      std::uint64_t expirations = 0;
      ssize_t got = ::read(timer_, &expirations, sizeof expirations);
      if (quitting_) return;
      if (got < 0 && errno != EINTR && errno != EAGAIN) return;
      std::lock_guard lock(mutex_);
      if (watching_ && stopFloodedOrLateHop()) {
        watching_ = false;
        arm(Clock::duration::zero());
      }
    }
  }

  // Shuts the hop's sockets when it floods or runs late; true when it did.
  bool stopFloodedOrLateHop() {
    bool late = Clock::now() > last_;
    std::lock_guard socketsLock(impl_.socketsMutex);
    std::uint64_t received = 0;
    std::vector<int> active;  // sockets that brought bytes in this hop
    for (auto [fd, baseline] : impl_.openSockets) {
      std::uint64_t now = bytesReceived(fd);
      if (now > baseline) {
        received += now - baseline;
        active.push_back(fd);
      }
    }
    bool flood = received > floodBytes(impl_.options.maxBodyBytes);
    if (!flood && !late) return false;
    (flood ? impl_.flooded : impl_.overran) = true;
    for (auto [fd, baseline] : impl_.openSockets) {
      if (std::find(active.begin(), active.end(), fd) != active.end() ||
          std::find(impl_.newSockets.begin(), impl_.newSockets.end(), fd) !=
              impl_.newSockets.end()) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    return true;
  }

  Impl& impl_;
  std::mutex mutex_;
  bool watching_ = false;
  std::atomic<bool> quitting_{false};
  Clock::time_point last_;
  // Without a timer the thread ends at once and hops go unwatched, which
  // only a process out of file descriptors would see.
  int timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  // Last, so that everything it uses is set up before it starts.
  std::thread thread_{[this] { run(); }};
};

HttpClient::Impl::~Impl() {
  hopWatch.reset();
  if (handle != nullptr) curl_easy_cleanup(handle);
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_slist_free_all(resolveList);
}

CURLcode HttpClient::Impl::perform() {
  if (!hopWatch) hopWatch = std::make_unique<HopWatch>(*this);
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
  curl_multi_remove_handle(multi, handle);
  return result;
}

std::optional<std::string> HttpClient::Impl::resolve(
    const std::string& host, int port, bool isProxy,
    Clock::time_point deadline) {
  curl_easy_setopt(handle, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(resolveList);
  resolveList = nullptr;
  if (isIPLiteral(host)) return std::nullopt;
  std::vector<std::string> addresses;
  if (auto kept = answers.find(host);
      kept != answers.end() &&
      Clock::now() - kept->second.at < std::chrono::seconds(60)) {
    addresses = kept->second.addresses;
  } else {
    answers.erase(host);
    if (auto failure = lookUp(host, isProxy, deadline, addresses)) {
      return failure;
    }
    answers[host] = {Clock::now(), addresses};
  }
  // Handed over as libcurl's DNS cache entry for this hop, replacing any
  // older one.
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    entry += (i == 0 ? "" : ",") + addresses[i];
  }
  resolveList = curl_slist_append(nullptr, entry.c_str());
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolveList);
  return std::nullopt;
}

std::optional<std::string> HttpClient::Impl::lookUp(
    const std::string& host, bool isProxy, Clock::time_point deadline,
    std::vector<std::string>& addresses) {
  // libcurl's connect timeout covers the lookup too; so does this one.
  deadline = std::min(deadline, Clock::now() + options.connectTimeout);
  std::shared_ptr<Lookup> lookup = lookups[host];
  if (!lookup) lookup = lookups[host] = Lookup::start(host);
  int status = 0;
  {
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline,
                                 [&] { return lookup->finished; })) {
      return std::string(isProxy ? "proxy " : "") + "name lookup of \"" + host +
             "\" got no answer from the name server in time";
    }
    status = lookup->status;
    addresses = std::move(lookup->addresses);
  }
  lookups.erase(host);
  if (status != 0 || addresses.empty()) {
    return std::string(isProxy ? "Could not resolve proxy: "
                               : "Could not resolve host: ") +
           host;
  }
  return std::nullopt;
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
  // A FIFO or a device would block the program on its first handshake.
  struct stat fileStatus {};
  if (file && ::stat(file->c_str(), &fileStatus) == 0 &&
      !S_ISREG(fileStatus.st_mode)) {
    trustProblem = "SSL_CERT_FILE \"" + *file + "\" is not a regular file";
    file.reset();
  }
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
    https = target.scheme == "https";
    if (https && trustProblem) {
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + *trustProblem);
    }

    std::optional<std::string> unresolved;
    if (!proxy) {
      unresolved = resolve(target.host, target.port, false, deadline);
    } else if (auto endpoint = proxyEndpoint(*proxy)) {
      unresolved = resolve(endpoint->first, endpoint->second, true, deadline);
    }
    if (unresolved) {
      if (proxy) unresolved = maskProxyCredentials(*unresolved, *proxy);
      return failure(HttpError::Stage::kRequest,
                     requestErrorPrefix(url) + *unresolved);
    }

    body.clear();
    bodyTooLarge = false;
    headerBytes = 0;
    headersTooLarge = false;
    headersComplete = false;
    tlsHandshakeTimedOut = false;
    tunnelPending = https && proxy.has_value();
    errorBuffer[0] = '\0';
    {
      std::lock_guard lock(socketsMutex);
      newSockets.clear();
    }
    tcpConnected.reset();
    handshakeStarted.reset();
    hopDeadline = deadline;
    CURLcode rc = perform();

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    long connectCode = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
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
      } else if (flooded) {
        cause = "connection flooded: more than " +
                std::to_string(floodBytes(options.maxBodyBytes)) +
                " bytes arrived for one reply";
      } else if (overran) {
        cause = "request timed out";
      } else {
        cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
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

void initializeHttp() {
  // libcurl would write the session secrets of every TLS connection, those
  // that carry the token included, to the file this names.
  ::unsetenv("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace ddns::platform
