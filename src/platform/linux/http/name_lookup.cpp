#include "platform/linux/http/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace ddns::platform {

using Clock = std::chrono::steady_clock;

// One name lookup through the system's resolver (getaddrinfo: /etc/hosts,
// search domains, IPv6 and whatever else the system is set up to use). It
// runs on a thread of its own that nobody waits for past the request's
// bound: a silent name server holds getaddrinfo for timeout times attempts
// of resolv.conf, and libcurl's own threaded resolver joins that thread.
struct NameLookup::Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Clock::time_point finishedAt;
  int status = 0;
  std::vector<std::string> addresses;  // IPv6 in brackets, as libcurl takes

  // Nothing when no thread can be started: the process is at its limit
  // of threads, and `why` says so.
  static std::shared_ptr<Lookup> start(const std::string& host,
                                       std::string& why) try {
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
      lookup->finishedAt = Clock::now();
      lookup->done.notify_all();
    }).detach();
    return lookup;
  } catch (const std::system_error& error) {
    why = error.what();
    return nullptr;
  }
};

bool isIPLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

namespace {

// How long a request waits for the resolver before an answer too old to
// serve as it is serves instead, as RFC 8767 has a resolver wait before it
// answers stale. The lookup goes on, and its answer serves the next request.
constexpr auto kStalePatience = std::chrono::seconds(2);
// A lookup that fails sooner than this was answered with a failure (SERVFAIL,
// REFUSED) or found no name server to ask: the resolver's smallest timeout
// for a silent one is a second.
constexpr auto kFailedAtOnce = std::chrono::milliseconds(900);
// The first pause before a lookup that failed at once is asked again; each
// later one is twice as long, so such a name server is asked a few times a
// request at most. One that the resolver gave up on after its own tries is
// asked again at once.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(500);

}  // namespace

std::optional<std::string> NameLookup::addressesOf(
    const std::string& host, bool isProxy, Clock::time_point deadline,
    std::vector<std::string>& addresses, bool* asked) {
  const auto now = Clock::now();
  forgetOlderThan(now - staleFor_, now - keptFor_);
  takeFinished(host);
  if (asked != nullptr) *asked = false;
  if (auto kept = answers_.find(host);
      kept != answers_.end() && kept->second.at >= now - keptFor_) {
    addresses = kept->second.addresses;
    return std::nullopt;
  }
  bool fresh = false;
  auto failure = ask(host, isProxy, deadline, true, addresses, fresh);
  if (asked != nullptr) *asked = fresh;
  return failure;
}

std::optional<std::string> NameLookup::addressesAfresh(
    const std::string& host, bool isProxy, Clock::time_point deadline,
    std::vector<std::string>& addresses) {
  const auto now = Clock::now();
  forgetOlderThan(now - staleFor_, now - keptFor_);
  bool asked = false;
  // Asked once: a network that lost its way to the server has most often
  // lost the name server too, and its pass is not drawn out to the bound.
  return ask(host, isProxy, deadline, false, addresses, asked);
}

void NameLookup::takeFinished(const std::string& host) {
  auto pending = lookups_.find(host);
  if (pending == lookups_.end() || !pending->second.lookup) return;
  std::shared_ptr<Lookup> lookup = pending->second.lookup;
  {
    std::lock_guard lock(lookup->mutex);
    if (!lookup->finished) return;
    // A failure that came after its request ended says nothing of the name
    // server now: the name is asked again.
    if (lookup->status == 0 && !lookup->addresses.empty()) {
      answers_[host] = {lookup->finishedAt, lookup->addresses};
    }
  }
  lookups_.erase(pending);
}

std::optional<std::string> NameLookup::ask(
    const std::string& host, bool isProxy, Clock::time_point deadline,
    bool staleServes, std::vector<std::string>& addresses, bool& asked) {
  const auto began = Clock::now();
  const std::string lookupOf =
      std::string(isProxy ? "proxy " : "") + "name lookup of \"" + host + "\"";
  const std::string quoted = "\"" + host + "\"";
  auto serveStale = [&] {
    auto kept = answers_.find(host);
    if (!staleServes || kept == answers_.end()) return false;
    addresses = kept->second.addresses;
    return true;
  };
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetryPause);
  // Why the last lookup that failed at once failed: what the request ends
  // with when the name server never answered better.
  std::optional<std::string> failedAtOnce;
  for (;;) {
    const auto tried = Clock::now();
    Pending& pending = lookups_[host];
    pending.asked = tried;
    if (!pending.lookup) {
      std::string why;
      pending.lookup = Lookup::start(host, why);
      if (!pending.lookup) {
        lookups_.erase(host);
        if (serveStale()) return std::nullopt;
        return "cannot start a thread to look up " +
               std::string(isProxy ? "the proxy " : "") + quoted + ": " + why;
      }
    }
    std::shared_ptr<Lookup> lookup = pending.lookup;
    auto waitUntil = deadline;
    if (staleServes && answers_.contains(host)) {
      waitUntil = std::min(deadline, began + kStalePatience);
    }
    int status = 0;
    std::vector<std::string> found;
    bool finished = false;
    {
      std::unique_lock lock(lookup->mutex);
      finished = lookup->done.wait_until(lock, waitUntil,
                                         [&] { return lookup->finished; });
      status = lookup->status;
      found = lookup->addresses;
    }
    if (!finished) {
      // Left running: its answer serves the next request.
      if (serveStale()) return std::nullopt;
      if (failedAtOnce) return *failedAtOnce;
      auto bound = std::chrono::round<std::chrono::seconds>(waitUntil - began);
      return lookupOf + ": the name server did not answer within " +
             std::to_string(std::max<long long>(1, bound.count())) + " s";
    }
    lookups_.erase(host);
    if (status == 0 && !found.empty()) {
      answers_[host] = {Clock::now(), found};
      addresses = std::move(found);
      asked = true;
      return std::nullopt;
    }
    // The name server's answer that the name does not exist, or has no
    // address: it stands, and what was kept for the name goes.
    if (status == EAI_NONAME) {
      answers_.erase(host);
      return std::string(isProxy ? "no such proxy name: " : "no such name: ") +
             quoted;
    }
    if (status == EAI_NODATA || status == 0) {
      answers_.erase(host);
      return std::string(isProxy ? "no address for the proxy name: "
                                 : "no address for the name: ") +
             quoted;
    }
    // The resolver gave up (no answer within its own tries, SERVFAIL, no
    // name server reachable).
    if (serveStale()) return std::nullopt;
    std::string failure = lookupOf + " failed: " + ::gai_strerror(status);
    if (!staleServes) return failure;
    if (Clock::now() - tried < kFailedAtOnce) {
      failedAtOnce = failure;
      if (Clock::now() + pause >= deadline) return failure;
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
  }
}

void NameLookup::forgetOlderThan(Clock::time_point oldestAnswer,
                                 Clock::time_point oldestLookup) {
  std::erase_if(answers_, [&](const auto& entry) {
    return entry.second.at < oldestAnswer;
  });
  // A lookup nobody asked for since is left to end on its own.
  std::erase_if(lookups_, [&](const auto& entry) {
    return entry.second.asked < oldestLookup;
  });
}

std::size_t NameLookup::hostsKept() const {
  return answers_.size() + lookups_.size();
}

}  // namespace ddns::platform
