// What the program costs while it runs for months, measured on copies of the
// real program (bench/CMakeLists.txt) that talk HTTPS to loopback servers
// trusting the tests' throwaway CA: CPU for the first pass and for later
// ones, new connections and TLS handshakes, bytes per pass, CPU while idle,
// resident memory over many passes, and a leak check.
//
//   ddns-bench-cost [--json FILE] [--only PART] [--test-ca]
//
// --only runs one part; --test-ca trusts the test CA alone instead of the
// system's CA bundle plus it.
//
// Prints one figure a line on standard output (progress goes to standard
// error) and, with --json, writes the same figures as one JSON object. No
// figure is judged here; the README keeps the latest ones.
//
// As root the bench moves into network, PID and mount namespaces of its own:
// the loopback counters then count nothing but its own traffic, no packet
// can leave the machine, and every process it started ends with it.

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
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/program.h"

namespace ddns::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The whole bench ends within this, whatever happens.
constexpr seconds kBenchLimit{15 * 60};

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
                                  const std::string& body, int port,
                                  bool close) {
  test::ServerOptions options;
  options.script = script(path, body, close);
  options.tls = true;
  options.port = port;
  options.deadlineSeconds = static_cast<int>(kBenchLimit.count()) + 60;
  return options;
}

// The IP-echo server on the copy's fixed port and the update API on any;
// with `closeEach` they close the connection after every reply.
struct Servers {
  explicit Servers(int echoPort, bool closeEach = false)
      : echo(serverOptions("/checkip", std::string(kEchoAddress) + "\n",
                           echoPort, closeEach)),
        api(serverOptions("/ddnsapi.php", kApiReply, 0, closeEach)) {}

  int connections() const { return echo.connections() + api.connections(); }
  int handshakes() const { return echo.tlsHandshakes() + api.tlsHandshakes(); }
  std::vector<int> ports() const { return {echo.port(), api.port()}; }

  test::LoopbackServer echo;
  test::LoopbackServer api;
};

// The program's whole environment.
std::map<std::string, std::string> programEnvironment(
    const Servers& servers, const std::string& trustStore) {
  return {{"DOMAIN", "bench.example.com"},
          {"TOKEN", "0123456789abcdef0123456789abcdef"},
          {"API_URL", servers.api.url("/ddnsapi.php")},
          {"SSL_CERT_FILE", trustStore}};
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
  report.number(prefix + "new_connections_per_pass",
                "new TCP connections per pass, " + what,
                (b.connections - a.connections) / passes, "", 3);
  report.number(prefix + "tls_handshakes_per_pass",
                "TLS handshakes per pass, " + what,
                (b.handshakes - a.handshakes) / passes, "", 3);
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
// is ended (every thread included), over several fresh starts.
void measureFirstPass(Report& report, const std::string& trustStore,
                      const std::string& key, const std::string& what,
                      bool withWall) {
  constexpr int kStarts = 5;
  std::cerr << "== first pass, " << what << " (" << kStarts << " starts)\n";
  Servers servers(DDNS_BENCH_PACED_PORT);
  std::vector<double> cpu, wall;
  for (int i = 0; i < kStarts; ++i) {
    PassChecker checker;
    auto start = Clock::now();
    test::Program program(programEnvironment(servers, trustStore), {},
                          DDNS_BENCH_PACED);
    waitForPasses(program, checker, 1, seconds(60));
    wall.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start)
            .count());
    rusage usage = program.stop();
    cpu.push_back(
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
            1000.0 +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
            1000.0);
  }
  report.number(key, "first pass CPU (start to third line), " + what,
                median(cpu), "ms", 1);
  if (withWall) {
    report.number("first_pass_wall_ms",
                  "first pass wall time (start to third line), " + what,
                  median(wall), "ms", 1);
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
  auto rss100 = residentKiB(program.pid());
  waitForPasses(program, checker, 220, limit);
  Sample b = takeSample(program, servers, checker);
  reportPerPass(report, "back_to_back_", "back to back (200 passes after 20)",
                a, b);
  waitForPasses(program, checker, 1000, limit);
  auto rss1000 = residentKiB(program.pid());
  Sample c = takeSample(program, servers, checker);
  waitForPasses(program, checker, 10000, seconds(600));
  auto rss10000 = residentKiB(program.pid());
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
  report.number("rss_kib_after_100", "resident memory after 100 passes", rss100,
                "KiB", 0);
  report.number("rss_kib_after_1000", "resident memory after 1,000 passes",
                rss1000, "KiB", 0);
  report.number("rss_kib_after_10000", "resident memory after 10,000 passes",
                rss10000, "KiB", 0);
  std::optional<double> growth;
  if (rss1000 && rss10000) growth = *rss10000 - *rss1000;
  report.number("rss_growth_kib_1000_to_10000",
                "resident memory growth from 1,000 to 10,000 passes", growth,
                "KiB", 0);
}

// Servers that close the connection after each reply, as many do with a
// client that comes back only after a minute: every request then pays for a
// new connection and a full TLS handshake.
void measureClosing(Report& report, const std::string& trustStore) {
  std::cerr << "== 200 passes back to back, servers closing each connection\n";
  Servers servers(DDNS_BENCH_FAST_PORT, true);
  test::Program program(programEnvironment(servers, trustStore), {},
                        DDNS_BENCH_FAST);
  PassChecker checker;
  waitForPasses(program, checker, 20, seconds(120));
  Sample a = takeSample(program, servers, checker);
  waitForPasses(program, checker, 220, seconds(240));
  Sample b = takeSample(program, servers, checker);
  reportPerPass(report, "closing_", "servers closing each connection", a, b);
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

// The system's trust store with the test CA added, so that loading it costs
// what it costs on a real machine.
std::optional<std::string> systemTrustStoreWithTestCA(
    const std::string& scratch) {
  std::string system = readFile("/etc/ssl/certs/ca-certificates.crt");
  if (system.empty()) return std::nullopt;
  std::string path = scratch + "-trust.pem";
  std::ofstream(path) << system << "\n" << readFile(test::testCAFile());
  return path;
}

int run(int argc, char** argv) {
  const std::vector<std::string> parts = {"first-pass",   "idle",    "leaks",
                                          "back-to-back", "closing", "paced",
                                          "hostile"};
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
                   "paced, hostile\n";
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
  struct Remove {
    std::optional<std::string> path;
    ~Remove() {
      if (path) std::remove(path->c_str());
    }
  } removeBundle{bundle};
  std::string trustStore = bundle.value_or(test::testCAFile());
  report.text(
      "trust_store", "trust store (SSL_CERT_FILE)",
      bundle ? "the system's CA bundle plus the test CA" : "the test CA alone");
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  if (wanted("first-pass")) {
    measureFirstPass(report, trustStore, "first_pass_cpu_ms",
                     bundle ? "system trust store + test CA" : "test CA alone",
                     true);
    if (bundle) {
      measureFirstPass(report, test::testCAFile(),
                       "first_pass_cpu_ms_test_ca_only", "test CA alone",
                       false);
    }
  }
  if (wanted("idle")) measureIdle(report, trustStore);
  if (wanted("leaks")) measureLeaks(report, trustStore, scratch);
  if (wanted("back-to-back")) measureBackToBack(report, trustStore);
  if (wanted("closing")) measureClosing(report, trustStore);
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
