// The running server: its settings, listening sockets, HTTP service,
// updater and limits, and what SIGHUP and SIGTERM do to them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "http/http_service.h"
#include "requests.h"
#include "rules/addresses.h"
#include "rules/rate_limits.h"
#include "service_manager.h"
#include "settings.h"
#include "updater.h"

namespace ddns::server {

// How long SIGTERM waits for the requests under way.
inline constexpr std::chrono::seconds kFinishWithin{5};

// Polling threads for each listen address, each on a socket of its own:
// enough to keep TLS handshakes from queueing behind each other, few enough
// to stay small. Half the cores, 1 to 4.
unsigned pollingThreads();

// `count` listening TCP sockets bound to `endpoint` together (SO_REUSEPORT),
// one for each polling thread, IPv6 ones taking IPv6 alone; the error names
// the endpoint and the cause.
Result<std::vector<int>> bindListenSockets(const Endpoint& endpoint,
                                           unsigned count);

// Formatted endpoint -> its sockets.
using ListenSockets = std::map<std::string, std::vector<int>>;
void closeAll(ListenSockets& sockets);

class Server {
 public:
  // Reads the settings at `path`, binds their sockets and starts serving. On
  // failure the error holds one line per fault. `handed` are listening
  // sockets systemd handed over: when there are any, they are served for
  // good, through every reload, and the listen setting is ignored.
  // `credentialsDir` ($CREDENTIALS_DIRECTORY) is where every read of the
  // settings looks for their secrets first (readSettings).
  static Result<std::unique_ptr<Server>> start(
      const std::string& path, std::vector<int> handed,
      std::optional<std::string> credentialsDir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the settings and the certificate again. A file with faults, a
  // certificate GnuTLS refuses or an address that cannot be bound leaves
  // everything as it was and logs why, one line per fault.
  void reload();

  // Accepts no more connections, answers the requests under way that finish
  // within kFinishWithin, then closes every connection. True when nothing
  // is left running (a DNS exchange may still be under way otherwise).
  bool stop();

  // Sends WATCHDOG=1 through `notifier` every half `interval` for as long as
  // connections to every listening socket are accepted, until stop().
  void startWatchdog(std::chrono::microseconds interval,
                     ServiceNotifier notifier);

 private:
  Server() = default;
  // The sockets for `listen`, those already bound reused; `bound` gets the
  // new ones. On failure the new ones are closed again.
  Result<std::vector<int>> socketsFor(const std::vector<Endpoint>& listen,
                                      ListenSockets& bound);
  void closeUnused(const std::vector<Endpoint>& listen);
  // The sockets served for `settings` and a name for each: those handed
  // over, or those of its listen setting. `bound` gets the new ones.
  Result<std::vector<int>> socketsOf(const Settings& settings,
                                     ListenSockets& bound);
  void stopWatchdog();

  std::string path_;
  std::optional<std::string> credentialsDir_;
  std::shared_ptr<const Settings> settings_;
  std::optional<TlsCredentials> tls_;
  ListenSockets sockets_;
  std::vector<int> handed_;
  std::mutex watchdogMutex_;
  std::condition_variable watchdogWake_;
  bool watchdogStop_ = false;
  std::thread watchdog_;
  FailureLock failures_;
  ChangeBudget budget_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<Requests> requests_;
  std::unique_ptr<HttpService> service_;
};

}  // namespace ddns::server
