// The accept policy's counts: connections by peer address and in all, over
// every socket the HTTP service serves, under kConnectionsPerAddress and
// kConnectionsInAll. Safe to call from several threads.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ddns::server {

// The address as counted: its bytes, an IPv4-mapped IPv6 one as IPv4; empty
// for no address or another family.
std::string peerKey(const sockaddr* address);

class ConnectionCounts {
 public:
  // Takes a place for a new connection from the peer `key`; false when
  // either limit is reached, and nothing is taken then. The place is given
  // back by release when the connection closes; a connection the library
  // then fails to set up (it is out of memory) keeps its place.
  bool take(const std::string& key);
  // Gives back a place that take gave.
  void release(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, unsigned> perAddress_;
  std::size_t counted_ = 0;
};

}  // namespace ddns::server
