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

std::optional<TlsCredentials> credentialsOf(const Settings& settings) {
  if (!settings.tlsCertificate || !settings.tlsKey) return std::nullopt;
  return TlsCredentials{settings.tlsCertificatePem, settings.tlsKeyPem};
}

bool sameCredentials(const std::optional<TlsCredentials>& a,
                     const std::optional<TlsCredentials>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->certificate == b->certificate && a->key == b->key);
}

std::vector<Endpoint> listenOf(const Settings& settings) {
  return settings.listen.value_or(std::vector<Endpoint>{});
}

}  // namespace

unsigned pollingThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 1u, 4u);
}

Result<int> bindListenSocket(const Endpoint& endpoint) {
  std::string name = formatEndpoint(endpoint);
  bool v6 = endpoint.address.family == Family::kIPv6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET,
                    SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Result<int>::failure("listen " + name + ": " + systemError(errno));
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // "[::]:8443" and "0.0.0.0:8443" side by side: each takes its own family.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length = toSockaddr(endpoint, &address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    int number = errno;
    ::close(fd);
    return Result<int>::failure("listen " + name + ": " + systemError(number));
  }
  return {fd, std::nullopt};
}

Result<std::vector<int>> Server::socketsFor(const std::vector<Endpoint>& listen,
                                            std::map<std::string, int>& bound) {
  std::vector<int> fds;
  for (const auto& endpoint : listen) {
    std::string name = formatEndpoint(endpoint);
    if (auto kept = sockets_.find(name); kept != sockets_.end()) {
      fds.push_back(kept->second);
      continue;
    }
    if (auto fresh = bound.find(name); fresh != bound.end()) continue;
    auto fd = bindListenSocket(endpoint);
    if (fd.error) {
      for (const auto& [unused, socket] : bound) ::close(socket);
      bound.clear();
      return Result<std::vector<int>>::failure(fd.error->text);
    }
    bound[name] = fd.value;
    fds.push_back(fd.value);
  }
  return {fds, std::nullopt};
}

void Server::closeUnused(const std::vector<Endpoint>& listen) {
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    bool used = std::any_of(listen.begin(), listen.end(), [&](const auto& e) {
      return formatEndpoint(e) == it->first;
    });
    if (used) {
      ++it;
    } else {
      ::close(it->second);
      it = sockets_.erase(it);
    }
  }
}

Result<std::unique_ptr<Server>> Server::start(const std::string& path) {
  using Out = Result<std::unique_ptr<Server>>;
  auto settings = readSettings(path);
  if (settings.error) return Out::failure(settings.error->text);
  std::vector<Endpoint> listen = listenOf(settings.value);
  if (listen.empty()) {
    return Out::failure(path + ": listen: no address to listen on");
  }
  std::unique_ptr<Server> server(new Server);
  server->path_ = path;
  server->tls_ = credentialsOf(settings.value);
  server->settings_ =
      std::make_shared<const Settings>(std::move(settings.value));
  std::map<std::string, int> bound;
  auto fds = server->socketsFor(listen, bound);
  if (fds.error) return Out::failure(fds.error->text);
  server->sockets_ = std::move(bound);
  server->updater_ = std::make_unique<Updater>(kUpdateWorkers, server->budget_);
  server->requests_ = std::make_unique<Requests>(
      server->settings_, *server->updater_, server->failures_);
  Requests* requests = server->requests_.get();
  auto service = HttpService::start(
      {fds.value, server->tls_, pollingThreads()},
      [requests](const HttpRequest& request, ReplySink reply) {
        requests->handle(request, std::move(reply));
      });
  if (service.error) return Out::failure(service.error->text);
  server->service_ = std::move(service.value);

  std::string names;
  for (const auto& endpoint : listen) {
    names += (names.empty() ? "" : ", ") + formatEndpoint(endpoint);
  }
  logNotice("serving " + std::string(server->tls_ ? "HTTPS" : "HTTP") + " on " +
            names + " for " + std::to_string(server->settings_->hosts.size()) +
            " hosts in " + std::to_string(server->settings_->zones.size()) +
            " zones");
  return {std::move(server), std::nullopt};
}

void Server::reload() {
  auto refuse = [this](const std::string& why) {
    logNotice("reload refused, the settings stay as they were: " + path_);
    logNotice(why);
  };
  auto settings = readSettings(path_);
  if (settings.error) return refuse(settings.error->text);
  std::vector<Endpoint> listen = listenOf(settings.value);
  if (listen.empty()) {
    return refuse(path_ + ": listen: no address to listen on");
  }
  std::optional<TlsCredentials> tls = credentialsOf(settings.value);

  std::map<std::string, int> bound;
  auto fds = socketsFor(listen, bound);
  if (fds.error) return refuse(fds.error->text);
  bool sameSockets =
      bound.empty() && listen.size() == listenOf(*settings_).size();
  if (!sameSockets || !sameCredentials(tls, tls_)) {
    auto replaced = service_->replace({fds.value, tls, pollingThreads()});
    if (replaced.error) {
      for (const auto& [unused, socket] : bound) ::close(socket);
      return refuse(path_ + ": " + replaced.error->text);
    }
  }
  sockets_.merge(bound);
  closeUnused(listen);
  tls_ = std::move(tls);
  settings_ = std::make_shared<const Settings>(std::move(settings.value));
  requests_->useSettings(settings_);
  updater_->forgetKnownValues();
  logNotice("settings reloaded from " + path_ + ": " +
            std::to_string(settings_->hosts.size()) + " hosts in " +
            std::to_string(settings_->zones.size()) + " zones");
}

bool Server::stop() {
  service_->stopAccepting();
  for (const auto& [unused, socket] : sockets_) ::close(socket);
  sockets_.clear();
  bool finished = service_->waitForRequests(std::chrono::steady_clock::now() +
                                            kFinishWithin);
  service_.reset();
  logNotice(finished ? "stopped" : "stopped with requests still under way");
  return updater_->idle();
}

Server::~Server() {
  service_.reset();
  for (const auto& [unused, socket] : sockets_) ::close(socket);
}

}  // namespace ddns::server
