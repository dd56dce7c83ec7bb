// Applies the record changes that update requests ask for: one host's
// requests one at a time, in the order they arrived, different hosts' in
// parallel on a few worker threads. It knows each record's value for
// kKnownFor after it set or read it, so that an unchanged address costs no
// DNS exchange, and it sends an UPDATE only when the value differs.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/zone_primary.h"
#include "rules/rate_limits.h"

namespace ddns::server {

// How long a value the server set or read itself stands for the record's.
inline constexpr std::chrono::seconds kKnownFor{5};
// A known value answered from after this is read again in the background,
// so that a busy host's requests do not all wait on the query at kKnownFor.
inline constexpr std::chrono::seconds kRefreshAfter{4};
// How long a request may wait for its DNS exchanges, from its arrival.
inline constexpr std::chrono::seconds kAnswerWithin{10};

struct RecordChange {
  RecordType type = RecordType::kA;
  std::string address;  // a dotted quad, or RFC 5952 text
};

// What one request asks of one host.
struct HostChanges {
  std::string host;  // absolute and lowercase: "home.dyn.example.org."
  ZonePrimary primary;
  std::uint32_t ttl = 60;
  std::vector<RecordChange> changes;  // one per record type at most
};

enum class UpdateCode { kGood, kNochg, kAbuse, kDnserr };

struct UpdateResult {
  UpdateCode code = UpdateCode::kDnserr;
  std::string addresses;  // the changes' addresses, joined by ",", always
  std::string detail;     // kDnserr: the RCODE or the cause
};

class Updater {
 public:
  // Each record about to change takes room in `budget` (kAbuse when there is
  // none); a change the primary does not take gives it back. `budget` must
  // outlive the updater.
  Updater(std::size_t workers, ChangeBudget& budget);
  ~Updater();  // waits for the changes under way, which end at their deadline
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // kNochg at once when no request is queued for `host` and every change's
  // address is the record's known value; otherwise nothing. A known value
  // past kRefreshAfter is asked of `primary` again, behind the host's queue,
  // while it still answers.
  std::optional<UpdateResult> answerFromKnown(
      const std::string& host, const std::vector<RecordChange>& changes,
      const ZonePrimary& primary);

  // Queues the changes behind the host's earlier ones; `done` is called once,
  // on a worker thread, by `deadline` (a change that cannot start by then is
  // kDnserr, and each DNS exchange is bounded by it).
  void submit(HostChanges request, Deadline deadline,
              std::function<void(UpdateResult)> done);

  // Forgets every known value (the settings changed: a zone's primary may
  // be another).
  void forgetKnownValues();

  // True while no request is queued or under way.
  bool idle();

 private:
  struct Job {
    HostChanges request;
    Deadline deadline;
    std::function<void(UpdateResult)> done;  // none: a refresh of the values
  };
  struct Host {
    std::deque<Job> jobs;
    bool busy = false;         // a worker runs its front job
    std::size_t requests = 0;  // jobs queued or running that are requests
    bool refreshing = false;   // a refresh is queued or running
  };
  struct Known {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point at;
  };
  // A host's A and AAAA records, by RecordType.
  using KnownRecords = std::array<std::optional<Known>, 2>;

  void work();
  UpdateResult apply(const Job& job);
  void refresh(const Job& job);
  void queue(const std::string& name, Job job);
  std::optional<std::vector<std::string>> known(const std::string& host,
                                                RecordType type);
  void remember(const std::string& host, RecordType type,
                std::optional<std::vector<std::string>> addresses);

  ChangeBudget& budget_;
  // Shared by answerFromKnown, which every unchanged request asks.
  std::shared_mutex mutex_;
  std::condition_variable_any ready_;
  std::map<std::string, Host> hosts_;
  std::deque<std::string> readyHosts_;  // hosts with a job and no worker
  std::map<std::string, KnownRecords, std::less<>> known_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ddns::server
