// The watchdog's check that the polling threads still accept: a connection
// from loopback (or from a listening socket's own address) to each listening
// socket, which the accept policy hands to claim and closes uncounted.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace ddns::server {

class AcceptProbes {
 public:
  // Connects a probe to each of the listening `sockets` and waits, until
  // `deadline`, for claim to see every one; the probes are closed before it
  // returns. False when a probe cannot be made, one is not claimed in time,
  // or `sockets` is empty.
  bool acceptedBy(const std::vector<int>& sockets,
                  std::chrono::steady_clock::time_point deadline);

  // True when the connection from `address` is a probe not yet accepted: it
  // counts as accepted from now on, and the caller refuses it.
  bool claim(const sockaddr* address);

 private:
  std::atomic<int> probing_{0};
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::unordered_set<std::string> waiting_;  // by peerKey and port
};

}  // namespace ddns::server
