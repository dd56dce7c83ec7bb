#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/windows_text.h"

namespace ddns::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a line may wait for a reader of standard output that has stopped
// reading (a stuck pipe, a stalled log collector, a console window in which
// someone has started a selection) before it is dropped.
constexpr auto lineBound = std::chrono::seconds(2);

// One write call for the whole line, to the console as UTF-16 or to a file or
// pipe as the UTF-8 bytes themselves.
void writeWhole(HANDLE out, const std::string& whole) {
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows UTF-16 whatever its code page.
    std::wstring wide = widen(whole);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written,
                  nullptr);
    return;
  }
  // A file or a pipe gets the UTF-8 bytes as they are: no CRLF, no BOM.
  const char* data = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(left), &written, nullptr) ||
        written == 0) {
      return;
    }
    data += written;
    left -= written;
  }
}

// Lines go out on a thread of their own, so that a write blocked on such a
// reader holds that thread alone, never the schedule. A line it has begun
// is finished whole once the reader drains; a line it has not begun within
// the bound is dropped.
class Writer {
 public:
  static Writer& instance() {
    // Never destroyed: the thread may still be blocked at exit.
    static Writer* writer = new Writer;
    return *writer;
  }

  void print(HANDLE out, std::string line) {
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + lineBound;
    // A reader already known to be stuck costs a line no wait at all.
    if (writing_ && Clock::now() - writingSince_ > lineBound) return;
    if (!changed_.wait_until(lock, deadline,
                             [this] { return !writing_ && !queued_; })) {
      return;
    }
    out_ = out;
    line_ = std::move(line);
    queued_ = true;
    std::uint64_t number = ++lines_;
    changed_.notify_all();
    changed_.wait_until(lock, deadline, [&] { return written_ >= number; });
    if (queued_) queued_ = false;  // not begun: dropped
  }

 private:
  Writer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return queued_; });
      std::string line = std::move(line_);
      HANDLE out = out_;
      std::uint64_t number = lines_;
      queued_ = false;
      writing_ = true;
      writingSince_ = Clock::now();
      lock.unlock();
      writeWhole(out, line);
      lock.lock();
      writing_ = false;
      written_ = number;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  HANDLE out_ = nullptr;
  std::string line_;
  bool queued_ = false;
  bool writing_ = false;
  Clock::time_point writingSince_;
  std::uint64_t lines_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace

void printLine(std::string_view line) {
  // Looked up for each line: standard output may be changed while running.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  Writer::instance().print(out, std::move(whole));
}

}  // namespace ddns::platform
