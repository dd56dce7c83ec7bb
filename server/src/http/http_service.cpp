#include "http/http_service.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "http/accept_probe.h"
#include "http/connection_counts.h"

namespace ddns::server {

struct Daemon;

namespace {

using Steady = std::chrono::steady_clock;

// Room for a 4 KiB target beside 2 KiB of headers. A request line that does
// not fit gets libmicrohttpd's own 414, headers that do not fit its 431. The
// library zeroes the whole of it after each request, so a kept connection
// holds this much resident: small, as 1,024 connections may hold it.
constexpr std::size_t kConnectionMemory = 8 * 1024;
// libmicrohttpd stops accepting at its own limit (each polling thread at its
// share), leaving later connections waiting in the kernel's queue, and counts
// connections per address for one daemon only. The accept policy counts both
// over every socket instead, and closes a connection past either limit at
// once; the library's own limit is set past ours.
constexpr unsigned kLibraryConnectionLimit = 2 * kConnectionsInAll;
// How often the sweep looks for connections past their deadline and for
// replaced daemons that have drained.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// A replaced daemon's kept connections are closed after this, once no reply
// is owed on them.
constexpr auto kDrainFor = std::chrono::seconds(20);
// How long a stop waits for the first request of connections accepted but
// not yet heard from, a TLS handshake taking the longest: their clients saw
// no refusal. One that sends nothing meanwhile is closed.
constexpr auto kFirstRequestAfterStop = std::chrono::seconds(1);
// GnuTLS's defaults less the protocol versions older than TLS 1.2.
constexpr const char* kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

std::int64_t nowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Steady::now().time_since_epoch())
      .count();
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    // An IPv4 peer on a socket that takes both families.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// One connection, from libmicrohttpd's start notice to its close notice.
struct ConnectionState {
  int fd = -1;
  std::string peer;  // the peer's address bytes, as counted
  // When its time to deliver a request began (opening or the last reply), or
  // 0 while a request is being answered.
  std::atomic<std::int64_t> waitingSince{0};
  std::atomic<bool> requested{false};  // a request has begun on it
  bool cut = false;                    // shut down by the sweep
};

// One request, from its request line to libmicrohttpd's completion notice.
// The reply sink holds it too, so it outlives a connection that closes
// while a reply is still being worked out.
struct RequestState {
  std::string target;
  MHD_Connection* connection = nullptr;
  Daemon* daemon = nullptr;
  bool started = false;
  bool answeredInHandler = false;  // the sink ran inside the handler
  bool queued = false;
  // Below: under Core::mutex once the handler has returned.
  std::optional<Reply> reply;
  bool suspended = false;
  bool dead = false;  // completed or abandoned: a late reply is dropped
};

thread_local RequestState* handling = nullptr;

}  // namespace

struct Daemon {
  HttpService::Core* core = nullptr;
  MHD_Daemon* mhd = nullptr;
  int socket = -1;
  bool quiesced = false;
  std::shared_ptr<const TlsCredentials> tls;
  // Under Core::mutex.
  std::size_t suspended = 0;
  bool closing = false;  // about to stop: no request may wait on it
  Steady::time_point retiredAt;
  // What libmicrohttpd reports while the daemon starts.
  std::mutex logMutex;
  bool starting = true;
  std::string startErrors;
};

struct HttpService::Core : std::enable_shared_from_this<Core> {
  RequestHandler handler;
  unsigned threads = 1;

  std::mutex mutex;
  std::vector<std::unique_ptr<Daemon>> active, retired;
  std::unordered_set<ConnectionState*> connections;
  std::unordered_set<std::shared_ptr<RequestState>> suspended;
  bool stopping = false;
  bool accepting = true;

  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> underWay{0};

  ConnectionCounts counts;
  AcceptProbes probes;

  std::condition_variable sweepWake;
  bool sweepStop = false;
  std::thread sweeper;

  void sweep();
  void quiesce(Daemon& daemon);
};

namespace {

void logFromLibrary(void* cls, const char* format, va_list args) {
  auto* daemon = static_cast<Daemon*>(cls);
  std::lock_guard lock(daemon->logMutex);
  if (!daemon->starting) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '.')) {
    line.pop_back();
  }
  if (!daemon->startErrors.empty()) daemon->startErrors += "; ";
  daemon->startErrors += line;
}

// Refuses the watchdog's probes, once seen, and connections past the
// limits.
MHD_Result acceptPolicy(void* cls, const sockaddr* address, socklen_t) {
  auto* core = static_cast<Daemon*>(cls)->core;
  if (core->probes.claim(address)) return MHD_NO;
  return core->counts.take(peerKey(address)) ? MHD_YES : MHD_NO;
}

void notifyConnection(void* cls, MHD_Connection* connection,
                      void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  auto* core = static_cast<Daemon*>(cls)->core;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* state = new ConnectionState;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    state->fd = info != nullptr ? info->connect_fd : -1;
    info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    state->peer = peerKey(info != nullptr ? info->client_addr : nullptr);
    state->waitingSince = nowTicks();
    *socketContext = state;
    std::lock_guard lock(core->mutex);
    core->connections.insert(state);
    ++core->open;
    return;
  }
  auto* state = static_cast<ConnectionState*>(*socketContext);
  if (state == nullptr) return;
  {
    std::lock_guard lock(core->mutex);
    core->connections.erase(state);
    --core->open;
  }
  core->counts.release(state->peer);
  delete state;
  *socketContext = nullptr;
}

void* startRequest(void* cls, const char* uri, MHD_Connection* connection) {
  auto* daemon = static_cast<Daemon*>(cls);
  auto state = std::make_shared<RequestState>();
  state->target = uri != nullptr ? uri : "";
  state->connection = connection;
  state->daemon = daemon;
  return new std::shared_ptr<RequestState>(std::move(state));
}

void completeRequest(void* cls, MHD_Connection* connection, void** context,
                     MHD_RequestTerminationCode) {
  auto* core = static_cast<Daemon*>(cls)->core;
  auto* holder = static_cast<std::shared_ptr<RequestState>*>(*context);
  if (holder == nullptr) return;
  const auto& state = *holder;
  {
    std::lock_guard lock(core->mutex);
    state->dead = true;
  }
  if (state->started) {
    --core->underWay;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<ConnectionState*>(info->socket_context)->waitingSince =
          nowTicks();
    }
  }
  delete holder;
  *context = nullptr;
}

MHD_Result collectForwardedFor(void* cls, MHD_ValueKind, const char* key,
                               const char* value) {
  if (::strcasecmp(key, "X-Forwarded-For") == 0) {
    static_cast<std::vector<std::string>*>(cls)->push_back(
        value != nullptr ? value : "");
  }
  return MHD_YES;
}

HttpRequest describe(MHD_Connection* connection, const char* method,
                     const std::string& target) {
  HttpRequest request;
  request.method = method != nullptr ? method : "";
  request.target = target;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr) request.peer = addressText(info->client_addr);
  if (const char* value = MHD_lookup_connection_value(
          connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)) {
    request.authorization = value;
  }
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collectForwardedFor,
                            &request.forwardedFor);
  const char* length = MHD_lookup_connection_value(
      connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const char* encoding = MHD_lookup_connection_value(
      connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  bool emptyLength =
      length == nullptr || std::string_view(length).find_first_not_of("0 \t") ==
                               std::string_view::npos;
  request.hasBody = !emptyLength || encoding != nullptr;
  return request;
}

MHD_Result queueReply(MHD_Connection* connection, const Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!reply.contentType.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            reply.contentType.c_str());
  }
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char*,
                         const char* method, const char*, const char*,
                         size_t* uploadSize, void** context) {
  auto* daemon = static_cast<Daemon*>(cls);
  auto* core = daemon->core;
  if (*context == nullptr) *context = startRequest(cls, "", connection);
  std::shared_ptr<RequestState> state =
      *static_cast<std::shared_ptr<RequestState>*>(*context);

  if (!state->started) {
    state->started = true;
    ++core->underWay;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      auto* connectionState =
          static_cast<ConnectionState*>(info->socket_context);
      connectionState->waitingSince = 0;
      connectionState->requested = true;
    }
    HttpRequest request = describe(connection, method, state->target);
    ReplySink sink = [state, core = core->shared_from_this()](Reply reply) {
      if (handling == state.get()) {
        state->reply = std::move(reply);
        state->answeredInHandler = true;
        return;
      }
      std::lock_guard lock(core->mutex);
      if (state->dead || state->reply) return;
      state->reply = std::move(reply);
      if (state->suspended) {
        state->suspended = false;
        --state->daemon->suspended;
        core->suspended.erase(state);
        MHD_resume_connection(state->connection);
      }
    };
    handling = state.get();
    core->handler(request, std::move(sink));
    handling = nullptr;
    // libmicrohttpd closes a connection whose reply is queued before the
    // request has been read whole: right for a body, which is refused
    // unread; any other reply waits for the call that ends the request.
    if (state->answeredInHandler && request.hasBody) {
      state->queued = true;
      return queueReply(connection, *state->reply);
    }
    return MHD_YES;
  }

  // A body that came on after the reply went out is not read.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  if (state->queued) return MHD_NO;
  if (state->answeredInHandler) {
    state->queued = true;
    return queueReply(connection, *state->reply);
  }
  std::unique_lock lock(core->mutex);
  if (state->dead) return MHD_NO;
  if (!state->reply) {
    if (core->stopping || daemon->closing) return MHD_NO;
    state->suspended = true;
    ++daemon->suspended;
    core->suspended.insert(state);
    MHD_suspend_connection(connection);
    return MHD_YES;
  }
  Reply reply = std::move(*state->reply);
  lock.unlock();
  state->queued = true;
  return queueReply(connection, reply);
}

Result<std::unique_ptr<Daemon>> startDaemon(
    HttpService::Core& core, int socket,
    std::shared_ptr<const TlsCredentials> tls) {
  auto daemon = std::make_unique<Daemon>();
  daemon->core = &core;
  daemon->socket = socket;
  daemon->tls = std::move(tls);
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> more;
  if (daemon->tls) {
    flags |= MHD_USE_TLS;
    more.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                    const_cast<char*>(daemon->tls->certificate.c_str())});
    more.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0,
                    const_cast<char*>(daemon->tls->key.c_str())});
    more.push_back(
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  if (core.threads > 1) {
    more.push_back({MHD_OPTION_THREAD_POOL_SIZE,
                    static_cast<intptr_t>(core.threads), nullptr});
  }
  more.push_back({MHD_OPTION_END, 0, nullptr});
  Daemon* cls = daemon.get();
  daemon->mhd = MHD_start_daemon(
      flags, 0, acceptPolicy, cls, handleRequest, cls,
      MHD_OPTION_EXTERNAL_LOGGER, logFromLibrary, cls, MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(socket), MHD_OPTION_CONNECTION_LIMIT,
      kLibraryConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(kRequestWithin.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, notifyConnection, cls,
      MHD_OPTION_NOTIFY_COMPLETED, completeRequest, cls,
      MHD_OPTION_URI_LOG_CALLBACK, startRequest, cls, MHD_OPTION_ARRAY,
      more.data(), MHD_OPTION_END);
  std::lock_guard lock(daemon->logMutex);
  daemon->starting = false;
  if (daemon->mhd == nullptr) {
    std::string why = daemon->startErrors.empty() ? "libmicrohttpd refused"
                                                  : daemon->startErrors;
    return Result<std::unique_ptr<Daemon>>::failure(
        "cannot serve" + std::string(daemon->tls ? " HTTPS" : " HTTP") + ": " +
        why);
  }
  return {std::move(daemon), std::nullopt};
}

}  // namespace

void HttpService::Core::quiesce(Daemon& daemon) {
  if (daemon.quiesced) return;
  MHD_quiesce_daemon(daemon.mhd);
  daemon.quiesced = true;
}

void HttpService::Core::sweep() {
  std::unique_lock lock(mutex);
  while (!sweepStop) {
    sweepWake.wait_for(lock, kSweepEvery);
    auto now = Steady::now();
    std::int64_t limit =
        nowTicks() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(kRequestWithin)
            .count();
    for (ConnectionState* connection : connections) {
      std::int64_t since = connection->waitingSince.load();
      if (since != 0 && since < limit && !connection->cut) {
        // The socket stays open until libmicrohttpd closes it, so the
        // number cannot have gone to another connection meanwhile.
        ::shutdown(connection->fd, SHUT_RDWR);
        connection->cut = true;
      }
    }
    std::vector<std::unique_ptr<Daemon>> drained;
    for (auto it = retired.begin(); it != retired.end();) {
      Daemon& daemon = **it;
      const MHD_DaemonInfo* info =
          MHD_get_daemon_info(daemon.mhd, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
      bool empty = info != nullptr && info->num_connections == 0;
      if (daemon.suspended == 0 &&
          (empty || now - daemon.retiredAt > kDrainFor)) {
        daemon.closing = true;
        drained.push_back(std::move(*it));
        it = retired.erase(it);
      } else {
        ++it;
      }
    }
    if (!drained.empty()) {
      lock.unlock();
      for (auto& daemon : drained) MHD_stop_daemon(daemon->mhd);
      drained.clear();
      lock.lock();
    }
  }
}

Result<std::unique_ptr<HttpService>> HttpService::start(
    HttpServiceOptions options, RequestHandler handler) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->threads = options.threads;
  std::unique_ptr<HttpService> service(new HttpService(core));
  auto started = service->replace(std::move(options));
  if (started.error) {
    return Result<std::unique_ptr<HttpService>>::failure(started.error->text);
  }
  core->sweeper = std::thread([raw = core.get()] { raw->sweep(); });
  return {std::move(service), std::nullopt};
}

Result<bool> HttpService::replace(HttpServiceOptions options) {
  std::shared_ptr<const TlsCredentials> tls;
  if (options.tls) tls = std::make_shared<TlsCredentials>(*options.tls);
  std::vector<std::unique_ptr<Daemon>> fresh;
  for (int socket : options.sockets) {
    auto daemon = startDaemon(*core_, socket, tls);
    if (daemon.error) {
      for (auto& started : fresh) {
        core_->quiesce(*started);
        MHD_stop_daemon(started->mhd);
      }
      return Result<bool>::failure(daemon.error->text);
    }
    fresh.push_back(std::move(daemon.value));
  }
  std::lock_guard lock(core_->mutex);
  auto now = Steady::now();
  for (auto& old : core_->active) {
    core_->quiesce(*old);
    old->retiredAt = now;
    core_->retired.push_back(std::move(old));
  }
  core_->active = std::move(fresh);
  if (!core_->accepting) {
    for (auto& daemon : core_->active) core_->quiesce(*daemon);
  }
  return {true, std::nullopt};
}

void HttpService::stopAccepting() {
  std::lock_guard lock(core_->mutex);
  core_->accepting = false;
  for (auto& daemon : core_->active) core_->quiesce(*daemon);
}

bool HttpService::waitForRequests(Steady::time_point deadline) {
  auto firstRequestsBy =
      std::min(deadline, Steady::now() + kFirstRequestAfterStop);
  auto unheard = [this] {
    std::lock_guard lock(core_->mutex);
    for (const ConnectionState* connection : core_->connections) {
      if (!connection->requested && !connection->cut) return true;
    }
    return false;
  };
  for (;;) {
    // Looked at before the count: a connection is marked only once its
    // request is counted.
    bool waitingForFirst = Steady::now() < firstRequestsBy && unheard();
    if (!waitingForFirst && core_->underWay.load() == 0) return true;
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool HttpService::acceptsConnections(Steady::time_point deadline) {
  std::vector<int> sockets;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->accepting) return false;
    for (const auto& daemon : core_->active) sockets.push_back(daemon->socket);
  }
  return core_->probes.acceptedBy(sockets, deadline);
}

std::size_t HttpService::connections() const { return core_->open.load(); }

HttpService::~HttpService() {
  std::vector<std::unique_ptr<Daemon>> daemons;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->sweepStop = true;
    for (auto& daemon : core_->active) daemon->closing = true;
    for (auto& daemon : core_->retired) daemon->closing = true;
    // libmicrohttpd stops no daemon that still holds a suspended connection:
    // those are resumed, and closed without a reply.
    for (const auto& state : core_->suspended) {
      state->dead = true;
      state->suspended = false;
      --state->daemon->suspended;
      MHD_resume_connection(state->connection);
    }
    core_->suspended.clear();
    for (auto& daemon : core_->active) daemons.push_back(std::move(daemon));
    for (auto& daemon : core_->retired) daemons.push_back(std::move(daemon));
    core_->active.clear();
    core_->retired.clear();
  }
  core_->sweepWake.notify_all();
  if (core_->sweeper.joinable()) core_->sweeper.join();
  for (auto& daemon : daemons) {
    core_->quiesce(*daemon);
    MHD_stop_daemon(daemon->mhd);
  }
}

}  // namespace ddns::server
