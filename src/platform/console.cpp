#include "platform/console.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a line may wait for a reader of standard output that has stopped
// reading (a stuck pipe, a stalled log collector, a console window in which
// someone has started a selection) before it is dropped.
constexpr auto lineBound = std::chrono::seconds(2);

// A line that standard output takes at once is written by the caller. Any
// other goes out on a thread of its own, so that a write blocked on such a
// reader holds that thread alone, never the schedule. A line it has begun is
// finished whole once the reader drains; a line it has not begun within the
// bound is dropped. The thread is started the first time it is needed: a
// reader that keeps up never wakes it.
class Writer {
 public:
  static Writer& instance() {
    // Never destroyed: the thread may still be blocked at exit. A child
    // made by fork has no writer thread, so it starts its own.
    static std::mutex made;
    static Writer* writer = nullptr;
    static std::int64_t owner = 0;
    std::lock_guard lock(made);
    if (writer == nullptr || owner != processID()) {
      writer = new Writer;
      owner = processID();
    }
    return *writer;
  }

  void print(std::string line) {
    std::unique_lock lock(mutex_);
    // Nothing of the thread's is in flight, so this line cannot overtake one.
    if (!writing_ && !queued_ && writeToStandardOutputAtOnce(line)) return;
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return;  // no thread to wait on: the line is dropped, as when stuck
      }
      started_ = true;
    }
    auto deadline = Clock::now() + lineBound;
    // A reader already known to be stuck costs a line no wait at all.
    if (writing_ && Clock::now() - writingSince_ > lineBound) return;
    if (!changed_.wait_until(lock, deadline,
                             [this] { return !writing_ && !queued_; })) {
      return;
    }
    line_ = std::move(line);
    queued_ = true;
    std::uint64_t number = ++lines_;
    changed_.notify_all();
    changed_.wait_until(lock, deadline, [&] { return written_ >= number; });
    if (queued_) queued_ = false;  // not begun: dropped
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return queued_; });
      std::string line = std::move(line_);
      std::uint64_t number = lines_;
      queued_ = false;
      writing_ = true;
      writingSince_ = Clock::now();
      lock.unlock();
      writeToStandardOutput(line);
      lock.lock();
      writing_ = false;
      written_ = number;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string line_;
  bool started_ = false;
  bool queued_ = false;
  bool writing_ = false;
  Clock::time_point writingSince_;
  std::uint64_t lines_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace

void printLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  Writer::instance().print(std::move(whole));
}

void printLabelled(std::string_view label, std::string_view text) {
  std::string line;
  line.reserve(label.size() + 1 + text.size());
  line.append(label).append(" ").append(text);
  printLine(line);
}

}  // namespace ddns::platform
