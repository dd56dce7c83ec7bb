// Watches the hop in progress from a thread of its own and shuts its sockets
// down when more bytes arrive than a reply may bring, or when it runs past
// its deadline: libcurl's HTTP/2 receive loop looks at no timeout while a
// peer keeps sending frames that carry no reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/linux/http/kept_connections.h"

namespace ddns::platform {

class HopWatch {
 public:
  // Watches the sockets in `connections`, which must outlive the watch; a
  // hop may bring in `floodBytes` at most. Throws std::system_error when its
  // thread cannot be started.
  HopWatch(KeptConnections& connections, std::size_t floodBytes);
  ~HopWatch();
  HopWatch(const HopWatch&) = delete;
  HopWatch& operator=(const HopWatch&) = delete;

  // Starts watching a hop that should end by `deadline`; call it after
  // KeptConnections::beginHop.
  void begin(std::chrono::steady_clock::time_point deadline);
  // Returns once no check of the ended hop is running.
  void end();

  // What the watch did to the last hop.
  bool flooded() const { return flooded_; }
  bool overran() const { return overran_; }

 private:
  void arm(std::chrono::steady_clock::duration first);
  void run();
  bool stopFloodedOrLateHop();

  KeptConnections& connections_;
  const std::size_t floodBytes_;
  std::atomic<bool> flooded_{false};
  std::atomic<bool> overran_{false};
  std::mutex mutex_;
  bool watching_ = false;
  std::atomic<bool> quitting_{false};
  std::chrono::steady_clock::time_point last_;
  int timer_;
  // Started last, so that everything it uses is set up before it runs.
  std::thread thread_;
};

}  // namespace ddns::platform
