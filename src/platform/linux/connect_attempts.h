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
  // A hop begins: no connect tried yet.
  void clear() { tried_.clear(); }
  // A socket is opened to connect to `address`.
  void note(const sockaddr* address);
  // The words for a hop that failed to connect, nothing for one that did not
  // or tried no connect: `timedOut` when its connect bound ran out and none
  // of its sockets heard from a peer (`heardFromPeer`), `couldNotConnect`
  // when each connect failed, with `osError` the last one's errno (0 when
  // unknown, `libcurlText` said instead).
  std::optional<std::string> failure(bool timedOut, bool heardFromPeer,
                                     bool couldNotConnect, long osError,
                                     const char* libcurlText) const;

 private:
  // The address of the last connect tried, "ADDRESS port N", and since when
  // connects went on.
  std::string tried_;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace ddns::platform
