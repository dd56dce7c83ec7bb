// What the program costs while it runs for months, measured on copies of the
// real program (bench/CMakeLists.txt) that talk HTTPS to loopback servers
// trusting the tests' throwaway CA: CPU (and, under callgrind, instructions)
// for the first pass and for later ones, how often its threads run, new
// connections, TLS handshakes and resumptions, bytes per pass, CPU while idle,
// memory (resident, proportional and private dirty) over many passes, a pass
// after a minute's pause on servers that close idle connections (beside what
// the same pause does to the machine alone), and a leak check.
//
//   ddns-bench-cost [--json FILE] [--only PART] [--test-ca]
//
// --only runs one part; --test-ca trusts the test CA alone instead of the
// system's trust store plus it.
//
// Prints one figure a line on standard output (progress goes to standard
// error) and, with --json, writes the same figures as one JSON object. No
// figure is judged here; the README keeps the latest ones.
//
// As root the bench moves into network, PID and mount namespaces of its own:
// the loopback counters then count nothing but its own traffic, no packet
// can leave the machine, every process it started ends with it, and the
// system's trust store (directory and bundle) can be replaced by a copy that
// also holds the test CA, so that the copies read it as they would the real
// one, with no SSL_CERT_FILE or SSL_CERT_DIR.

#include <curl/curl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/program.h"

namespace ddns::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The whole bench ends within this, whatever happens.
constexpr seconds kBenchLimit{25 * 60};

constexpr const char* kEchoAddress = "203.0.113.7";
constexpr const char* kVerdictLine = "DNS 更新成功: ok";
constexpr std::size_t kLinesPerPass = 3;

volatile std::sig_atomic_t stopSignal = 0;
Clock::time_point benchDeadline;
// True inside the bench's own network namespace.
bool isolated = false;

extern "C" void onStopSignal(int signal) { stopSignal = signal; }

// Without SA_RESTART, so that a wait in progress returns at once.
void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
    ::sigaction(signal, &action, nullptr);
  }
}

void checkTime() {
  if (stopSignal != 0) {
    throw std::runtime_error("stopped by signal " +
                             std::to_string(static_cast<int>(stopSignal)));
  }
  if (Clock::now() >= benchDeadline) {
    throw std::runtime_error("the bench ran out of its time limit");
  }
}

milliseconds leftUntil(Clock::time_point until) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                       until - Clock::now()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(std::string text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() &&
         space(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  return text.substr(start);
}

// ---------------------------------------------------------------------------
// The figures, printed as they come and kept for the JSON object.

struct Figure {
  std::string key;
  std::string line;  // as printed
  std::string json;  // the JSON value
};

class Report {
 public:
  void number(const std::string& key, const std::string& label,
              std::optional<double> value, const std::string& unit,
              int decimals, const std::string& missing = "n/a") {
    std::string shown = missing;
    std::string json = "null";
    if (value) {
      char text[64];
      std::snprintf(text, sizeof text, "%.*f", decimals, *value);
      shown = text;
      if (!unit.empty()) shown += " " + unit;
      json = text;
    }
    add({key, label + ": " + shown, json});
  }

  void text(const std::string& key, const std::string& label,
            const std::string& value) {
    add({key, label + ": " + value, quote(value)});
  }

  void writeJson(const std::string& path) const {
    std::ofstream out(path);
    out << "{\n";
    for (std::size_t i = 0; i < figures_.size(); ++i) {
      out << "  " << quote(figures_[i].key) << ": " << figures_[i].json
          << (i + 1 < figures_.size() ? ",\n" : "\n");
    }
    out << "}\n";
    if (!out) throw std::runtime_error("cannot write " + path);
  }

 private:
  void add(Figure figure) {
    std::cout << figure.line << std::endl;
    figures_.push_back(std::move(figure));
  }

  static std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += escaped;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  std::vector<Figure> figures_;
};

// ---------------------------------------------------------------------------
// What the kernel says about a running copy of the program.

struct CpuSample {
  std::int64_t groupNs = 0;  // every thread, ended ones too; in clock ticks
  std::int64_t liveNs = 0;   // the threads alive now, to the nanosecond
  std::int64_t slices = 0;   // how often the live threads were given a CPU
  std::int64_t minorFaults = 0;
  int threads = 0;
};

std::int64_t tickNs() { return 1000000000 / ::sysconf(_SC_CLK_TCK); }

CpuSample readCpu(int pid) {
  CpuSample sample;
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = readFile(dir + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    throw std::runtime_error("cannot read " + dir + "/stat");
  }
  // After the name come the fields from the third (state) on; utime and
  // stime are the 14th and 15th.
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> values;
  for (std::string field; fields >> field && values.size() < 13;) {
    values.push_back(field);
  }
  if (values.size() < 13) throw std::runtime_error("short " + dir + "/stat");
  sample.groupNs = (std::stoll(values[11]) + std::stoll(values[12])) * tickNs();
  sample.minorFaults = std::stoll(values[7]);

  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator(dir + "/task", error)) {
    std::istringstream in(readFile(task.path().string() + "/schedstat"));
    std::int64_t run = 0, wait = 0, slices = 0;
    if (in >> run >> wait >> slices) {
      sample.liveNs += run;
      sample.slices += slices;
      ++sample.threads;
    }
  }
  return sample;
}

// CPU time between two samples: to the nanosecond from the live threads,
// unless threads that ended in between took more than the clock-tick total
// can hide, in which case that total.
double cpuNsBetween(const CpuSample& a, const CpuSample& b) {
  std::int64_t live = b.liveNs - a.liveNs;
  std::int64_t group = b.groupNs - a.groupNs;
  if (std::llabs(group - live) <= 2 * tickNs())
    return static_cast<double>(live);
  return static_cast<double>(group);
}

std::optional<double> residentKiB(int pid) {
  std::istringstream status(
      readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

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

MemorySample readMemory(int pid) {
  MemorySample sample;
  std::istringstream rollup(
      readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    double value = std::atof(line.c_str() + colon + 1);
    if (key == "Rss") sample.rss = value;
    if (key == "Pss") sample.pss = value;
    if (key == "Pss_Anon") sample.pssAnon = value;
    if (key == "Private_Dirty") sample.privateDirty = value;
  }
  if (!sample.rss) sample.rss = residentKiB(pid);
  return sample;
}

// The loopback interface's transmit counters, which inside the bench's own
// network namespace count every packet between the program and the servers
// once (what lo sends, it also receives).
struct WireSample {
  double bytes = 0;
  double packets = 0;
};

std::optional<WireSample> readLoopback() {
  if (!isolated) return std::nullopt;
  std::istringstream dev(readFile("/proc/net/dev"));
  for (std::string line; std::getline(dev, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || trim(line.substr(0, colon)) != "lo") {
      continue;
    }
    std::istringstream fields(line.substr(colon + 1));
    std::vector<double> values;
    for (double value; fields >> value;) values.push_back(value);
    if (values.size() < 10) break;
    return WireSample{values[8], values[9]};
  }
  throw std::runtime_error("no loopback counters in /proc/net/dev");
}

// TCP payload on the program's connections to the given ports, from the
// kernel's per-socket counters (ss): what it sent and what it received.
struct TcpSample {
  double sent = 0;
  double received = 0;
  int sockets = 0;
};

std::optional<TcpSample> readClientTcp(const std::vector<int>& serverPorts) {
  if (!isolated) return std::nullopt;
  std::string filter;
  for (int port : serverPorts) {
    filter += (filter.empty() ? "" : " or ") + std::string("dport = :") +
              std::to_string(port);
  }
  std::string command =
      "ss -tinH state established '( " + filter + " )' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run ss");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  if (::pclose(pipe) != 0) throw std::runtime_error("ss failed");
  TcpSample sample;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0]))) {
      ++sample.sockets;
    }
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.rfind("bytes_sent:", 0) == 0) {
        sample.sent += std::stod(word.substr(11));
      } else if (word.rfind("bytes_received:", 0) == 0) {
        sample.received += std::stod(word.substr(15));
      }
    }
  }
  return sample;
}

// ---------------------------------------------------------------------------
// The servers and the copies of the program.

constexpr const char* kApiReply = R"({"success":true,"message":"ok"})";

std::string script(const std::string& path, const std::string& body,
                   bool close) {
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return "{\"" + path + "\": {\"body\": \"" + escaped + "\"" +
         (close ? ", \"close\": true" : "") + "}}";
}

test::ServerOptions serverOptions(const std::string& path,
                                  const std::string& body, int port, bool close,
                                  int idleTimeout = 0) {
  test::ServerOptions options;
  options.script = script(path, body, close);
  options.tls = true;
  options.port = port;
  options.idleTimeoutSeconds = idleTimeout;
  options.deadlineSeconds = static_cast<int>(kBenchLimit.count()) + 60;
  return options;
}

// The IP-echo server on the copy's fixed port and the update API on any;
// with `closeEach` they close the connection after every reply, with
// `idleTimeout` one that has been idle that many seconds.
struct Servers {
  explicit Servers(int echoPort, bool closeEach = false, int idleTimeout = 0)
      : echo(serverOptions("/checkip", std::string(kEchoAddress) + "\n",
                           echoPort, closeEach, idleTimeout)),
        api(serverOptions("/ddnsapi.php", kApiReply, 0, closeEach,
                          idleTimeout)) {}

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
std::string systemTrustDirectory;

// The program's whole environment. An empty `trustStore` stands for the
// system's; any other names a file for SSL_CERT_FILE.
std::map<std::string, std::string> programEnvironment(
    const Servers& servers, const std::string& trustStore) {
  std::map<std::string, std::string> environment = {
      {"DOMAIN", "bench.example.com"},
      {"TOKEN", "0123456789abcdef0123456789abcdef"},
      {"API_URL", servers.api.url("/ddnsapi.php")}};
  if (!trustStore.empty()) {
    environment["SSL_CERT_FILE"] = trustStore;
  } else if (!systemTrustDirectory.empty()) {
    environment["SSL_CERT_DIR"] = systemTrustDirectory;
  }
  return environment;
}

// Checks that every whole pass so far found the echoed address and got the
// API's "ok"; figures from failing passes would measure something else.
class PassChecker {
 public:
  void check(const std::vector<std::string>& lines) {
    for (; checked_ + kLinesPerPass <= lines.size();
         checked_ += kLinesPerPass) {
      const std::string& first = lines[checked_];
      const std::string& third = lines[checked_ + 2];
      if (first.find(kEchoAddress) == std::string::npos ||
          third != kVerdictLine) {
        throw std::runtime_error(
            "pass " + std::to_string(checked_ / kLinesPerPass + 1) +
            " failed: \"" + first + "\" / \"" + third + "\"");
      }
    }
  }

 private:
  std::size_t checked_ = 0;
};

// Waits for `passes` whole passes in all, at most `limit` (and never past the
// bench's own deadline).
std::vector<std::string> waitForPasses(test::Program& program,
                                       PassChecker& checker, std::size_t passes,
                                       seconds limit) {
  std::size_t count = passes * kLinesPerPass;
  auto until = std::min(Clock::now() + limit, benchDeadline);
  for (;;) {
    checkTime();
    auto lines = program.waitForLines(
        count, std::min(leftUntil(until), milliseconds(1000)));
    checker.check(lines);
    if (lines.size() >= count) return lines;
    if (!program.running()) {
      throw std::runtime_error("the program ended after " +
                               std::to_string(lines.size()) + " lines");
    }
    if (Clock::now() >= until) {
      throw std::runtime_error(
          "only " + std::to_string(lines.size() / kLinesPerPass) + " of " +
          std::to_string(passes) + " passes came within " +
          std::to_string(limit.count()) + " s");
    }
  }
}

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

char processState(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2]
                                                               : '?';
}

// Reads every counter with the program stopped, so that they all describe
// the same point of its run, however fast its passes come.
Sample takeSample(test::Program& program, const Servers& servers,
                  PassChecker& checker) {
  const int pid = program.pid();
  ::kill(pid, SIGSTOP);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  for (int i = 0; i < 1000 && processState(pid) != 'T'; ++i) ::usleep(1000);
  if (processState(pid) != 'T')
    throw std::runtime_error("cannot stop " + std::to_string(pid));
  Sample sample;
  // Whatever it printed before it stopped.
  auto lines = program.waitForLines(std::size_t(-1), milliseconds(20));
  checker.check(lines);
  sample.passes = static_cast<double>(lines.size()) / kLinesPerPass;
  sample.at = Clock::now();
  sample.cpu = readCpu(pid);
  sample.connections = servers.connections();
  sample.handshakes = servers.handshakes();
  sample.resumptions = servers.resumptions();
  sample.wire = readLoopback();
  sample.tcp = readClientTcp(servers.ports());
  return sample;
}

// Reports what one pass cost on average between two samples `passes` apart.
void reportPerPass(Report& report, const std::string& prefix,
                   const std::string& what, const Sample& a, const Sample& b) {
  const double passes = b.passes - a.passes;
  report.number(prefix + "pass_cpu_us", "CPU per pass, " + what,
                cpuNsBetween(a.cpu, b.cpu) / passes / 1000.0, "µs", 0);
  // Each time one of its threads is given a CPU, a pass after a pause finds
  // caches that other work has filled meanwhile.
  report.number(prefix + "wakeups_per_pass",
                "times a thread was given a CPU per pass, " + what,
                static_cast<double>(b.cpu.slices - a.cpu.slices) / passes, "",
                1);
  report.number(
      prefix + "page_faults_per_pass", "minor page faults per pass, " + what,
      static_cast<double>(b.cpu.minorFaults - a.cpu.minorFaults) / passes, "",
      1);
  report.number(prefix + "new_connections_per_pass",
                "new TCP connections per pass, " + what,
                (b.connections - a.connections) / passes, "", 3);
  report.number(prefix + "tls_handshakes_per_pass",
                "TLS handshakes per pass, " + what,
                (b.handshakes - a.handshakes) / passes, "", 3);
  report.number(prefix + "tls_resumptions_per_pass",
                "TLS handshakes per pass that resumed a session, " + what,
                (b.resumptions - a.resumptions) / passes, "", 3);
  const std::string needsRoot = "n/a (needs root)";
  std::optional<double> sent, received, wireBytes, wirePackets;
  std::string noPayload = needsRoot;
  if (a.tcp && b.tcp && b.connections != a.connections) {
    // A socket that closed in between took its counters with it.
    noPayload = "n/a (connections closed in between)";
  } else if (a.tcp && b.tcp) {
    sent = (b.tcp->sent - a.tcp->sent) / passes;
    received = (b.tcp->received - a.tcp->received) / passes;
  }
  if (a.wire && b.wire) {
    wireBytes = (b.wire->bytes - a.wire->bytes) / passes;
    wirePackets = (b.wire->packets - a.wire->packets) / passes;
  }
  report.number(prefix + "bytes_sent_per_pass",
                "bytes sent per pass (TCP payload), " + what, sent, "B", 0,
                noPayload);
  report.number(prefix + "bytes_received_per_pass",
                "bytes received per pass (TCP payload), " + what, received, "B",
                0, noPayload);
  report.number(prefix + "wire_bytes_per_pass",
                "bytes on loopback per pass (IP packets, both ways), " + what,
                wireBytes, "B", 0, needsRoot);
  report.number(prefix + "wire_packets_per_pass",
                "packets on loopback per pass, " + what, wirePackets, "", 1,
                needsRoot);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---------------------------------------------------------------------------
// The measurements.

// Process start to the third line, as the kernel counts it once the process
// is ended (every thread included): CPU and wall time of one fresh start.
std::pair<double, double> firstPass(const Servers& servers,
                                    const std::string& trustStore) {
  PassChecker checker;
  auto start = Clock::now();
  test::Program program(programEnvironment(servers, trustStore), {},
                        DDNS_BENCH_PACED);
  waitForPasses(program, checker, 1, seconds(60));
  double wall =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  rusage usage = program.stop();
  double cpu =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
          1000.0 +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1000.0;
  return {cpu, wall};
}

// A copy that ends by itself after `passes`, on servers of its own.
struct CountedRun {
  const char* copy;
  int echoPort;
  std::size_t passes;
  bool closeEach = false;
  int idleTimeout = 0;
};

// The instructions of a whole run, counted by callgrind: unlike CPU time,
// the same from run to run whatever else the machine does.
std::optional<double> instructionsOfRun(const CountedRun& run,
                                        const std::string& trustStore,
                                        const std::string& out) {
  std::string valgrind = DDNS_VALGRIND;
  if (valgrind.empty()) return std::nullopt;
  {
    Servers servers(run.echoPort, run.closeEach, run.idleTimeout);
    test::Program program(programEnvironment(servers, trustStore),
                          {valgrind, "--tool=callgrind", "--log-file=/dev/null",
                           "--callgrind-out-file=" + out},
                          run.copy);
    PassChecker checker;
    waitForPasses(program, checker, run.passes,
                  seconds(120 + 70 * static_cast<int>(run.passes)));
    // A copy ends after the pause that follows its last pass.
    std::optional<int> status;
    auto until = std::min(Clock::now() + seconds(150), benchDeadline);
    while (!status && Clock::now() < until) {
      checkTime();
      status = program.waitForExit(milliseconds(500));
    }
    if (!status) throw std::runtime_error("a callgrind copy did not end");
  }
  std::string text = readFile(out);
  std::remove(out.c_str());
  std::smatch match;
  if (!std::regex_search(text, match,
                         std::regex(R"((?:summary|totals): (\d+))"))) {
    throw std::runtime_error("no instruction count in callgrind's output");
  }
  return std::stod(match[1]);
}

std::optional<double> firstPassInstructions(const std::string& trustStore,
                                            const std::string& scratch) {
  return instructionsOfRun({DDNS_BENCH_ONCE, DDNS_BENCH_ONCE_PORT, 1},
                           trustStore, scratch + "-callgrind-once.out");
}

std::optional<double> inMillions(std::optional<double> count) {
  return count ? std::optional<double>(*count / 1e6) : std::nullopt;
}

// The first pass: CPU over several starts with the system's trust store,
// with the test CA alone and with SSL_CERT_FILE naming a copy of the
// system's bundle, taken in turns so that all see the same load; then the
// instructions of the first two under callgrind.
void measureFirstPasses(Report& report, const std::string& trustStore,
                        const std::optional<std::string>& bundle,
                        const std::string& scratch) {
  constexpr int kStarts = 7;
  const bool system = trustStore.empty();
  const std::string what =
      system ? "system trust store + test CA" : "test CA alone";
  struct Store {
    std::string trustStore;
    std::string key;
    std::string what;
    std::vector<double> cpu = {};
    std::vector<double> wall = {};
  };
  std::vector<Store> stores = {{trustStore, "first_pass_cpu_ms", what}};
  if (system) {
    stores.push_back({test::testCAFile(), "first_pass_cpu_ms_test_ca_only",
                      "test CA alone"});
    if (bundle) {
      stores.push_back({*bundle, "first_pass_cpu_ms_ssl_cert_file",
                        "SSL_CERT_FILE naming the system's bundle + test CA"});
    }
  }
  std::cerr << "== first pass, " << stores.size() << " trust stores in turn ("
            << kStarts << " starts each)\n";
  Servers servers(DDNS_BENCH_PACED_PORT);
  for (int i = 0; i < kStarts; ++i) {
    for (Store& store : stores) {
      auto [cpu, wall] = firstPass(servers, store.trustStore);
      store.cpu.push_back(cpu);
      store.wall.push_back(wall);
    }
  }
  for (const Store& store : stores) {
    report.number(store.key,
                  "first pass CPU (start to third line, median of " +
                      std::to_string(kStarts) + "), " + store.what,
                  median(store.cpu), "ms", 1);
  }
  report.number("first_pass_wall_ms",
                "first pass wall time (start to third line), " + what,
                median(stores[0].wall), "ms", 1);
  if (!system) return;
  report.number("first_pass_cpu_ratio",
                "first pass CPU, system trust store / test CA alone",
                median(stores[0].cpu) / median(stores[1].cpu), "", 2);
  std::cerr << "== first pass under callgrind\n";
  auto instructions = firstPassInstructions(trustStore, scratch);
  auto instructionsAlone = firstPassInstructions(test::testCAFile(), scratch);
  report.number("first_pass_instructions_m",
                "first pass instructions (callgrind), " + what,
                inMillions(instructions), "M", 1,
                "n/a (valgrind not installed)");
  report.number("first_pass_instructions_m_test_ca_only",
                "first pass instructions (callgrind), test CA alone",
                inMillions(instructionsAlone), "M", 1,
                "n/a (valgrind not installed)");
  std::optional<double> ratio;
  if (instructions && instructionsAlone) {
    ratio = *instructions / *instructionsAlone;
  }
  report.number("first_pass_instructions_ratio",
                "first pass instructions, system trust store / test CA alone",
                ratio, "", 3, "n/a (valgrind not installed)");
}

// Memory after 100, 1,000 and 10,000 passes, and its growth from 1,000 on.
void reportMemory(Report& report, const std::string& prefix,
                  const std::string& what, const MemorySample& after100,
                  const MemorySample& after1000,
                  const MemorySample& after10000) {
  struct Kind {
    std::string key;
    std::string label;
    std::optional<double> MemorySample::*field;
  };
  const Kind kinds[] = {
      {"rss", "resident memory", &MemorySample::rss},
      {"pss", "proportional set size (Pss)", &MemorySample::pss},
      {"pss_anon", "Pss of anonymous memory", &MemorySample::pssAnon},
      {"private_dirty", "private dirty memory", &MemorySample::privateDirty},
  };
  const std::string suffix = what.empty() ? "" : ", " + what;
  for (const Kind& kind : kinds) {
    const std::string key = prefix + kind.key + "_kib_after_";
    report.number(key + "100", kind.label + " after 100 passes" + suffix,
                  after100.*kind.field, "KiB", 0);
    report.number(key + "1000", kind.label + " after 1,000 passes" + suffix,
                  after1000.*kind.field, "KiB", 0);
    report.number(key + "10000", kind.label + " after 10,000 passes" + suffix,
                  after10000.*kind.field, "KiB", 0);
    std::optional<double> growth;
    if (after1000.*kind.field && after10000.*kind.field) {
      growth = *(after10000.*kind.field) - *(after1000.*kind.field);
    }
    report.number(prefix + kind.key + "_growth_kib_1000_to_10000",
                  kind.label + " growth from 1,000 to 10,000 passes" + suffix,
                  growth, "KiB", 0);
  }
}

// Passes a second apart, as the program runs (only the pause is shorter).
void measurePaced(Report& report, const std::string& trustStore) {
  constexpr std::size_t kWarmUp = 10;
  constexpr std::size_t kPasses = 200;
  std::cerr << "== " << kPasses << " passes 1 s apart, after " << kWarmUp
            << " (about " << (kWarmUp + kPasses) << " s)\n";
  Servers servers(DDNS_BENCH_PACED_PORT);
  test::Program program(programEnvironment(servers, trustStore), {},
                        DDNS_BENCH_PACED);
  PassChecker checker;
  waitForPasses(program, checker, kWarmUp, seconds(120));
  Sample a = takeSample(program, servers, checker);
  waitForPasses(program, checker, kWarmUp + kPasses, seconds(kPasses * 3));
  Sample b = takeSample(program, servers, checker);
  reportPerPass(
      report, "steady_",
      "steady, passes 1 s apart (" + std::to_string(kPasses) + " passes)", a,
      b);
}

// Passes back to back: CPU and connections over 200 passes, then resident
// memory after 100, 1,000 and 10,000 passes and the CPU of the long stretch.
void measureBackToBack(Report& report, const std::string& trustStore) {
  std::cerr << "== 10,000 passes back to back\n";
  Servers servers(DDNS_BENCH_FAST_PORT);
  test::Program program(programEnvironment(servers, trustStore), {},
                        DDNS_BENCH_FAST);
  PassChecker checker;
  const seconds limit(240);
  waitForPasses(program, checker, 20, limit);
  Sample a = takeSample(program, servers, checker);
  waitForPasses(program, checker, 100, limit);
  auto memory100 = readMemory(program.pid());
  waitForPasses(program, checker, 220, limit);
  Sample b = takeSample(program, servers, checker);
  reportPerPass(report, "back_to_back_", "back to back (200 passes after 20)",
                a, b);
  waitForPasses(program, checker, 1000, limit);
  auto memory1000 = readMemory(program.pid());
  Sample c = takeSample(program, servers, checker);
  waitForPasses(program, checker, 10000, seconds(600));
  auto memory10000 = readMemory(program.pid());
  Sample d = takeSample(program, servers, checker);
  const double passes = d.passes - c.passes;
  report.number("long_run_pass_cpu_us",
                "CPU per pass, back to back, passes 1,000 to 10,000",
                cpuNsBetween(c.cpu, d.cpu) / passes / 1000.0, "µs", 0);
  report.number(
      "long_run_pass_wall_ms",
      "wall time per pass, back to back, passes 1,000 to 10,000",
      std::chrono::duration<double, std::milli>(d.at - c.at).count() / passes,
      "ms", 2);
  report.number("long_run_new_connections",
                "new TCP connections in passes 1,000 to 10,000",
                d.connections - c.connections, "", 0);
  reportMemory(report, "", "", memory100, memory1000, memory10000);
}

// Servers that close the connection after each reply, as many do with a
// client that comes back only after a minute: every request then pays for a
// new connection and a TLS handshake (resumed, after the first). CPU per
// pass over 200 passes, then memory up to 10,000 passes. Returns the CPU per
// pass in ms.
double measureClosing(Report& report, const std::string& trustStore) {
  std::cerr << "== 10,000 passes back to back, servers closing each "
               "connection\n";
  Servers servers(DDNS_BENCH_FAST_PORT, true);
  test::Program program(programEnvironment(servers, trustStore), {},
                        DDNS_BENCH_FAST);
  PassChecker checker;
  const seconds limit(240);
  waitForPasses(program, checker, 20, limit);
  Sample a = takeSample(program, servers, checker);
  waitForPasses(program, checker, 100, limit);
  auto memory100 = readMemory(program.pid());
  waitForPasses(program, checker, 220, limit);
  Sample b = takeSample(program, servers, checker);
  reportPerPass(report, "closing_", "servers closing each connection", a, b);
  waitForPasses(program, checker, 1000, limit);
  auto memory1000 = readMemory(program.pid());
  waitForPasses(program, checker, 10000, seconds(900));
  auto memory10000 = readMemory(program.pid());
  reportMemory(report, "closing_", "servers closing each connection", memory100,
               memory1000, memory10000);
  return cpuNsBetween(a.cpu, b.cpu) / (b.passes - a.passes) / 1e6;
}

// What the machine alone makes of a minute's sleep: the CPU time of touching
// the same 16 MiB, a byte a cache line, back to back and then after each of
// `pauses` sleeps of 60 s, as the bench's own thread. On a machine shared
// with other work the caches and the translation buffers are cold after such
// a sleep; a pass after the program's pause can be read against this.
std::pair<double, double> touchAfterPauses(std::size_t pauses) {
  std::vector<unsigned char> memory(std::size_t(16) << 20, 1);
  auto touch = [&] {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    volatile unsigned char* bytes = memory.data();
    for (std::size_t i = 0; i < memory.size(); i += 64) {
      bytes[i] = static_cast<unsigned char>(bytes[i] + 1);
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
  };
  std::vector<double> warm, paused;
  for (int i = 0; i < 6; ++i) warm.push_back(touch());
  warm.erase(warm.begin());  // the first found the pages new
  for (std::size_t i = 0; i < pauses; ++i) {
    std::this_thread::sleep_for(seconds(60));  // in one piece, as the program
    checkTime();
    paused.push_back(touch());
  }
  return {median(warm), median(paused)};
}

// The program's own minute between passes, on servers that close a
// connection idle for 45 s, as many real ones do: every pass after the first
// finds both connections closed and opens new ones. The CPU of each such
// pass is read from the pause before it to the pause after it (the pause
// itself costs nothing; see the idle figures). Compared with a pass back to
// back on servers closing each connection, the same work done warm; and in
// instructions, which callgrind counts whatever the caches hold.
void measurePaused(Report& report, const std::string& trustStore,
                   std::optional<double> reconnectingPassMs,
                   const std::string& scratch) {
  constexpr std::size_t kPasses = 3;
  constexpr int kServerIdleSeconds = 45;
  std::cerr << "== " << kPasses << " passes after a 60 s pause, servers "
            << "closing connections idle for " << kServerIdleSeconds
            << " s (about " << (kPasses + 1) << " minutes)\n";
  Servers servers(DDNS_BENCH_PAUSE_PORT, false, kServerIdleSeconds);
  test::Program program(programEnvironment(servers, trustStore), {},
                        DDNS_BENCH_PAUSE);
  PassChecker checker;
  // Half a second after a pass's last line, for its tail to settle.
  auto settle = [&](std::size_t passes) {
    program.waitForLines(passes * kLinesPerPass + 1, milliseconds(500));
  };
  waitForPasses(program, checker, 1, seconds(120));
  auto probe = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(seconds(15));
    return touchAfterPauses(kPasses);
  });
  // Meanwhile, half a pause behind so that their passes never meet, a copy
  // that ends after its first pass and a paused one runs under callgrind, on
  // servers of its own.
  constexpr std::size_t kCountedPasses = DDNS_BENCH_PAUSE_COUNT_PASSES;
  auto counted = std::async(std::launch::async, [&] {
    auto until = Clock::now() + seconds(30);
    while (Clock::now() < until) {
      checkTime();
      std::this_thread::sleep_for(milliseconds(200));
    }
    return instructionsOfRun(
        {DDNS_BENCH_PAUSE_COUNT, DDNS_BENCH_PAUSE_COUNT_PORT, kCountedPasses,
         false, kServerIdleSeconds},
        trustStore, scratch + "-callgrind-pause.out");
  });
  std::vector<double> cpu;
  std::string each;
  double wakeups = 0;
  double faults = 0;
  const int connections = servers.connections();
  const int handshakes = servers.handshakes();
  const int resumptions = servers.resumptions();
  for (std::size_t pass = 2; pass <= kPasses + 1; ++pass) {
    settle(pass - 1);
    CpuSample a = readCpu(program.pid());
    waitForPasses(program, checker, pass, seconds(120));
    settle(pass);
    CpuSample b = readCpu(program.pid());
    cpu.push_back(cpuNsBetween(a, b) / 1e6);
    wakeups += static_cast<double>(b.slices - a.slices);
    faults += static_cast<double>(b.minorFaults - a.minorFaults);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", cpu.back());
    each += (each.empty() ? "" : ", ") + std::string(text);
  }
  const std::string what =
      "after a 60 s pause, servers closing connections "
      "idle for 45 s";
  report.number(
      "paused_pass_cpu_ms",
      "CPU per pass " + what + " (median of " + std::to_string(kPasses) + ")",
      median(cpu), "ms", 2);
  report.text("paused_pass_cpu_ms_each", "CPU of each such pass, ms", each);
  const double passes = kPasses;
  report.number("paused_wakeups_per_pass",
                "times a thread was given a CPU per pass " + what,
                wakeups / passes, "", 1);
  report.number("paused_page_faults_per_pass",
                "minor page faults per pass " + what, faults / passes, "", 1);
  report.number("paused_new_connections_per_pass",
                "new TCP connections per pass " + what,
                (servers.connections() - connections) / passes, "", 3);
  report.number("paused_tls_handshakes_per_pass",
                "TLS handshakes per pass " + what,
                (servers.handshakes() - handshakes) / passes, "", 3);
  report.number("paused_tls_resumptions_per_pass",
                "TLS handshakes per pass that resumed a session, " + what,
                (servers.resumptions() - resumptions) / passes, "", 3);
  std::optional<double> ratio;
  if (reconnectingPassMs) ratio = median(cpu) / *reconnectingPassMs;
  report.number("paused_to_reconnecting_ratio",
                "CPU of a pass after the pause / a pass back to back on "
                "servers closing each connection",
                ratio, "", 2, "n/a (the closing part did not run)");
  auto [touchWarm, touchPaused] = probe.get();
  report.number("machine_touch_warm_ms",
                "CPU to touch 16 MiB, a byte a cache line, back to back (the "
                "machine alone, no program)",
                touchWarm, "ms", 2);
  report.number(
      "machine_touch_paused_ms",
      "the same after a 60 s sleep (median of " + std::to_string(kPasses) + ")",
      touchPaused, "ms", 2);
  report.number("machine_touch_pause_ratio",
                "what a 60 s sleep makes of the same work on this machine",
                touchPaused / touchWarm, "", 2);

  // Instructions: the copy that paused, less one that ends after its first
  // pass, per paused pass; a copy making 50 passes back to back on servers
  // closing each connection, less the same, per reconnecting pass.
  std::cerr << "== passes under callgrind, after a pause and back to back\n";
  auto pausedRun = counted.get();
  auto firstOnly = firstPassInstructions(trustStore, scratch);
  auto reconnectingRun = instructionsOfRun(
      {DDNS_BENCH_LEAK, DDNS_BENCH_LEAK_PORT, DDNS_BENCH_LEAK_PASSES, true},
      trustStore, scratch + "-callgrind-closing.out");
  std::optional<double> paused, reconnecting, instructionRatio;
  if (pausedRun && firstOnly && reconnectingRun) {
    paused = (*pausedRun - *firstOnly) / (kCountedPasses - 1);
    reconnecting =
        (*reconnectingRun - *firstOnly) / (DDNS_BENCH_LEAK_PASSES - 1);
    instructionRatio = *paused / *reconnecting;
  }
  const std::string noValgrind = "n/a (valgrind not installed)";
  report.number("paused_pass_instructions_m",
                "instructions per pass (callgrind) " + what, inMillions(paused),
                "M", 2, noValgrind);
  report.number("reconnecting_pass_instructions_m",
                "instructions per pass (callgrind), back to back, servers "
                "closing each connection",
                inMillions(reconnecting), "M", 2, noValgrind);
  report.number("paused_to_reconnecting_instructions_ratio",
                "instructions of a pass after the pause / a pass back to back "
                "on servers closing each connection",
                instructionRatio, "", 3, noValgrind);
}

// A copy with a 30 s pause: what it uses in 20 s of that pause.
void measureIdle(Report& report, const std::string& trustStore) {
  constexpr int kWindowSeconds = 20;
  std::cerr << "== idle (" << kWindowSeconds << " s of a 30 s pause)\n";
  Servers servers(DDNS_BENCH_IDLE_PORT);
  test::Program program(programEnvironment(servers, trustStore), {},
                        DDNS_BENCH_IDLE);
  PassChecker checker;
  waitForPasses(program, checker, 1, seconds(60));
  // Half a second for the pass's tail to settle into the pause.
  auto lines = program.waitForLines(kLinesPerPass + 1, milliseconds(500));
  CpuSample a = readCpu(program.pid());
  auto until = Clock::now() + seconds(kWindowSeconds);
  while (lines.size() == kLinesPerPass && Clock::now() < until) {
    checkTime();
    lines = program.waitForLines(
        kLinesPerPass + 1, std::min(leftUntil(until), milliseconds(1000)));
  }
  CpuSample b = readCpu(program.pid());
  if (lines.size() != kLinesPerPass) {
    throw std::runtime_error("the idle copy printed during its pause: " +
                             lines.back());
  }
  if (!program.running()) throw std::runtime_error("the idle copy ended");
  report.number("idle_cpu_us_per_s", "CPU while idle, per idle second",
                cpuNsBetween(a, b) / kWindowSeconds / 1000.0, "µs", 1);
  report.number(
      "idle_wakeups",
      "wake-ups while idle, in " + std::to_string(kWindowSeconds) + " s",
      static_cast<double>(b.slices - a.slices), "", 0);
}

// Peak resident memory (VmHWM) of a copy before and after a run of hostile
// peers, and the CPU and time of the passes that met them. The IP-echo server
// answers in turn with a header flood, endless trailers, a gzip bomb, 10 MB
// and a body held back, then an HTTP/2 server floods with SETTINGS frames.
void measureHostilePeers(Report& report, const std::string& trustStore) {
  std::cerr << "== hostile peers\n";
  auto peakKiB = [](int pid) -> double {
    std::istringstream status(
        readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  };
  const std::string good =
      std::string(R"({"body": ")") + kEchoAddress + R"(\n"})";
  const std::string replies[] = {
      good,
      good,
      good,
      R"({"body": "x", "header_flood": 4000000})",
      R"({"body": "x", "chunked": true, "trailer_flood": 400000000})",
      R"({"body": "0", "repeat": 100000000, "gzip": true})",
      R"({"body": "0123456789", "repeat": 1000000})",
      R"({"body": "x", "stall_after_headers": 5, "repeat": 1})",
      good};
  std::string list;
  for (const auto& reply : replies) list += (list.empty() ? "" : ", ") + reply;
  auto echoOptions = [](std::string script) {
    test::ServerOptions options;
    options.script = std::move(script);
    options.tls = true;
    options.port = DDNS_BENCH_FAST_PORT;
    options.deadlineSeconds = static_cast<int>(kBenchLimit.count()) + 60;
    return options;
  };
  test::ServerOptions apiOptions;
  apiOptions.script = script("/ddnsapi.php", kApiReply, false);
  apiOptions.tls = true;
  apiOptions.deadlineSeconds = static_cast<int>(kBenchLimit.count()) + 60;
  test::LoopbackServer api(apiOptions);
  std::optional<test::LoopbackServer> echo;
  echo.emplace(echoOptions(R"({"/checkip": [)" + list + "]}"));
  std::map<std::string, std::string> environment = {
      {"DOMAIN", "bench.example.com"},
      {"TOKEN", "0123456789abcdef0123456789abcdef"},
      {"API_URL", api.url("/ddnsapi.php")},
      {"SSL_CERT_FILE", trustStore}};
  test::Program program(environment, {}, DDNS_BENCH_FAST);
  auto passes = [&](std::size_t count, seconds limit) {
    checkTime();
    auto lines = program.waitForLines(
        count * kLinesPerPass,
        std::min<milliseconds>(limit, leftUntil(benchDeadline)));
    if (lines.size() < count * kLinesPerPass) {
      throw std::runtime_error("hostile peers: only " +
                               std::to_string(lines.size()) + " lines came");
    }
  };
  passes(3, seconds(60));
  double before = peakKiB(program.pid());
  auto started = Clock::now();
  CpuSample cpuBefore = readCpu(program.pid());
  passes(std::size(replies), seconds(120));
  CpuSample cpuAfter = readCpu(program.pid());
  double seconds5 =
      std::chrono::duration<double>(Clock::now() - started).count();
  // The HTTP/2 flood, on the same port.
  echo.reset();
  auto flood = echoOptions("{}");
  flood.h2SettingsFlood = true;
  echo.emplace(flood);
  auto floodStarted = Clock::now();
  CpuSample floodBefore = readCpu(program.pid());
  // The passes come back to back: each meets the flood on a new connection.
  while (echo->connections() < 2 &&
         Clock::now() < floodStarted + seconds(150)) {
    checkTime();
    ::usleep(10000);
  }
  while (echo->connections() < 3 &&
         Clock::now() < floodStarted + seconds(150)) {
    ::usleep(1000);
  }
  CpuSample floodAfter = readCpu(program.pid());
  if (echo->connections() < 3) {
    throw std::runtime_error("hostile peers: the HTTP/2 flood passes stalled");
  }
  double floodSeconds =
      std::chrono::duration<double>(Clock::now() - floodStarted).count();
  double after = peakKiB(program.pid());
  report.number("hostile_vmhwm_before_kib",
                "peak resident memory (VmHWM) after 3 normal passes", before,
                "KiB", 0);
  report.number("hostile_vmhwm_after_kib",
                "peak resident memory (VmHWM) after the hostile peers", after,
                "KiB", 0);
  report.number("hostile_http1_cpu_ms",
                "CPU over the 6 passes that met HTTP/1.1 faults",
                cpuNsBetween(cpuBefore, cpuAfter) / 1e6, "ms", 1);
  report.number("hostile_http1_seconds", "wall time of those passes", seconds5,
                "s", 1);
  report.number("hostile_h2_flood_cpu_ms",
                "CPU over 2 passes against an HTTP/2 SETTINGS flood",
                cpuNsBetween(floodBefore, floodAfter) / 1e6, "ms", 1);
  report.number("hostile_h2_flood_seconds", "wall time of those 2 passes",
                floodSeconds, "s", 1);
}

std::optional<double> valgrindCount(const std::string& log,
                                    const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex(pattern))) return std::nullopt;
  std::string digits = match[1];
  std::erase(digits, ',');
  return std::stod(digits);
}

// A copy that ends by itself after its passes, under memcheck.
void measureLeaks(Report& report, const std::string& trustStore,
                  const std::string& scratch) {
  const std::string passes = std::to_string(DDNS_BENCH_LEAK_PASSES);
  std::string valgrind = DDNS_VALGRIND;
  if (valgrind.empty()) {
    report.text("valgrind", "valgrind memcheck, " + passes + " passes",
                "n/a (valgrind not installed)");
    return;
  }
  std::cerr << "== valgrind memcheck, " << passes << " passes\n";
  std::string log = scratch + "-valgrind.log";
  {
    Servers servers(DDNS_BENCH_LEAK_PORT);
    test::Program program(
        programEnvironment(servers, trustStore),
        {valgrind, "--leak-check=full", "--error-exitcode=99",
         "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log},
        DDNS_BENCH_LEAK);
    PassChecker checker;
    waitForPasses(program, checker, DDNS_BENCH_LEAK_PASSES, seconds(300));
    std::optional<int> status;
    auto until = std::min(Clock::now() + seconds(120), benchDeadline);
    while (!status && Clock::now() < until) {
      checkTime();
      status = program.waitForExit(milliseconds(500));
    }
    if (!status) throw std::runtime_error("the leak-check copy did not end");
    report.number("valgrind_exit_status",
                  "valgrind memcheck, " + passes + " passes: exit status",
                  WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, "", 0);
  }
  std::string text = readFile(log);
  std::remove(log.c_str());
  auto errors = valgrindCount(text, R"(ERROR SUMMARY: ([\d,]+) errors)");
  auto definite = valgrindCount(text, R"(definitely lost: ([\d,]+) bytes)");
  auto indirect = valgrindCount(text, R"(indirectly lost: ([\d,]+) bytes)");
  // Without a leak summary: nothing was left on the heap at all.
  if (text.find("no leaks are possible") != std::string::npos) {
    definite = definite.value_or(0);
    indirect = indirect.value_or(0);
  }
  report.number("valgrind_errors",
                "valgrind memcheck, " + passes + " passes: errors", errors, "",
                0);
  report.number("valgrind_definitely_lost_bytes",
                "valgrind memcheck, " + passes + " passes: definitely lost",
                definite, "B", 0);
  report.number("valgrind_indirectly_lost_bytes",
                "valgrind memcheck, " + passes + " passes: indirectly lost",
                indirect, "B", 0);
  if (errors.value_or(1) != 0) std::cerr << text;
}

void reportMachine(Report& report) {
  std::string model = "unknown";
  std::istringstream cpuinfo(readFile("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = trim(line.substr(line.find(':') + 1));
      break;
    }
  }
  std::string os = "unknown";
  std::istringstream release(readFile("/etc/os-release"));
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      os = line.substr(12);
      std::erase(os, '"');
    }
  }
  std::string debian = trim(readFile("/etc/debian_version"));
  if (!debian.empty()) os += " (" + debian + ")";
  utsname names{};
  ::uname(&names);
  report.number("cores", "cores (nproc)",
                static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)), "", 0);
  report.text("cpu_model", "CPU", model);
  report.text("os", "system", os);
  report.text("kernel", "kernel", names.release);
  report.text("libcurl", "libcurl",
              curl_version_info(CURLVERSION_NOW)->version);
  std::istringstream load(readFile("/proc/loadavg"));
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  report.text("load_average", "load average at start (1, 5, 15 min)",
              one + " " + five + " " + fifteen);
  report.text("isolation", "isolation",
              isolated ? "own network, PID and mount namespaces"
                       : "none (host loopback; not root)");
}

// ---------------------------------------------------------------------------
// Isolation.

pid_t benchChild = -1;
extern "C" void forwardSignal(int signal) {
  if (benchChild > 0) ::kill(benchChild, signal);
}

bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

// As root: continues in a child that is the first process of new PID,
// network and mount namespaces, while this process waits for it and exits
// with its status. The namespaces, and every process in them, end with the
// child; the child ends with this process.
void enterNamespaces() {
  if (::geteuid() != 0) return;
  if (::unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) {
    std::cerr << "note: cannot make namespaces (" << std::strerror(errno)
              << "); running on the host's loopback\n";
    return;
  }
  std::cout.flush();
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This namespace's /proc, without touching the host's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0 ||
        !bringLoopbackUp()) {
      std::cerr << "cannot set up the namespaces: " << std::strerror(errno)
                << "\n";
      std::_Exit(1);
    }
    isolated = true;
    return;
  }
  benchChild = child;
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The system's CA bundle with the test CA appended, as a file for
// SSL_CERT_FILE.
std::optional<std::string> systemTrustStoreWithTestCA(
    const std::string& scratch) {
  std::string system = readFile("/etc/ssl/certs/ca-certificates.crt");
  if (system.empty()) return std::nullopt;
  std::string path = scratch + "-trust.pem";
  std::ofstream(path) << system << "\n" << readFile(test::testCAFile());
  return path;
}

// The system's trust store as libcurl has it built in.
struct SystemTrustStore {
  std::string dir;
  std::string bundle;
};

std::optional<SystemTrustStore> builtInTrustStore() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (curl->capath == nullptr || curl->cainfo == nullptr) return std::nullopt;
  return SystemTrustStore{curl->capath, curl->cainfo};
}

std::string commandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  return trim(output);
}

// A copy of the system's trust directory (its certificates and hash links)
// with the test CA added under its own hash name, and the system's bundle
// with the test CA appended, so that the copies read the system's store as
// they would on a real machine. As root it takes the system's place in the
// bench's mount namespace; otherwise SSL_CERT_DIR names it. Returns the
// directory, to remove at the end, or nothing where the system has no such
// store (the bench then names a copy of the bundle in SSL_CERT_FILE).
std::optional<std::string> standInSystemTrustStore(const std::string& scratch) {
  namespace fs = std::filesystem;
  auto system = builtInTrustStore();
  if (!system || !fs::is_directory(system->dir) ||
      !fs::is_regular_file(system->bundle)) {
    return std::nullopt;
  }
  std::string dir = scratch + "-certs";
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(system->dir)) {
    fs::copy(entry.path(), fs::path(dir) / entry.path().filename(),
             fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  }
  const std::string name = fs::path(system->bundle).filename().string();
  const std::string bundle = dir + "/" + name;
  fs::remove(bundle);
  std::ofstream(bundle) << readFile(system->bundle) << "\n"
                        << readFile(test::testCAFile());
  fs::copy_file(test::testCAFile(), dir + "/ddns-keeper-bench-test-ca.pem");
  std::string hash = commandOutput("openssl x509 -hash -noout -in '" +
                                   test::testCAFile() + "'");
  for (int n = 0;; ++n) {
    fs::path link = dir + "/" + hash + "." + std::to_string(n);
    if (fs::is_symlink(link) || fs::exists(link)) continue;
    fs::create_symlink("ddns-keeper-bench-test-ca.pem", link);
    break;
  }
  if (!isolated) {
    systemTrustDirectory = dir;
    return dir;
  }
  bool bundleInDir = system->bundle == system->dir + "/" + name;
  if (::mount(dir.c_str(), system->dir.c_str(), nullptr, MS_BIND, nullptr) !=
          0 ||
      (!bundleInDir && ::mount(bundle.c_str(), system->bundle.c_str(), nullptr,
                               MS_BIND, nullptr) != 0)) {
    throw std::runtime_error("cannot mount the trust store over " +
                             system->dir + ": " + std::strerror(errno));
  }
  return dir;
}

int run(int argc, char** argv) {
  const std::vector<std::string> parts = {"first-pass",   "idle",    "leaks",
                                          "back-to-back", "closing", "pause",
                                          "paced",        "hostile"};
  std::string jsonPath;
  std::string only;
  bool testCAOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else if (arg == "--test-ca") {
      testCAOnly = true;
    } else if (arg == "--only" && i + 1 < argc &&
               std::find(parts.begin(), parts.end(), argv[i + 1]) !=
                   parts.end()) {
      only = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--json FILE] [--only PART] [--test-ca]\n"
                << "PART: first-pass, idle, leaks, back-to-back, closing, "
                   "pause, paced, hostile\n";
      return 2;
    }
  }
  if (!jsonPath.empty()) {
    jsonPath = std::filesystem::absolute(jsonPath).string();
  }
  benchDeadline = Clock::now() + kBenchLimit;
  enterNamespaces();
  catchStopSignals();
  // The hard stop, for a wait that the checks above would not end.
  ::alarm(static_cast<unsigned>(kBenchLimit.count()) + 30);

  Report report;
  reportMachine(report);
  std::string scratch = "/tmp/ddns-bench-" + std::to_string(::getpid()) + "-" +
                        std::to_string(::time(nullptr));
  // --test-ca: the test CA alone, to see what the system's store adds.
  auto bundle = testCAOnly ? std::nullopt : systemTrustStoreWithTestCA(scratch);
  auto directory =
      testCAOnly || !bundle ? std::nullopt : standInSystemTrustStore(scratch);
  struct Remove {
    std::optional<std::string> path;
    std::optional<std::string> dir;
    ~Remove() {
      if (path) std::remove(path->c_str());
      std::error_code ignored;
      if (dir) std::filesystem::remove_all(*dir, ignored);
    }
  } remove{bundle, directory};
  // Empty: the system's own, as the copies find it.
  std::string trustStore =
      testCAOnly ? test::testCAFile() : (directory ? "" : bundle.value_or(""));
  std::string trustText = "the test CA alone";
  if (directory && isolated) {
    trustText =
        "the system's (its directory and bundle, in place), test CA added";
  } else if (directory) {
    trustText = "the system's directory with the test CA added (SSL_CERT_DIR)";
  } else if (bundle) {
    trustText = "the system's CA bundle plus the test CA (SSL_CERT_FILE)";
  } else if (!testCAOnly) {
    trustText = "the system's, without the test CA (no bundle found)";
  }
  report.text("trust_store", "trust store", trustText);
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  if (wanted("first-pass")) {
    measureFirstPasses(report, trustStore, bundle, scratch);
  }
  if (wanted("idle")) measureIdle(report, trustStore);
  if (wanted("leaks")) measureLeaks(report, trustStore, scratch);
  if (wanted("back-to-back")) measureBackToBack(report, trustStore);
  std::optional<double> reconnectingPassMs;
  if (wanted("closing"))
    reconnectingPassMs = measureClosing(report, trustStore);
  if (wanted("pause")) {
    measurePaused(report, trustStore, reconnectingPassMs, scratch);
  }
  if (wanted("paced")) measurePaced(report, trustStore);
  if (wanted("hostile")) measureHostilePeers(report, trustStore);
  if (!jsonPath.empty()) report.writeJson(jsonPath);
  return 0;
}

}  // namespace
}  // namespace ddns::bench

int main(int argc, char** argv) {
  try {
    return ddns::bench::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "bench failed: " << error.what() << "\n";
    return 1;
  }
}
