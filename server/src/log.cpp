#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace ddns::server {
namespace {

// Enough for a burst of a few seconds at full rate; past it lines are dropped
// rather than holding a request up behind a stalled reader.
constexpr std::size_t kQueuedLines = 16384;
// A token is 32 hexadecimal digits and a hash 64: no field of a line holds
// such a run otherwise (an IPv6 address has at most 4 in a row).
constexpr std::size_t kSecretRun = 32;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

std::string clean(std::string_view text, bool keepSpaces) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    while (run < text.size() && isHex(text[run])) ++run;
    if (run - i >= kSecretRun) {
      out += "***";
      i = run;
      continue;
    }
    for (; i < run; ++i) out += text[i];
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    bool printable = c > 0x20 && c < 0x7f;
    out += printable || (keepSpaces && c == ' ') ? static_cast<char>(c) : '?';
    ++i;
  }
  return out;
}

std::string field(const std::string& text) {
  return text.empty() ? "-" : clean(text, false);
}

// Lines go out on a thread of their own, so that a reader of standard output
// that stops reading stalls nothing but this thread. It takes what has
// queued up in one write, and pauses a little after each, so that a busy
// server's lines go out in few writes and few wake-ups.
class Writer {
 public:
  Writer() : thread_([this] { run(); }) { thread_.detach(); }

  void push(const std::string& line) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (lines_ >= kQueuedLines) {
        ++dropped_;
        return;
      }
      if (dropped_ > 0) {
        queued_ += std::to_string(dropped_) +
                   " log lines dropped: standard output was not read\n";
        dropped_ = 0;
      }
      queued_ += line;
      ++lines_;
      wake = waiting_;
      waiting_ = false;
    }
    if (wake) wake_.notify_one();
  }

  void flush(int milliseconds) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                   [this] { return queued_.empty() && !writing_; });
  }

 private:
  void run() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        writing_ = false;
        done_.notify_all();
        while (queued_.empty()) {
          waiting_ = true;
          wake_.wait(lock);
        }
        waiting_ = false;
        writing_ = true;
        batch.swap(queued_);
        lines_ = 0;
      }
      writeAll(batch);
      batch.clear();
      std::this_thread::sleep_for(kPause);
    }
  }

  static void writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n =
          ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or broken standard output loses lines
      done += static_cast<std::size_t>(n);
    }
  }

  static constexpr auto kPause = std::chrono::milliseconds(2);

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::string queued_;
  std::size_t lines_ = 0;
  std::size_t dropped_ = 0;
  bool waiting_ = false;
  bool writing_ = false;
  std::thread thread_;
};

Writer& writer() {
  // Never destroyed: lines may still be queued from other threads while the
  // process exits.
  static Writer* instance = new Writer;
  return *instance;
}

}  // namespace

std::string cleanLogField(std::string_view text) { return clean(text, false); }

std::string formatRequestLine(const RequestLine& line) {
  std::string text = field(line.source) + " " + field(line.host) + " " +
                     field(line.code) + " " + field(line.address);
  if (!line.detail.empty()) text += ": " + clean(line.detail, true);
  return text;
}

void logRequest(const RequestLine& line) {
  writer().push(formatRequestLine(line) + "\n");
}

void logNotice(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view one = text.substr(start, end - start);
    if (!one.empty()) writer().push(clean(one, true) + "\n");
    start = end + 1;
  }
}

void flushLog(int milliseconds) { writer().flush(milliseconds); }

}  // namespace ddns::server
