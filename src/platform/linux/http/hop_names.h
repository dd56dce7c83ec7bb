// The names one hop needs, looked up within the request's bounds and handed
// to libcurl as its DNS cache entries for that hop: libcurl's own lookups
// join a resolver thread that a silent name server holds well past them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/http/name_lookup.h"

struct curl_slist;

namespace ddns::platform {

class HopNames {
 public:
  // `handle` is libcurl's easy handle.
  explicit HopNames(void* handle) : handle_(handle) {}
  ~HopNames();
  HopNames(const HopNames&) = delete;
  HopNames& operator=(const HopNames&) = delete;

  // Forgets the names handed over for the hop before.
  void clear();
  // Looks `host` up for the hop about to start and hands the addresses to
  // libcurl for `port`, beside those of the hop's other names; returns the
  // reason when that fails or runs past `deadline` (the hop's connect bound,
  // which covers its lookups, or the request's, whichever ends first).
  std::optional<std::string> resolve(
      const std::string& host, int port, bool isProxy,
      std::chrono::steady_clock::time_point deadline);
  // Asks afresh for each name of this hop whose addresses came from an
  // earlier answer; true when an answer differs from what was handed over.
  bool lookUpAfresh(std::chrono::steady_clock::time_point deadline);

 private:
  struct Resolved {
    std::string host;
    bool isProxy = false;
    std::vector<std::string> addresses;
    bool asked = false;  // the resolver gave them for this hop
  };

  void* handle_;
  NameLookup names_;
  curl_slist* entries_ = nullptr;
  std::vector<Resolved> resolved_;  // the names handed over for this hop
};

}  // namespace ddns::platform
