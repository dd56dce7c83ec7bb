#include "platform/name_lookup.h"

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
      lookup->done.notify_all();
    }).detach();
    return lookup;
  } catch (const std::system_error& error) {
    why = error.what();
    return nullptr;
  }

  bool hasFinished() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

bool isIPLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

std::optional<std::string> NameLookup::addressesOf(
    const std::string& host, bool isProxy, Clock::time_point deadline,
    std::vector<std::string>& addresses) {
  const auto now = Clock::now();
  forgetOlderThan(now - keptFor_);
  if (auto kept = answers_.find(host); kept != answers_.end()) {
    addresses = kept->second.addresses;
    return std::nullopt;
  }
  Pending& pending = lookups_[host];
  pending.asked = now;
  // A lookup left from an earlier request is joined only while it runs: one
  // that has ended since, failed, says nothing of the name server now.
  if (pending.lookup && pending.lookup->hasFinished()) pending.lookup.reset();
  if (!pending.lookup) {
    std::string why;
    pending.lookup = Lookup::start(host, why);
    if (!pending.lookup) {
      lookups_.erase(host);
      return std::string("cannot start a thread to look up ") +
             (isProxy ? "the proxy " : "") + "\"" + host + "\": " + why;
    }
  }
  std::shared_ptr<Lookup> lookup = pending.lookup;
  int status = 0;
  {
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline,
                                 [&] { return lookup->finished; })) {
      return std::string(isProxy ? "proxy " : "") + "name lookup of \"" + host +
             "\" got no answer from the name server in time";
    }
    status = lookup->status;
    addresses = lookup->addresses;
  }
  lookups_.erase(host);
  if (status != 0 || addresses.empty()) {
    return std::string(isProxy ? "Could not resolve proxy: "
                               : "Could not resolve host: ") +
           host;
  }
  answers_[host] = {Clock::now(), addresses};
  return std::nullopt;
}

void NameLookup::forgetOlderThan(Clock::time_point oldest) {
  std::erase_if(answers_,
                [&](const auto& entry) { return entry.second.at < oldest; });
  // A lookup nobody asked for since is left to end on its own.
  std::erase_if(lookups_,
                [&](const auto& entry) { return entry.second.asked < oldest; });
}

std::size_t NameLookup::hostsKept() const {
  return answers_.size() + lookups_.size();
}

}  // namespace ddns::platform
