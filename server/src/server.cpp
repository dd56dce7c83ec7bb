/*
 * Ties settings, listening sockets, the HTTP service, the request handler and the DNS updater into
 * one server with a start, reload and stop. Requests go from the HTTP service to the handler,
 * which holds a reference to the updater. Sockets come either from systemd (handed_) or from the
 * listen setting (sockets_, keyed by endpoint name), and the server closes both kinds. A reload
 * does everything that can be refused before it changes its own state. The watchdog thread uses
 * the service, so it has to end before the service does.
 */
#include "server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "log.h"

namespace ddns::server {
namespace {

// Workers for DNS exchanges: each host takes one at most, and an exchange
// mostly waits on the network.
constexpr std::size_t kUpdateWorkers = 16;
constexpr int kListenBacklog = 1024;

std::string systemError(int number) { return std::strerror(number); }

// Nothing unless both certificate and key are set; the server then speaks plain HTTP.
std::optional<TlsCredentials> credentialsOf(const Settings& settings) {
  if (!settings.tlsCertificate || !settings.tlsKey) return std::nullopt;
  return TlsCredentials{settings.tlsCertificatePem, settings.tlsKeyPem};
}

// Compares the contents rather than the file paths, so a certificate renewed in place counts as a
// change.
bool sameCredentials(const std::optional<TlsCredentials>& a,
                     const std::optional<TlsCredentials>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->certificate == b->certificate && a->key == b->key);
}

std::vector<Endpoint> listenOf(const Settings& settings) {
  return settings.listen.value_or(std::vector<Endpoint>{});
}

}  // namespace

// Half the cores, from 1 to 4: 6 cores give 3 and 16 give 4. hardware_concurrency may return 0
// when the count is unknown, which gives 1.
unsigned pollingThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 1u, 4u);
}

// Opens `count` sockets on the same endpoint, or none: a failure on one closes those before it. On
// success the caller owns the descriptors.
Result<std::vector<int>> bindListenSockets(const Endpoint& endpoint,
                                           unsigned count) {
  using Out = Result<std::vector<int>>;
  std::string name = formatEndpoint(endpoint);
  std::vector<int> fds;
  // The error number comes in by value because the close calls may overwrite errno before the
  // message is built.
  auto fail = [&](int number) {
    for (int fd : fds) ::close(fd);
    return Out::failure("listen " + name + ": " + systemError(number));
  };
  bool v6 = endpoint.address.family == Family::kIPv6;
  sockaddr_storage address{};
  socklen_t length = toSockaddr(endpoint, &address);
  for (unsigned i = 0; i < count; ++i) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET,
                      SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    fds.push_back(fd);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The kernel spreads the connections over the sockets by their
    // addresses and ports, evenly, where threads sharing one socket take
    // them in runs as they wake.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // "[::]:8443" and "0.0.0.0:8443" side by side: each takes its own family.
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
      return fail(errno);
    }
  }
  return {fds, std::nullopt};
}

// Collects the descriptors for the whole list, reusing those already open. `bound` receives only
// the newly opened ones, so a caller that gives up can close these without touching sockets in
// use.
Result<std::vector<int>> Server::socketsFor(const std::vector<Endpoint>& listen,
                                            ListenSockets& bound) {
  std::vector<int> fds;
  for (const auto& endpoint : listen) {
    std::string name = formatEndpoint(endpoint);
    if (auto kept = sockets_.find(name); kept != sockets_.end()) {
      fds.insert(fds.end(), kept->second.begin(), kept->second.end());
      continue;
    }
    // Already opened earlier in this call. Opening it again would overwrite its entry in `bound`
    // and leave the first descriptors without an owner.
    if (bound.count(name) != 0) continue;
    auto fresh = bindListenSockets(endpoint, pollingThreads());
    if (fresh.error) {
      closeAll(bound);
      return Result<std::vector<int>>::failure(fresh.error->text);
    }
    fds.insert(fds.end(), fresh.value.begin(), fresh.value.end());
    bound[name] = std::move(fresh.value);
  }
  return {fds, std::nullopt};
}

// Call it once the service has been given the new set, as these descriptors may be in use until
// then. With sockets from systemd, sockets_ is empty and nothing is closed.
void Server::closeUnused(const std::vector<Endpoint>& listen) {
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    bool used = std::any_of(listen.begin(), listen.end(), [&](const auto& e) {
      return formatEndpoint(e) == it->first;
    });
    if (used) {
      ++it;
    } else {
      for (int fd : it->second) ::close(fd);
      it = sockets_.erase(it);
    }
  }
}

// Clearing the map makes a second call harmless; otherwise it could close a number the process has
// since reused for something else.
void closeAll(ListenSockets& sockets) {
  for (const auto& [unused, fds] : sockets) {
    for (int fd : fds) ::close(fd);
  }
  sockets.clear();
}

// Handed-over sockets take precedence over the setting, and `bound` then stays empty.
Result<std::vector<int>> Server::socketsOf(const Settings& settings,
                                           ListenSockets& bound) {
  if (!handed_.empty()) return {handed_, std::nullopt};
  std::vector<Endpoint> listen = listenOf(settings);
  if (listen.empty()) {
    return Result<std::vector<int>>::failure(
        path_ +
        ": listen: no address to listen on, and systemd handed over no "
        "socket");
  }
  return socketsFor(listen, bound);
}

Result<std::unique_ptr<Server>> Server::start(
    const std::string& path, std::vector<int> handed,
    std::optional<std::string> credentialsDir) {
  using Out = Result<std::unique_ptr<Server>>;
  auto settings = readSettings(path, credentialsDir);
  if (settings.error) return Out::failure(settings.error->text);
  std::unique_ptr<Server> server(new Server);
  server->path_ = path;
  server->credentialsDir_ = std::move(credentialsDir);
  server->handed_ = std::move(handed);
  ListenSockets bound;
  auto fds = server->socketsOf(settings.value, bound);
  if (fds.error) return Out::failure(fds.error->text);
  // From here on the destructor closes these sockets if a later step of the start fails.
  server->sockets_ = std::move(bound);
  if (!server->handed_.empty() && settings.value.listen) {
    logNotice(path + ": listen is ignored: systemd handed the sockets over");
  }
  server->tls_ = credentialsOf(settings.value);
  server->settings_ =
      std::make_shared<const Settings>(std::move(settings.value));
  server->updater_ = std::make_unique<Updater>(kUpdateWorkers, server->budget_);
  server->requests_ = std::make_unique<Requests>(
      server->settings_, *server->updater_, server->failures_);
  // The handler keeps a bare pointer. It stays valid because the destructor resets service_ before
  // any member, requests_ included, is destroyed.
  Requests* requests = server->requests_.get();
  auto service = HttpService::start(
      {fds.value, server->tls_, 1},
      [requests](const HttpRequest& request, ReplySink reply) {
        requests->handle(request, std::move(reply));
      });
  if (service.error) return Out::failure(service.error->text);
  server->service_ = std::move(service.value);

  std::string names;
  if (!server->handed_.empty()) {
    for (int fd : server->handed_) {
      names += (names.empty() ? "" : ", ") + socketName(fd);
    }
    names += " (from systemd)";
  } else {
    for (const auto& endpoint : listenOf(*server->settings_)) {
      names += (names.empty() ? "" : ", ") + formatEndpoint(endpoint);
    }
  }
  logNotice("serving " + std::string(server->tls_ ? "HTTPS" : "HTTP") + " on " +
            names + " for " + std::to_string(server->settings_->hosts.size()) +
            " hosts in " + std::to_string(server->settings_->zones.size()) +
            " zones");
  return {std::move(server), std::nullopt};
}

// Reads, binds and replaces first; a failure in any of these closes the newly bound sockets and
// leaves the members as they were. Only then are the new values stored.
void Server::reload() {
  auto refuse = [this](const std::string& why) {
    logNotice("reload refused, the settings stay as they were: " + path_);
    logNotice(why);
  };
  auto settings = readSettings(path_, credentialsDir_);
  if (settings.error) return refuse(settings.error->text);
  std::vector<Endpoint> listen =
      handed_.empty() ? listenOf(settings.value) : std::vector<Endpoint>{};
  std::optional<TlsCredentials> tls = credentialsOf(settings.value);

  ListenSockets bound;
  auto fds = socketsOf(settings.value, bound);
  if (fds.error) return refuse(fds.error->text);
  // Dropping an address changes the count, and swapping one leaves the new one in `bound`; either
  // way the service needs a new set. Handed-over sockets never change.
  bool sameSockets =
      !handed_.empty() ||
      (bound.empty() && listen.size() == listenOf(*settings_).size());
  if (!sameSockets || !sameCredentials(tls, tls_)) {
    auto replaced = service_->replace({fds.value, tls, 1});
    if (replaced.error) {
      closeAll(bound);
      return refuse(path_ + ": " + replaced.error->text);
    }
  }
  // `bound` holds only names that sockets_ lacks, so merge takes them all. This comes before
  // closeUnused, which then sees old and new sockets together.
  sockets_.merge(bound);
  closeUnused(listen);
  tls_ = std::move(tls);
  // A new object instead of a change in place: whoever still holds the old pointer keeps reading
  // consistent settings.
  settings_ = std::make_shared<const Settings>(std::move(settings.value));
  requests_->useSettings(settings_);
  updater_->forgetKnownValues();
  logNotice("settings reloaded from " + path_ + ": " +
            std::to_string(settings_->hosts.size()) + " hosts in " +
            std::to_string(settings_->zones.size()) + " zones");
}

// Call it once, after a successful start: service_ is null afterwards. Accepting ends before the
// listening sockets are closed, and requests under way then get up to kFinishWithin. Whether they
// finished only goes to the log; the result is the updater's own idle state.
bool Server::stop() {
  stopWatchdog();
  service_->stopAccepting();
  closeAll(sockets_);
  for (int fd : handed_) ::close(fd);
  // Emptied so that the destructor does not close the same numbers again.
  handed_.clear();
  bool finished = service_->waitForRequests(std::chrono::steady_clock::now() +
                                            kFinishWithin);
  service_.reset();
  logNotice(finished ? "stopped" : "stopped with requests still under way");
  return updater_->idle();
}

// Checks twice per interval, so an interval of 30 seconds gives a check every 15 and a notice in
// good time. The service must be running.
void Server::startWatchdog(std::chrono::microseconds interval,
                           ServiceNotifier notifier) {
  auto half = interval / 2;
  watchdog_ = std::thread([this, half, notifier = std::move(notifier)] {
    std::unique_lock lock(watchdogMutex_);
    while (!watchdogStop_) {
      // Taken before the check, so the time it needs does not lengthen the period. The same moment
      // is passed to the check.
      auto next = std::chrono::steady_clock::now() + half;
      // The check may take a while; without the mutex held, stopWatchdog can set its flag
      // meanwhile. It still waits in join for the check to end.
      lock.unlock();
      // A connection to each listening socket, accepted by the polling
      // thread that serves it, is what every request goes through: a
      // deadlocked or dead polling thread, or a socket no longer watched,
      // withholds the notice and systemd restarts the service.
      bool serving = service_->acceptsConnections(next);
      if (serving) notifier.notify("WATCHDOG=1");
      lock.lock();
      // The predicate ends the wait at once on a stop and ignores spurious wakeups.
      watchdogWake_.wait_until(lock, next, [this] { return watchdogStop_; });
    }
  });
}

// May be called repeatedly, and without a watchdog ever started: joinable is false then. The flag
// is set under the mutex so that the thread cannot miss the wakeup between testing it and going to
// sleep.
void Server::stopWatchdog() {
  {
    std::lock_guard lock(watchdogMutex_);
    watchdogStop_ = true;
  }
  watchdogWake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

// Also cleans up after a start that failed halfway, when service_ may still be null. After stop
// there is nothing left to close.
Server::~Server() {
  stopWatchdog();
  service_.reset();
  closeAll(sockets_);
  for (int fd : handed_) ::close(fd);
}

}  // namespace ddns::server
