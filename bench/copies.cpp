// The loopback servers and the copies of the program: their environment,
// waiting for their passes, and what a stretch of passes cost, from samples
// of the kernel's and the servers' counters or under callgrind.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "support.h"

namespace ddns::bench {
namespace {

// Both servers of a pair get their options here, so they differ only in path, body and port. TLS
// is on whatever the caller asks for.
test::ServerOptions serverOptions(const std::string& path,
                                  const std::string& body, int port, bool close,
                                  int idleTimeout, const std::string& address) {
  test::ServerOptions options;
  options.script = script(path, body, close);
  options.tls = true;
  options.port = port;
  options.idleTimeoutSeconds = idleTimeout;
  options.address = address;
  // A minute more than the bench's own limit, so that a server does not reach its deadline while a
  // measurement within that limit still needs it.
  options.deadlineSeconds = static_cast<int>(kBenchLimit.count()) + 60;
  return options;
}

char processState(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or a ')'. Only the last ')' surely ends it: in "12 (a) b) T 1" the letter two places
  // after it is 'T'. A stat text without that shape gives '?', which matches no state the caller
  // waits for.
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2]
                                                               : '?';
}

}  // namespace

// Read only when a copy's environment is built without a trust store, so it has to be set before
// that copy starts. While it is empty, SSL_CERT_DIR is not set here.
std::string systemTrustDirectory;

// Builds a JSON object with the path as its one key. The path goes in as it stands, so it must
// hold nothing that JSON needs escaped; in the body, quotes, backslashes and newlines are taken
// care of. The "close" member is left out altogether when the connection is to stay open.
std::string script(const std::string& path, const std::string& body,
                   bool close) {
  std::string escaped;
  for (char c : body) {
    // Adds only the backslash; the character itself follows in the else branch below. A newline is
    // replaced instead, since JSON allows no raw one inside a string.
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

// The echo port comes from the caller because no echo URL is passed in the environment: it has to
// be the port that goes with the copy being run. The API server gets port 0, as its URL reaches
// the copy through API_URL.
Servers::Servers(int echoPort, bool closeEach, int idleTimeout,
                 const std::string& address)
    : echo(serverOptions("/checkip", std::string(kEchoAddress) + "\n", echoPort,
                         closeEach, idleTimeout, address)),
      api(serverOptions("/ddnsapi.php", kApiReply, 0, closeEach, idleTimeout,
                        address)) {}

// Returned by value, so a caller can replace single entries before the launch, as the address
// change bench does with API_URL. An explicit trust store wins over the system directory; the two
// are not set together.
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

// Expects the whole output since the start each time, not just the new lines, because checked_ is
// an index into it. Only whole passes are looked at: with three lines to a pass, seven lines check
// two passes and leave the last line for a later call. On a failure checked_ stays put, so the
// message counts passes from 1 and a further call throws for the same pass.
void PassChecker::check(const std::vector<std::string>& lines) {
  for (; checked_ + kLinesPerPass <= lines.size(); checked_ += kLinesPerPass) {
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

// The number of passes counts from the program's start: asking for 100 after 20 waits for 80 more.
// The lines returned may run past the number asked for.
std::vector<std::string> waitForPasses(test::Program& program,
                                       PassChecker& checker, std::size_t passes,
                                       seconds limit) {
  std::size_t count = passes * kLinesPerPass;
  auto until = std::min(Clock::now() + limit, benchDeadline);
  for (;;) {
    checkTime();
    // Waits in slices of a second at most, so that the bench's time, a failed pass and a program
    // that ended are noticed long before the limit.
    auto lines = program.waitForLines(
        count, std::min(leftUntil(until), milliseconds(1000)));
    // Checked before counting, so a failed pass throws at once with its own lines rather than as a
    // timeout later.
    checker.check(lines);
    if (lines.size() >= count) return lines;
    // Asked only once the lines have proved too few: a program that printed them all and then
    // ended still counts as a success.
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

// Holds the program stopped while the counters are read, so that they and the pass count belong to
// one moment. The difference between two samples then covers the same stretch in every figure.
Sample takeSample(test::Program& program, const Servers& servers,
                  PassChecker& checker) {
  const int pid = program.pid();
  ::kill(pid, SIGSTOP);
  // Lets the program go on however the function is left, also when the check of its lines throws.
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  // The signal is sent before the process has necessarily stopped, so its state is polled every
  // millisecond, for about a second at most.
  for (int i = 0; i < 1000 && processState(pid) != 'T'; ++i) ::usleep(1000);
  if (processState(pid) != 'T')
    throw std::runtime_error("cannot stop " + std::to_string(pid));
  Sample sample;
  // Whatever it printed before it stopped.
  auto lines = program.waitForLines(std::size_t(-1), milliseconds(20));
  checker.check(lines);
  // May be a fraction when the stop falls within a pass: 61 lines at three to a pass make 20.33
  // passes.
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

// Sample b must be the later one, with more passes than a, since each difference is divided by the
// passes between them.
void reportPerPass(Report& report, const std::string& prefix,
                   const std::string& what, const Sample& a, const Sample& b) {
  const double passes = b.passes - a.passes;
  // From nanoseconds to microseconds: 300,000,000 ns over 200 passes are 1,500,000 ns each,
  // reported as 1,500 µs.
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
  // Needs no check for closed connections, unlike the payload: these counts are not kept per
  // socket.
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

void reportMemory(Report& report, const std::string& prefix,
                  const std::string& what, const MemorySample& after100,
                  const MemorySample& after1000,
                  const MemorySample& after10000) {
  // Pairs a figure's key and label with the member that holds it, so that one loop reports all
  // kinds. With the prefix "closing_", the key "rss" becomes "closing_rss_kib_after_100".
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
    // Stays empty unless both samples have the figure; it is negative when memory shrank.
    std::optional<double> growth;
    if (after1000.*kind.field && after10000.*kind.field) {
      growth = *(after10000.*kind.field) - *(after1000.*kind.field);
    }
    report.number(prefix + kind.key + "_growth_kib_1000_to_10000",
                  kind.label + " growth from 1,000 to 10,000 passes" + suffix,
                  growth, "KiB", 0);
  }
}

// Returns CPU first, then wall time, both in ms. The clock starts before the launch, so the wall
// time includes starting the process.
std::pair<double, double> firstPass(const Servers& servers,
                                    const std::string& trustStore,
                                    const std::string& copy) {
  PassChecker checker;
  auto start = Clock::now();
  test::Program program(programEnvironment(servers, trustStore), {}, copy);
  waitForPasses(program, checker, 1, seconds(60));
  double wall =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The usage covers the process's whole life up to the stop, not the pass alone.
  rusage usage = program.stop();
  double cpu =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
          1000.0 +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1000.0;
  return {cpu, wall};
}

// Returns nothing only when valgrind is not configured; a copy that fails, hangs or leaves no
// count throws. The copy must end by itself after its passes.
std::optional<double> instructionsOfRun(const CountedRun& run,
                                        const std::string& trustStore,
                                        const std::string& out) {
  std::string valgrind = DDNS_VALGRIND;
  // The block ends the program and the servers before the output file is read.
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
  // Removed before the search, so that a missing count leaves no file behind either.
  std::remove(out.c_str());
  std::smatch match;
  // The match points into the text, which therefore has to outlive it. The group takes the first
  // number after the label.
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

// Keeps a missing count missing, so the report can give its reason: 2,500,000 becomes 2.5.
std::optional<double> inMillions(std::optional<double> count) {
  return count ? std::optional<double>(*count / 1e6) : std::nullopt;
}

}  // namespace ddns::bench
