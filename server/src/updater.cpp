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

}  // namespace

Updater::Updater(std::size_t workers, ChangeBudget& budget) : budget_(budget) {
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

Updater::~Updater() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::optional<UpdateResult> Updater::answerFromKnown(
    const HostChanges& request) {
  std::lock_guard lock(mutex_);
  if (hosts_.count(request.host) != 0) return std::nullopt;
  auto now = Clock::now();
  for (const auto& change : request.changes) {
    auto found = known_.find({request.host, change.type});
    if (found == known_.end() || now - found->second.at >= kKnownFor ||
        !holdsOnly(found->second.addresses, change.address)) {
      return std::nullopt;
    }
  }
  return UpdateResult{UpdateCode::kNochg, joined(request.changes), ""};
}

void Updater::submit(HostChanges request, Deadline deadline,
                     std::function<void(UpdateResult)> done) {
  {
    std::lock_guard lock(mutex_);
    std::string name = request.host;
    Host& host = hosts_[name];
    host.jobs.push_back({std::move(request), deadline, std::move(done)});
    if (!host.busy && host.jobs.size() == 1) readyHosts_.push_back(name);
  }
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
    Host& host = hosts_[name];
    host.busy = true;
    Job job = std::move(host.jobs.front());
    host.jobs.pop_front();
    ++running_;
    lock.unlock();

    UpdateResult result = apply(job);
    job.done(std::move(result));

    lock.lock();
    --running_;
    host.busy = false;
    if (host.jobs.empty()) {
      hosts_.erase(name);
    } else {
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
    if (!budget_.tryReserve(request.host, reservedAt)) {
      overBudget = true;
      continue;
    }
    auto replaced = replaceRecord(request.primary, request.host, change.type,
                                  change.address, request.ttl, job.deadline);
    if (replaced.error) {
      budget_.release(request.host, reservedAt);
      remember(request.host, change.type, std::nullopt);
      return {UpdateCode::kDnserr, joined(request.changes),
              replaced.error->text};
    }
    remember(request.host, change.type,
             std::vector<std::string>{change.address});
    changed = true;
  }
  UpdateCode code = overBudget ? UpdateCode::kAbuse
                    : changed  ? UpdateCode::kGood
                               : UpdateCode::kNochg;
  return {code, joined(request.changes), ""};
}

std::optional<std::vector<std::string>> Updater::known(const std::string& host,
                                                       RecordType type) {
  std::lock_guard lock(mutex_);
  auto found = known_.find({host, type});
  if (found == known_.end() || Clock::now() - found->second.at >= kKnownFor) {
    return std::nullopt;
  }
  return found->second.addresses;
}

void Updater::remember(const std::string& host, RecordType type,
                       std::optional<std::vector<std::string>> addresses) {
  std::lock_guard lock(mutex_);
  if (addresses) {
    known_[{host, type}] = {std::move(*addresses), Clock::now()};
  } else {
    known_.erase({host, type});
  }
}

}  // namespace ddns::server
