// The requests the server answers, from what came over HTTP to its reply and
// its log line: the routes and their HTTP errors, the client's update and
// dyndns2's (source, limits, credentials, addresses, then the updater), the
// IP echo and the health check. It only wires the rules together.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/http_service.h"
#include "rules/rate_limits.h"
#include "settings.h"
#include "updater.h"

namespace ddns::server {

// A longer request target is answered 414.
inline constexpr std::size_t kMaxTarget = 4096;

enum class Route { kClient, kDyndns2, kCheckip, kHealthz };

// The route of a request, or the status of the HTTP error it gets: 414 for a
// target over kMaxTarget, 413 for a body, 404 for another path, 405 for a
// method other than GET, in that order.
struct Routed {
  Route route = Route::kHealthz;
  unsigned error = 0;      // 0: none
  std::string_view query;  // the part of the target after '?'
};
Routed routeRequest(std::string_view method, std::string_view target,
                    bool hasBody);

class Requests {
 public:
  // `updater` and `failures` must outlive this object.
  Requests(std::shared_ptr<const Settings> settings, Updater& updater,
           FailureLock& failures);
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // The settings from now on; requests already under way keep theirs.
  void useSettings(std::shared_ptr<const Settings> settings);
  std::shared_ptr<const Settings> settings();

  // Answers `request` through `reply`, at once or, when it waits on DNS,
  // from the updater's thread. Logs one line per request (one per host of a
  // dyndns2 request naming several).
  void handle(const HttpRequest& request, ReplySink reply);

 private:
  // Whether `source` is locked out now. Nothing can be while no
  // authentication failed within a lock's time, which spares the common
  // request the lock's own.
  bool locked(const IpAddress& source, Clock::time_point now);
  bool recordFailure(const IpAddress& source, Clock::time_point now);

  std::atomic<std::shared_ptr<const Settings>> settings_;
  Updater& updater_;
  FailureLock& failures_;
  std::atomic<Clock::time_point> lastFailure_{};
};

}  // namespace ddns::server
