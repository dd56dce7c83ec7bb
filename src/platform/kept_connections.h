// The connections libcurl keeps for the client, seen through their sockets:
// which are open, which the hop in progress opened, and what each had
// received when that hop began. The transfer, the hop watch and the rules on
// reusing a kept connection share this one record.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace ddns::platform {

struct KeptConnections {
  // Opens a socket for libcurl and records it; returns -1 on failure.
  int openSocket(int family, int type, int protocol);
  // Closes `fd` and forgets it; returns close()'s result.
  int closeSocket(int fd);
  // Starts a hop: no socket is its own yet, and each socket's received bytes
  // so far are the baseline its share of the hop is counted from.
  void beginHop();

  // Guards the members below. A socket is closed under it, so that a thread
  // holding it never acts on a number that has been reused.
  std::mutex mutex;
  // Every socket libcurl holds open, with its baseline.
  std::map<int, std::uint64_t> open;
  // The sockets this hop opened, while they are open.
  std::vector<int> opened;
};

// The bytes `fd` has received over its life; 0 when unknown.
std::uint64_t bytesReceived(int fd);

}  // namespace ddns::platform
