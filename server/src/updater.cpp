/*
 * A request is answered from known_ by answerFromKnown or put in its host's deque by submit, and
 * readyHosts_ lists the hosts whose next job waits for a worker. A worker takes one host, runs its
 * front job with mutex_ released, and lists the host again if more jobs wait. apply and refresh
 * store what the primary answered through remember, where later requests find it.
 */
#include "updater.h"

#include <utility>

namespace ddns::server {
namespace {

std::string joined(const std::vector<RecordChange>& changes) {
  std::string text;
  for (const auto& change : changes) {
    if (!text.empty()) text += ",";
    text += change.address;
  }
  return text;
}

bool holdsOnly(const std::vector<std::string>& addresses,
               const std::string& address) {
  return addresses.size() == 1 && addresses.front() == address;
}

std::size_t slot(RecordType type) {
  switch (type) {
    case RecordType::kA:
      return 0;
    case RecordType::kAAAA:
      return 1;
  }
  return 0;
}

}  // namespace

Updater::Updater(std::size_t workers, ChangeBudget& budget) : budget_(budget) {
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

// Workers leave only once readyHosts_ is empty, so jobs still queued run too before the joins
// return. Setting stopping_ under the lock keeps a worker that is about to wait from missing the
// wake-up.
Updater::~Updater() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::optional<UpdateResult> Updater::answerFromKnown(
    const std::string& host, const std::vector<RecordChange>& changes,
    const ZonePrimary& primary) {
  bool stale = false;
  {
    std::shared_lock lock(mutex_);
    auto queued = hosts_.find(host);
    // A queued request may be about to change the record, so the known value cannot answer for a
    // later one; a queued refresh does not count.
    if (queued != hosts_.end() && queued->second.requests != 0) {
      return std::nullopt;
    }
    auto now = Clock::now();
    auto found = known_.find(host);
    if (found == known_.end()) return std::nullopt;
    for (const auto& change : changes) {
      const auto& known = found->second[slot(change.type)];
      // A value 4.5 s old still answers and asks for a refresh; one 5 s old does not answer.
      if (!known || now - known->at >= kKnownFor ||
          !holdsOnly(known->addresses, change.address)) {
        return std::nullopt;
      }
      stale = stale || now - known->at >= kRefreshAfter;
    }
    stale = stale && (queued == hosts_.end() || !queued->second.refreshing);
  }
  if (stale) {
    // A shared lock cannot be upgraded, and another thread may queue the refresh between the two
    // locks, so refreshing is tested again.
    std::lock_guard lock(mutex_);
    Host& entry = hosts_[host];
    if (!entry.refreshing) {
      entry.refreshing = true;
      queue(host, {{host, primary, 0, changes},
                   Clock::now() + std::chrono::seconds(5),
                   nullptr});
    }
  }
  return UpdateResult{UpdateCode::kNochg, joined(changes), ""};
}

void Updater::submit(HostChanges request, Deadline deadline,
                     std::function<void(UpdateResult)> done) {
  {
    std::lock_guard lock(mutex_);
    std::string name = request.host;
    ++hosts_[name].requests;
    queue(name, {std::move(request), deadline, std::move(done)});
  }
  ready_.notify_one();
}

// The caller holds mutex_. A busy host is listed again by work, and one with earlier jobs is
// listed already, so a name stands in readyHosts_ at most once and no two workers share a host.
void Updater::queue(const std::string& name, Job job) {
  Host& host = hosts_[name];
  host.jobs.push_back(std::move(job));
  if (!host.busy && host.jobs.size() == 1) readyHosts_.push_back(name);
  ready_.notify_one();
}

void Updater::forgetKnownValues() {
  std::lock_guard lock(mutex_);
  known_.clear();
}

bool Updater::idle() {
  std::lock_guard lock(mutex_);
  return hosts_.empty() && running_ == 0;
}

void Updater::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !readyHosts_.empty(); });
    if (readyHosts_.empty()) return;
    std::string name = std::move(readyHosts_.front());
    readyHosts_.pop_front();
    // The reference stays valid while the lock is released: a map insertion moves no element, and
    // only the worker that runs a host erases it.
    Host& host = hosts_[name];
    host.busy = true;
    Job job = std::move(host.jobs.front());
    host.jobs.pop_front();
    ++running_;
    lock.unlock();

    if (job.done) {
      job.done(apply(job));
    } else {
      refresh(job);
    }

    lock.lock();
    --running_;
    host.busy = false;
    if (job.done) {
      --host.requests;
    } else {
      host.refreshing = false;
    }
    if (host.jobs.empty()) {
      hosts_.erase(name);
    } else {
      // The host goes to the back: with one worker, three jobs of A and then one of B run as A, B,
      // A, A.
      readyHosts_.push_back(name);
      ready_.notify_one();
    }
  }
}

UpdateResult Updater::apply(const Job& job) {
  const HostChanges& request = job.request;
  bool changed = false, overBudget = false;
  for (const auto& change : request.changes) {
    if (Clock::now() >= job.deadline) {
      return {UpdateCode::kDnserr, joined(request.changes),
              "no time left within the request's 10 s to ask the primary"};
    }
    auto current = known(request.host, change.type);
    if (!current) {
      auto asked = currentAddresses(request.primary, request.host, change.type,
                                    job.deadline);
      if (asked.error) {
        remember(request.host, change.type, std::nullopt);
        return {UpdateCode::kDnserr, joined(request.changes),
                asked.error->text};
      }
      current = std::move(asked.value);
      remember(request.host, change.type, current);
    }
    if (holdsOnly(*current, change.address)) continue;
    auto reservedAt = Clock::now();
    // Room is taken before the UPDATE is sent. A record that finds none is skipped, and the
    // remaining ones are still tried.
    if (!budget_.tryReserve(request.host, reservedAt)) {
      overBudget = true;
      continue;
    }
    auto replaced = replaceRecord(request.primary, request.host, change.type,
                                  change.address, request.ttl, job.deadline);
    if (replaced.error) {
      budget_.release(request.host, reservedAt);
      // The primary may have applied the UPDATE although its answer was lost, so the old value is
      // forgotten and the next request asks again.
      remember(request.host, change.type, std::nullopt);
      return {UpdateCode::kDnserr, joined(request.changes),
              replaced.error->text};
    }
    remember(request.host, change.type,
             std::vector<std::string>{change.address});
    changed = true;
  }
  // kAbuse outranks kGood: when the A record was set and the AAAA record found no room, the result
  // is kAbuse although the new A stands.
  UpdateCode code = overBudget ? UpdateCode::kAbuse
                    : changed  ? UpdateCode::kGood
                               : UpdateCode::kNochg;
  return {code, joined(request.changes), ""};
}

void Updater::refresh(const Job& job) {
  const HostChanges& request = job.request;
  for (const auto& change : request.changes) {
    auto asked = currentAddresses(request.primary, request.host, change.type,
                                  job.deadline);
    // A failed read leaves the value to run out: the next request after
    // that asks, and answers for the failure.
    if (!asked.error) remember(request.host, change.type, asked.value);
  }
}

std::optional<std::vector<std::string>> Updater::known(const std::string& host,
                                                       RecordType type) {
  std::shared_lock lock(mutex_);
  auto found = known_.find(host);
  if (found == known_.end()) return std::nullopt;
  const auto& known = found->second[slot(type)];
  if (!known || Clock::now() - known->at >= kKnownFor) return std::nullopt;
  return known->addresses;
}

void Updater::remember(const std::string& host, RecordType type,
                       std::optional<std::vector<std::string>> addresses) {
  std::lock_guard lock(mutex_);
  if (addresses) {
    known_[host][slot(type)] = Known{std::move(*addresses), Clock::now()};
  } else if (auto found = known_.find(host); found != known_.end()) {
    found->second[slot(type)].reset();
  }
}

}  // namespace ddns::server
