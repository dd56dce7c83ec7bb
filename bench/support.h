// What every part of the cost bench shares: the bench's deadline, the figures
// it prints, what the kernel says about a running copy of the program, and
// the servers and copies of the program that the parts run.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"
#include "support/program.h"

namespace ddns::bench {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The whole bench ends within this, whatever happens.
constexpr seconds kBenchLimit{25 * 60};

constexpr const char* kEchoAddress = "203.0.113.7";
constexpr const char* kVerdictLine = "DNS 更新成功: ok";
constexpr std::size_t kLinesPerPass = 3;
constexpr const char* kApiReply = R"({"success":true,"message":"ok"})";

// ---------------------------------------------------------------------------
// The bench's own time.

extern volatile std::sig_atomic_t stopSignal;
extern Clock::time_point benchDeadline;
// True inside the bench's own network namespace.
extern bool isolated;

// Lets SIGINT, SIGTERM, SIGHUP and SIGALRM end the bench through checkTime.
void catchStopSignals();
// Throws once a stop signal came or the bench's deadline has passed.
void checkTime();
milliseconds leftUntil(Clock::time_point until);

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
std::string trim(std::string text);
double median(std::vector<double> values);

// ---------------------------------------------------------------------------
// The figures, printed as they come and kept for the JSON object.

class Report {
 public:
  // Prints "label: value unit", or `missing` where there is no value.
  void number(const std::string& key, const std::string& label,
              std::optional<double> value, const std::string& unit,
              int decimals, const std::string& missing = "n/a");
  void text(const std::string& key, const std::string& label,
            const std::string& value);
  // Every figure so far as one JSON object; throws when it cannot write.
  void writeJson(std::ostream& out) const;

 private:
  struct Figure {
    std::string key;
    std::string line;  // as printed
    std::string json;  // the JSON value
  };

  void add(Figure figure);
  static std::string quote(const std::string& text);

  std::vector<Figure> figures_;
};

// ---------------------------------------------------------------------------
// What the kernel says about a running copy of the program (/proc, ss).

struct CpuSample {
  std::int64_t groupNs = 0;  // every thread, ended ones too; in clock ticks
  std::int64_t liveNs = 0;   // the threads alive now, to the nanosecond
  std::int64_t slices = 0;   // how often the live threads were given a CPU
  std::int64_t minorFaults = 0;
  int threads = 0;
};

// Throws when the process is gone.
CpuSample readCpu(int pid);
// CPU time between two samples: to the nanosecond from the live threads,
// unless threads that ended in between took more than the clock-tick total
// can hide, in which case that total.
double cpuNsBetween(const CpuSample& a, const CpuSample& b);

// What the kernel counts of a process's memory (/proc/PID/smaps_rollup):
// resident, proportional (shared pages split among their users), its
// anonymous part (heap and stacks, which no other process shares; the rest
// depends on how many processes map the same libraries at that moment) and
// private dirty, in KiB.
struct MemorySample {
  std::optional<double> rss;
  std::optional<double> pss;
  std::optional<double> pssAnon;
  std::optional<double> privateDirty;
};

MemorySample readMemory(int pid);
// The most it was ever resident (VmHWM), in KiB.
std::optional<double> readPeakResident(int pid);

// The loopback interface's transmit counters, which inside the bench's own
// network namespace count every packet between the program and the servers
// once (what lo sends, it also receives). Nothing outside that namespace.
struct WireSample {
  double bytes = 0;
  double packets = 0;
};

std::optional<WireSample> readLoopback();

// TCP payload on the program's connections to the given ports, from the
// kernel's per-socket counters (ss): what it sent and what it received.
// Nothing outside the bench's own network namespace.
struct TcpSample {
  double sent = 0;
  double received = 0;
  int sockets = 0;
};

std::optional<TcpSample> readClientTcp(const std::vector<int>& serverPorts);

// ---------------------------------------------------------------------------
// The servers and the copies of the program.

// A script for the loopback server: `body` at `path`, with `close` closing
// the connection after the reply.
std::string script(const std::string& path, const std::string& body,
                   bool close);

// The IP-echo server on the copy's fixed port and the update API on any;
// with `closeEach` they close the connection after every reply, with
// `idleTimeout` one that has been idle that many seconds. They listen on
// 127.0.0.1, or on `address` where given.
struct Servers {
  explicit Servers(int echoPort, bool closeEach = false, int idleTimeout = 0,
                   const std::string& address = "");

  int connections() const { return echo.connections() + api.connections(); }
  int handshakes() const { return echo.tlsHandshakes() + api.tlsHandshakes(); }
  int resumptions() const {
    return echo.tlsResumptions() + api.tlsResumptions();
  }
  std::vector<int> ports() const { return {echo.port(), api.port()}; }

  test::LoopbackServer echo;
  test::LoopbackServer api;
};

// Without root, the directory that stands for the system's trust store (it
// cannot be mounted in its place), named to the copies by SSL_CERT_DIR.
extern std::string systemTrustDirectory;

// The program's whole environment. An empty `trustStore` stands for the
// system's; any other names a file for SSL_CERT_FILE.
std::map<std::string, std::string> programEnvironment(
    const Servers& servers, const std::string& trustStore);

// Checks that every whole pass so far found the echoed address and got the
// API's "ok"; figures from failing passes would measure something else.
class PassChecker {
 public:
  // Throws at the first failed pass not checked before.
  void check(const std::vector<std::string>& lines);

 private:
  std::size_t checked_ = 0;
};

// Waits for `passes` whole passes in all, at most `limit` (and never past the
// bench's own deadline); throws when they do not come or one failed.
std::vector<std::string> waitForPasses(test::Program& program,
                                       PassChecker& checker, std::size_t passes,
                                       seconds limit);

struct Sample {
  double passes = 0;  // whole and partial, by the lines printed so far
  Clock::time_point at;
  CpuSample cpu;
  int connections = 0;
  int handshakes = 0;
  int resumptions = 0;
  std::optional<WireSample> wire;
  std::optional<TcpSample> tcp;
};

// Reads every counter with the program stopped, so that they all describe
// the same point of its run, however fast its passes come.
Sample takeSample(test::Program& program, const Servers& servers,
                  PassChecker& checker);

// Reports what one pass cost on average between two samples `passes` apart.
void reportPerPass(Report& report, const std::string& prefix,
                   const std::string& what, const Sample& a, const Sample& b);

// Memory after 100, 1,000 and 10,000 passes, and its growth from 1,000 on.
void reportMemory(Report& report, const std::string& prefix,
                  const std::string& what, const MemorySample& after100,
                  const MemorySample& after1000,
                  const MemorySample& after10000);

// A copy that ends by itself after `passes`, on servers of its own.
struct CountedRun {
  const char* copy;
  int echoPort;
  std::size_t passes;
  bool closeEach = false;
  int idleTimeout = 0;
};

// Process start to the third line of `copy` (a copy that pauses after its
// passes), as the kernel counts it once the process is ended (every thread
// included): CPU and wall time of one fresh start, in ms.
std::pair<double, double> firstPass(const Servers& servers,
                                    const std::string& trustStore,
                                    const std::string& copy);

// The instructions of a whole run, counted by callgrind: unlike CPU time,
// the same from run to run whatever else the machine does. Nothing without
// valgrind; callgrind writes to `out`, which is removed after.
std::optional<double> instructionsOfRun(const CountedRun& run,
                                        const std::string& trustStore,
                                        const std::string& out);
// The instructions of a copy that ends after its first pass.
std::optional<double> firstPassInstructions(const std::string& trustStore,
                                            const std::string& scratch);
std::optional<double> inMillions(std::optional<double> count);

// ---------------------------------------------------------------------------
// Isolation.

// As root: continues in a child that is the first process of new PID,
// network and mount namespaces (with loopback up, a /tmp of its own that
// ends with it, and `isolated` set), while
// this process waits for it and exits with its status. Otherwise, or where
// namespaces cannot be made, returns and the bench runs on the host.
void enterNamespaces();

// The system's CA bundle with the test CA appended, as a file for
// SSL_CERT_FILE under `scratch`; nothing where the system has no bundle.
std::optional<std::string> systemTrustStoreWithTestCA(
    const std::string& scratch);

// A copy of the system's trust directory (its certificates and hash links)
// with the test CA added under its own hash name, and the system's bundle
// with the test CA appended, so that the copies read the system's store as
// they would on a real machine. As root it takes the system's place in the
// bench's mount namespace; otherwise SSL_CERT_DIR names it. Returns the
// directory, to remove at the end, or nothing where the system has no such
// store (the bench then names a copy of the bundle in SSL_CERT_FILE).
std::optional<std::string> standInSystemTrustStore(const std::string& scratch);

}  // namespace ddns::bench
