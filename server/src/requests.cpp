/*
 * Turns an HTTP request into one reply and its log lines. The handler takes a snapshot of the
 * settings, routes the target and works out the source address, then answers on the spot or hands
 * record changes to the updater, whose callback logs and replies later. On the update routes the
 * lock is checked before credentials, and known values are tried before anything is submitted. A
 * dyndns2 request fans out into an update per accepted host, and a shared join gathers their lines
 * into a single reply.
 */
#include "requests.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "rules/addresses.h"
#include "rules/names.h"
#include "rules/query.h"
#include "rules/replies.h"

namespace ddns::server {
namespace {

// Logged for both update routes but sent only in the client's reply: a dyndns2 line carries just
// its outcome.
constexpr const char* kSourceLocked =
    "too many failed authentications from this address; try again later";
constexpr const char* kHostOverBudget =
    "too many changes of this host within the hour; try again later";

// Drops one trailing dot, so "home.example.org." shows as "home.example.org"; the empty check
// comes first because back() needs a character.
std::string shownName(std::string_view canonical) {
  std::string name(canonical);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Gives at most two changes, A before AAAA, and an empty list when the pair holds neither address.
std::vector<RecordChange> recordChanges(const AddressPair& pair) {
  std::vector<RecordChange> changes;
  if (pair.ipv4) changes.push_back({RecordType::kA, formatAddress(*pair.ipv4)});
  if (pair.ipv6) {
    changes.push_back({RecordType::kAAAA, formatAddress(*pair.ipv6)});
  }
  return changes;
}

// What the updater needs to apply `changes` (the zone's primary and TTL),
// made only once the known values cannot answer.
HostChanges hostChanges(const Settings& settings, const HostSettings& host,
                        std::vector<RecordChange> changes) {
  const ZoneSettings& zone = settings.zoneOf(host);
  return {host.name, zone.primary, zone.ttl, std::move(changes)};
}

// With no default case, a compiler that checks enum switches can point out a code added later; a
// value outside the enumerators ends as k911.
Outcome outcomeOf(UpdateCode code) {
  switch (code) {
    case UpdateCode::kGood:
      return Outcome::kGood;
    case UpdateCode::kNochg:
      return Outcome::kNochg;
    case UpdateCode::kAbuse:
      return Outcome::kAbuse;
    case UpdateCode::kDnserr:
      return Outcome::kDnserr;
  }
  return Outcome::k911;
}

// The detail an update's outcome carries in the client's reply and the log.
std::string detailOf(const UpdateResult& result) {
  switch (result.code) {
    case UpdateCode::kGood:
    case UpdateCode::kNochg:
      return result.addresses;
    case UpdateCode::kAbuse:
      return kHostOverBudget;
    case UpdateCode::kDnserr:
      return result.detail;
  }
  return "";
}

// The numbers are written out in the text, so it does not follow a change of the lock's limits.
std::string failureNote(bool locksNow) {
  return locksNow ? "the 10th failure within 10 minutes: locked for 10 minutes"
                  : "";
}

// The views point into `texts`, which must stay alive and unchanged while they are used.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// Runs the updates of one dyndns2 request, one for each of its hosts, and
// sends its reply once the last has its line.
class Dyndns2Join : public std::enable_shared_from_this<Dyndns2Join> {
 public:
  // Every host has its slot from the start, so the reply keeps the order of the request's names
  // whatever order the updates finish in.
  Dyndns2Join(std::size_t hosts, ReplySink reply, std::string source)
      : lines_(hosts), reply_(std::move(reply)), source_(std::move(source)) {}

  // Sets host `index`'s line now.
  void set(std::size_t index, HostLine line) {
    // An earlier host's callback may write its line while the request's own thread settles a later
    // host from known values.
    std::lock_guard lock(mutex_);
    lines_[index] = std::move(line);
  }

  // Host `index`'s line comes from `result`, once known.
  void await(std::size_t index, Updater& updater, const Settings& settings,
             const HostSettings& host, std::vector<RecordChange> changes,
             Deadline deadline) {
    // A known answer leaves pending_ alone: the caller's own hold still keeps the reply back.
    if (auto known = updater.answerFromKnown(host.name, changes,
                                             settings.zoneOf(host).primary)) {
      finish(index, host.name, *known);
      return;
    }
    {
      // Counted before submitting, since the callback may run before submit returns; counted
      // later, it could bring pending_ to 0 and send the reply with lines missing.
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    // The callback owns a share of the join and a copy of the host's name, so it needs nothing
    // from the call that submitted it.
    updater.submit(
        hostChanges(settings, host, std::move(changes)), deadline,
        [self = shared_from_this(), index, host = host.name](UpdateResult r) {
          // The line must be in place before the hold is given up, as that release may send the
          // reply.
          self->finish(index, host, r);
          self->release();
        });
  }

  // Called once every line is set or awaited.
  void release() {
    std::vector<HostLine> lines;
    {
      std::lock_guard lock(mutex_);
      // With three hosts, one known and two submitted, pending_ rises from 1 to 3; two callbacks
      // and the caller each take one off, and whichever comes last replies.
      if (--pending_ != 0) return;
      lines = lines_;
    }
    // Called after the mutex is let go, so the sink does not run under the join's lock.
    reply_(dyndns2Reply(lines));
  }

 private:
  // The log line carries the result's addresses either way; the cause goes to the log only on
  // failure, and the reply line then has no address.
  void finish(std::size_t index, const std::string& host,
              const UpdateResult& result) {
    Outcome outcome = outcomeOf(result.code);
    bool published = outcome == Outcome::kGood || outcome == Outcome::kNochg;
    logRequest({source_, shownName(host), std::string(outcomeCode(outcome)),
                result.addresses, published ? "" : detailOf(result)});
    set(index, {outcome, published ? result.addresses : ""});
  }

  std::mutex mutex_;
  std::vector<HostLine> lines_;
  std::size_t pending_ = 1;  // updates awaited, and the caller's own hold
  ReplySink reply_;
  std::string source_;
};

}  // namespace

Routed routeRequest(std::string_view method, std::string_view target,
                    bool hasBody) {
  Routed routed;
  if (target.size() > kMaxTarget) {
    routed.error = 414;
    return routed;
  }
  if (hasBody) {
    routed.error = 413;
    return routed;
  }
  std::string_view path = target;
  // Splits at the first '?' only: "/nic/update?a=b?c" gives the query "a=b?c". The query is a view
  // into `target`, which must outlive the result.
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    path = target.substr(0, mark);
    routed.query = target.substr(mark + 1);
  }
  if (path == "/ddnsapi.php") {
    routed.route = Route::kClient;
  } else if (path == "/nic/update") {
    routed.route = Route::kDyndns2;
  } else if (path == "/checkip") {
    routed.route = Route::kCheckip;
  } else if (path == "/healthz") {
    routed.route = Route::kHealthz;
  } else {
    routed.error = 404;
    return routed;
  }
  // The route stays set beside the 405, so callers must look at the error first.
  if (method != "GET") routed.error = 405;
  return routed;
}

Requests::Requests(std::shared_ptr<const Settings> settings, Updater& updater,
                   FailureLock& failures)
    : settings_(std::move(settings)), updater_(updater), failures_(failures) {}

void Requests::useSettings(std::shared_ptr<const Settings> settings) {
  settings_.store(std::move(settings));
}

std::shared_ptr<const Settings> Requests::settings() {
  return settings_.load();
}

bool Requests::locked(const IpAddress& source, Clock::time_point now) {
  // One time is shared by all sources, so a failure from any address sends every source to the
  // full check for kLockedFor. The shortcut can only say "not locked".
  if (now - lastFailure_.load() >= FailureLock::kLockedFor) return false;
  return failures_.locked(source, now);
}

bool Requests::recordFailure(const IpAddress& source, Clock::time_point now) {
  // Stored first: otherwise another thread could take the shortcut past a lock that was already
  // recorded.
  lastFailure_.store(now);
  return failures_.recordFailure(source, now);
}

void Requests::handle(const HttpRequest& request, ReplySink reply) {
  // This pointer keeps the settings alive for the references and pointers used below, even if
  // useSettings swaps them meanwhile.
  std::shared_ptr<const Settings> settings = this->settings();
  // The lock check, a recorded failure and the updater's deadline all count from this one moment,
  // so time spent parsing comes out of kAnswerWithin.
  auto now = Clock::now();
  Routed routed = routeRequest(request.method, request.target, request.hasBody);
  IpAddress peer = parseAddress(request.peer).value_or(IpAddress{});
  // These errors are answered before the forwarded addresses are read, so their log line names the
  // peer, even when that is a proxy.
  if (routed.error != 0) {
    std::string detail;
    Reply answer = statusReply(routed.error);
    if (routed.error == 405) {
      detail = "method " + request.method;
      answer.headers.push_back({"Allow", "GET"});
    } else if (routed.error == 404) {
      // Only the path is logged, as a query can carry a token. Without a '?' find gives npos, and
      // substr keeps the whole target.
      detail = "path " + request.target.substr(0, request.target.find('?'));
    }
    logRequest({request.peer, "", std::to_string(routed.error), "", detail});
    reply(std::move(answer));
    return;
  }

  auto source = requestSource(peer, views(request.forwardedFor),
                              settings->trustedProxies);
  if (source.error) {
    logRequest({request.peer, "", "badrequest", "",
                "X-Forwarded-For: " + source.error->text});
    // The refusal takes the form of the route's usual replies: a client reply, a dyndns2 line, or
    // a bare 400.
    switch (routed.route) {
      case Route::kClient:
        reply(clientReply(Outcome::kBadrequest, source.error->text));
        return;
      case Route::kDyndns2:
        reply(dyndns2Reply({{Outcome::kBadrequest, ""}}));
        return;
      case Route::kCheckip:
      case Route::kHealthz:
        reply(statusReply(400));
        return;
    }
    return;
  }
  std::string sourceText = formatAddress(source.value);

  switch (routed.route) {
    case Route::kHealthz:
      logRequest({sourceText, "", "healthz", "", ""});
      reply(statusReply(200));
      return;
    case Route::kCheckip:
      logRequest({sourceText, "", "checkip", sourceText, ""});
      reply(checkipReply(source.value));
      return;
    // The only case that leaves the switch; the code after it serves this route alone.
    case Route::kClient:
      break;
    case Route::kDyndns2: {
      // Parsed before the lock check because the number of hosts sets the number of abuse lines; a
      // parse error is reported only after the lock and missing credentials.
      auto parsed = parseDyndns2Request(routed.query);
      // A locked source gets one abuse line for each host it names.
      if (locked(source.value, now)) {
        logRequest({sourceText, "", "abuse", "", kSourceLocked});
        // Three names give 3 lines; a query that does not parse, or names no host, still gives 1.
        std::size_t hosts =
            parsed.error
                ? 1
                : std::max<std::size_t>(1, parsed.value.hostnames.size());
        reply(dyndns2Reply(
            std::vector<HostLine>(hosts, HostLine{Outcome::kAbuse, ""})));
        return;
      }
      BasicCredentials credentials =
          parseBasicCredentials(request.authorization);
      // Missing credentials draw a challenge and are not recorded as a failure.
      if (credentials.state == BasicCredentials::State::kAbsent) {
        logRequest({sourceText, "", "401", "", "no credentials"});
        reply(dyndns2Challenge());
        return;
      }
      if (parsed.error) {
        logRequest({sourceText, "", "badrequest", "", parsed.error->text});
        reply(dyndns2Reply({{Outcome::kBadrequest, ""}}));
        return;
      }
      const auto& names = parsed.value.hostnames;
      if (names.empty()) {
        logRequest({sourceText, "", "notfqdn", "", "no hostname"});
        reply(dyndns2Reply({{Outcome::kNotfqdn, ""}}));
        return;
      }
      auto pair = addressesToPublish(parsed.value.addresses, source.value,
                                     settings->allowPrivateAddresses);
      // From here on only the join replies; the lines set below merely fill its slots.
      auto join =
          std::make_shared<Dyndns2Join>(names.size(), reply, sourceText);
      bool failed = false;
      // Failed hosts are kept too, as null pointers: their log line needs locksNow, known only
      // once every name has been judged.
      std::vector<std::pair<std::size_t, const HostSettings*>> accepted;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!isHostName(names[i])) {
          logRequest({sourceText, names[i], "notfqdn", "", ""});
          join->set(i, {Outcome::kNotfqdn, ""});
          continue;
        }
        // Credentials in any state but kPresent skip the lookup and count as failed for the host.
        const HostSettings* host =
            credentials.state == BasicCredentials::State::kPresent
                ? authenticateHost(*settings, names[i], credentials.password)
                : nullptr;
        if (host == nullptr) {
          failed = true;
          join->set(i, {Outcome::kBadauth, ""});
          accepted.push_back({i, nullptr});
          continue;
        }
        // Checked after authentication, so that only a host whose credentials hold is told notip.
        if (pair.error) {
          logRequest({sourceText, shownName(host->name), "notip", "",
                      pair.error->text});
          join->set(i, {Outcome::kNotip, ""});
          continue;
        }
        accepted.push_back({i, host});
      }
      // One failure is recorded per request, however many hosts failed: five wrong names count
      // once, and all five log lines carry the same note.
      bool locksNow = failed && recordFailure(source.value, now);
      for (const auto& [i, host] : accepted) {
        if (host == nullptr) {
          logRequest(
              {sourceText, names[i], "badauth", "", failureNote(locksNow)});
          continue;
        }
        // pair.value is valid here: with an address error no host reaches this list with a
        // pointer.
        join->await(i, updater_, *settings, *host, recordChanges(pair.value),
                    now + kAnswerWithin);
      }
      // Gives up the caller's own hold. If no update is pending the reply goes out now, otherwise
      // with the last callback.
      join->release();
      return;
    }
  }

  // The client's request.
  if (locked(source.value, now)) {
    logRequest({sourceText, "", "abuse", "", kSourceLocked});
    reply(clientReply(Outcome::kAbuse, kSourceLocked));
    return;
  }
  auto parsed = parseClientRequest(routed.query);
  if (parsed.error) {
    logRequest({sourceText, "", "badrequest", "", parsed.error->text});
    reply(clientReply(Outcome::kBadrequest, parsed.error->text));
    return;
  }
  const ClientRequest& asked = parsed.value;
  const HostSettings* host =
      authenticateHost(*settings, asked.domain, asked.token);
  if (host == nullptr) {
    bool locksNow = recordFailure(source.value, now);
    logRequest({sourceText, asked.domain, "badauth", asked.addr,
                failureNote(locksNow)});
    reply(clientReply(Outcome::kBadauth, ""));
    return;
  }
  std::string name = shownName(host->name);
  std::vector<std::string> given;
  // An empty addr is left out, so that addressesToPublish gets an empty list and the source
  // address rather than an empty text to parse.
  if (!asked.addr.empty()) given.push_back(asked.addr);
  auto pair =
      addressesToPublish(given, source.value, settings->allowPrivateAddresses);
  if (pair.error) {
    logRequest({sourceText, name, "notip", asked.addr, pair.error->text});
    reply(clientReply(Outcome::kNotip, pair.error->text));
    return;
  }
  // Captures copies only, because it may run on the updater's thread after this call and its
  // request are gone.
  auto finish = [sourceText, name, reply](const UpdateResult& result) {
    Outcome outcome = outcomeOf(result.code);
    bool published = outcome == Outcome::kGood || outcome == Outcome::kNochg;
    logRequest({sourceText, name, std::string(outcomeCode(outcome)),
                result.addresses, published ? "" : detailOf(result)});
    reply(clientReply(outcome, detailOf(result)));
  };
  std::vector<RecordChange> changes = recordChanges(pair.value);
  if (auto known = updater_.answerFromKnown(host->name, changes,
                                            settings->zoneOf(*host).primary)) {
    finish(*known);
    return;
  }
  // The changes are moved only here, once answerFromKnown has had its look at them.
  updater_.submit(hostChanges(*settings, *host, std::move(changes)),
                  now + kAnswerWithin, finish);
}

}  // namespace ddns::server
