#include "platform/linux/http/hop_names.h"

#include <curl/curl.h>

#include <algorithm>

namespace ddns::platform {

using Clock = std::chrono::steady_clock;

HopNames::~HopNames() { curl_slist_free_all(entries_); }

void HopNames::clear() {
  curl_easy_setopt(handle_, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(entries_);
  entries_ = nullptr;
  resolved_.clear();
}

std::optional<std::string> HopNames::resolve(const std::string& host, int port,
                                             bool isProxy,
                                             Clock::time_point deadline) {
  if (isIPLiteral(host)) return std::nullopt;
  std::vector<std::string> addresses;
  // While the resolver fails, an earlier answer serves, and that covers the
  // kept connections too: each was made from an answer no older than its
  // lifetime, and libcurl reuses one by host and port before it looks at
  // the addresses handed over here.
  bool asked = false;
  if (auto failure =
          names_.addressesOf(host, isProxy, deadline, addresses, &asked)) {
    return failure;
  }
  resolved_.push_back({host, isProxy, addresses, asked});
  // Handed over as libcurl's DNS cache entries for this hop, replacing any
  // older ones.
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    entry += (i == 0 ? "" : ",") + addresses[i];
  }
  entries_ = curl_slist_append(entries_, entry.c_str());
  curl_easy_setopt(handle_, CURLOPT_RESOLVE, entries_);
  return std::nullopt;
}

bool HopNames::lookUpAfresh(Clock::time_point deadline) {
  auto sorted = [](std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  bool moved = false;
  for (auto& name : resolved_) {
    if (name.asked) continue;
    std::vector<std::string> addresses;
    if (names_.addressesAfresh(name.host, name.isProxy, deadline, addresses)) {
      continue;
    }
    moved |= sorted(addresses) != sorted(name.addresses);
  }
  return moved;
}

}  // namespace ddns::platform
