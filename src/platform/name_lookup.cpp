#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

bool isIPLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

std::optional<std::string> NameLookup::addressesOf(
    const std::string& host, bool isProxy, Clock::time_point deadline,
    std::vector<std::string>& addresses) {
  // Kept for a minute, as libcurl's own DNS cache keeps them, so that
  // requests in a row do not each start a lookup.
  if (auto kept = answers_.find(host);
      kept != answers_.end() &&
      Clock::now() - kept->second.at < std::chrono::seconds(60)) {
    addresses = kept->second.addresses;
    return std::nullopt;
  }
  answers_.erase(host);
  std::shared_ptr<Lookup> lookup = lookups_[host];
  if (!lookup) lookup = lookups_[host] = Lookup::start(host);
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
  lookups_.erase(host);
  if (status != 0 || addresses.empty()) {
    return std::string(isProxy ? "Could not resolve proxy: "
                               : "Could not resolve host: ") +
           host;
  }
  answers_[host] = {Clock::now(), addresses};
  return std::nullopt;
}

}  // namespace ddns::platform
