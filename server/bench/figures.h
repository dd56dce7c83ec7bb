// What the parts of the update server's bench share: the figures they print,
// the namespaces they run in (the server's, with Knot as the zone's primary,
// and four for the load's clients, each its own address, since one address
// may hold only 16 connections), and wrk.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/update_server.h"

namespace ddns::server::bench {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::UpdateServerFixture;

class Report {
 public:
  // Prints "label: value unit" at once, and keeps it for the JSON object.
  void number(const std::string& key, const std::string& label,
              std::optional<double> value, const std::string& unit,
              int decimals);
  void text(const std::string& key, const std::string& label,
            const std::string& value);
  void writeJson(std::ostream& out) const;

 private:
  std::vector<std::pair<std::string, std::string>> json_;
};

// The load's clients: kClients namespaces, each joined to the server's by a
// veth pair, client k at 198.51.100.(4k+2) and the server's end at
// 198.51.100.(4k+1).
inline constexpr int kClients = 4;
class Stage {
 public:
  Stage();
  UpdateServerFixture& server() { return fixture_; }
  const ddns::test::Namespace& client(int k) const {
    return *clients_[static_cast<std::size_t>(k)];
  }
  // The server's address as client k reaches it.
  static std::string serverAddressFor(int k);

 private:
  UpdateServerFixture fixture_;
  std::vector<std::unique_ptr<ddns::test::Namespace>> clients_;
};

struct Load {
  double requestsPerSecond = 0;  // all clients together
  double p50Ms = 0;              // the median of the clients' medians
  double p99Ms = 0;              // the highest of the clients' p99
  long errors = 0;               // non-2xx replies and socket errors
  double slowestClient = 0;      // the lowest and highest of the clients'
  double fastestClient = 0;      // rates: how evenly the server serves them
};

// wrk from every client at once, 16 kept connections each (64 in all) for
// `duration`, on `url` with "{server}" replaced by that client's server
// address.
Load runWrk(Stage& stage, const std::string& url, seconds duration);

// The resident memory of a process, in KiB: all of it (VmRSS), and of it
// the anonymous pages (RssAnon: heap, stacks, what is its alone) and the
// pages of files it maps (RssFile: the program and its shared libraries).
struct Resident {
  std::optional<double> all, anonymous, files;
};
Resident residentKiB(int pid);

}  // namespace ddns::server::bench
