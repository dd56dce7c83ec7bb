// The connects one hop tried, kept to say what ended a hop that failed to
// connect: libcurl's error buffer keeps the first error of a transfer, which
// after its own re-send is not the one that ended it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

namespace ddns::platform {

class ConnectAttempts {
 public:
  using Clock = std::chrono::steady_clock;

  // A hop begins: no connect tried yet, and the bound of its first connect
  // runs from `boundBegan`, its name lookups included.
  void clear(Clock::time_point boundBegan) {
    tried_.clear();
    boundBegan_ = boundBegan;
    ended_.reset();
  }
  // A request went out: a connect after it (libcurl's re-send) is a new one,
  // whose bound runs from its first socket.
  void requestSent() {
    tried_.clear();
    boundBegan_.reset();
  }
  // A socket is opened to connect to `address`.
  void note(const sockaddr* address);
  // The hop's transfer ended, and with it any connect it left under way:
  // what a later step of the request (a name asked afresh) takes is not
  // the connect's.
  void end() { ended_ = Clock::now(); }
  // The words for a hop that failed to connect, nothing for one that did not
  // or tried no connect: `timedOut` when its connect bound ran out and none
  // of its sockets heard from a peer (`heardFromPeer`), `couldNotConnect`
  // when each connect failed, with `osError` the last one's errno (0 when
  // unknown, `libcurlText` said instead).
  std::optional<std::string> failure(bool timedOut, bool heardFromPeer,
                                     bool couldNotConnect, long osError,
                                     const char* libcurlText) const;

 private:
  // The address of the last connect tried, "ADDRESS port N", since when
  // connects went on, and when they ended.
  std::string tried_;
  Clock::time_point began_;
  std::optional<Clock::time_point> boundBegan_;
  std::optional<Clock::time_point> ended_;
};

}  // namespace ddns::platform
