// The first pass after the machine's own address changed, beside a steady
// pass on the same link: wall time, CPU and new connections. A copy runs in a
// network namespace of the bench's own, joined to the bench's by a veth pair
// over which it reaches the servers (in the bench's namespace); in the middle
// of a sleep its address is replaced by one on another subnet, and its route
// with it, so the servers stay reachable from the new address while its kept
// connections still name the old one.

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "parts.h"
#include "support.h"

namespace ddns::bench {
namespace {

// Where the copy finds its servers: an address of the bench's namespace, on
// its end of the link, reached through a route by way of the gateway of the
// copy's subnet.
constexpr const char* kServerAddress = "198.51.100.1";
constexpr const char* kServerNetwork = "198.51.100.0/24";
constexpr const char* kServerLink = "ddns-srv";
constexpr const char* kClientLink = "ddns-cli";
// The copy's pause between passes.
constexpr seconds kInterval{DDNS_BENCH_MOVE_INTERVAL};

// The two subnets the copy's address moves between: its address and the
// bench's side of the link on each.
struct Subnet {
  const char* client;
  const char* gateway;
};
constexpr Subnet kSubnets[] = {{"192.0.2.2/25", "192.0.2.1"},
                               {"192.0.2.130/25", "192.0.2.129"}};

void shell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// A network namespace held by a child that sleeps until it is killed; the
// namespace ends with it, and with it the link's far end.
class ClientNamespace {
 public:
  ClientNamespace() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    bool read = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!read || ok != 1) {
      stop();
      throw std::runtime_error("cannot make the client's network namespace");
    }
  }
  ~ClientNamespace() { stop(); }
  ClientNamespace(const ClientNamespace&) = delete;
  ClientNamespace& operator=(const ClientNamespace&) = delete;

  int pid() const { return pid_; }
  // nsenter's arguments for a command run inside it.
  std::vector<std::string> enter() const {
    return {"nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--"};
  }
  // Runs a shell script inside it; throws when it fails.
  void run(const std::string& script) const {
    shell("nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net sh -ec '" +
          script + "'");
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  int pid_ = -1;
};

// The link, the servers' address, and the names echo.test and api.test for
// that address in /etc/hosts of the bench's own mount namespace; all undone
// when it ends.
class MovingClient {
 public:
  explicit MovingClient(const std::string& scratch)
      : hostsFile_(scratch + "-hosts") {
    std::ofstream(hostsFile_) << readFile("/etc/hosts") << "\n"
                              << kServerAddress << " echo.test api.test\n";
    if (::mount(hostsFile_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) !=
        0) {
      std::remove(hostsFile_.c_str());
      throw std::runtime_error(std::string("cannot mount /etc/hosts: ") +
                               std::strerror(errno));
    }
    hostsMounted_ = true;
    try {
      const std::string pid = std::to_string(client_.pid());
      shell(std::string("ip link add ") + kServerLink +
            " type veth peer name " + kClientLink + " && ip link set " +
            kClientLink + " netns " + pid + " && ip link set " + kServerLink +
            " up && ip addr add " + kSubnets[0].gateway + "/25 dev " +
            kServerLink + " && ip addr add " + kSubnets[1].gateway +
            "/25 dev " + kServerLink + " && ip addr add " + kServerAddress +
            "/32 dev " + kServerLink);
      // IPv6 off, so that every pass sends the IPv4 address it learnt and
      // nothing but the replaced address changes between passes.
      client_.run(std::string("sysctl -qw net.ipv6.conf.all.disable_ipv6=1; ") +
                  "sysctl -qw net.ipv6.conf.default.disable_ipv6=1; " +
                  "ip link set lo up; ip link set " + kClientLink + " up; " +
                  "ip addr add " + kSubnets[0].client + " dev " + kClientLink +
                  "; ip route add " + kServerNetwork + " via " +
                  kSubnets[0].gateway);
    } catch (...) {
      undo();
      throw;
    }
  }
  ~MovingClient() { undo(); }
  MovingClient(const MovingClient&) = delete;
  MovingClient& operator=(const MovingClient&) = delete;

  const ClientNamespace& client() const { return client_; }

  // Replaces the client's address by one on the other subnet, and its route
  // to the servers by one through that subnet's gateway.
  void move() {
    const Subnet& from = kSubnets[subnet_];
    subnet_ = 1 - subnet_;
    const Subnet& to = kSubnets[subnet_];
    client_.run(std::string("ip addr del ") + from.client + " dev " +
                kClientLink + "; ip addr add " + to.client + " dev " +
                kClientLink + "; ip route replace " + kServerNetwork + " via " +
                to.gateway);
  }

 private:
  void undo() {
    // The link's far end goes with the client's namespace; this end with it.
    std::system(
        (std::string("ip link del ") + kServerLink + " 2>/dev/null").c_str());
    if (hostsMounted_) {
      ::umount2("/etc/hosts", MNT_DETACH);
      hostsMounted_ = false;
      std::remove(hostsFile_.c_str());
    }
  }

  std::string hostsFile_;
  bool hostsMounted_ = false;
  ClientNamespace client_;
  int subnet_ = 0;
};

struct PassFigures {
  double wallMs = 0;
  double cpuMs = 0;
  double wakeups = 0;
  int connections = 0;
  int handshakes = 0;
  int resumptions = 0;
  bool failed = false;
};

std::string each(const std::vector<PassFigures>& passes,
                 double PassFigures::*field) {
  std::string text;
  for (const PassFigures& pass : passes) {
    char value[32];
    std::snprintf(value, sizeof value, "%.2f", pass.*field);
    text += (text.empty() ? "" : ", ") + std::string(value);
  }
  return text;
}

// Runs a copy in the client's namespace, under `tool` where given (e.g.
// valgrind): two passes, then `changes` steady passes and passes after a
// change in turn, until a pass after a change fails. Calls `settled` at each
// point the figures are read from: after the first two passes and after
// each pass since.
void runPasses(MovingClient& network, const std::vector<std::string>& tool,
               const std::string& trustStore, int changes,
               std::vector<PassFigures>& steady,
               std::vector<PassFigures>& changed,
               const std::function<void(int pid)>& settled) {
  // Longer than a pass that waits out both requests' whole deadlines.
  constexpr seconds kPassLimit{150};
  Servers servers(DDNS_BENCH_MOVE_PORT, false, 0, kServerAddress);
  auto environment = programEnvironment(servers, trustStore);
  // By name, as the copy's IP-echo URL: the test certificate names no
  // documentation address.
  environment["API_URL"] =
      "https://api.test:" + std::to_string(servers.api.port()) + "/ddnsapi.php";
  std::vector<std::string> launcher = network.client().enter();
  launcher.insert(launcher.end(), tool.begin(), tool.end());
  test::Program program(environment, launcher, DDNS_BENCH_MOVE);
  PassChecker checker;
  // Two passes first: the first opens the connections that the rest reuse.
  auto lines = waitForPasses(program, checker, 2, seconds(120));
  auto lastEnd = Clock::now();
  std::size_t passes = 2;
  // Half a second after a pass's last line, for its tail to settle.
  auto settle = [&] {
    program.waitForLines(passes * kLinesPerPass + 1, milliseconds(500));
    CpuSample sample = readCpu(program.pid());
    settled(program.pid());
    return sample;
  };
  CpuSample cpu = settle();
  int connections = servers.connections();
  int handshakes = servers.handshakes();
  int resumptions = servers.resumptions();
  // The next pass, which may fail: its figures, from the last settled point.
  auto nextPass = [&] {
    ++passes;
    const std::size_t count = passes * kLinesPerPass;
    auto until = std::min(Clock::now() + kPassLimit, benchDeadline);
    while (lines.size() < count && Clock::now() < until) {
      checkTime();
      lines = program.waitForLines(
          count, std::min(leftUntil(until), milliseconds(1000)));
      if (lines.size() < count && !program.running()) {
        throw std::runtime_error("address change: the copy ended after " +
                                 std::to_string(lines.size()) + " lines");
      }
    }
    if (lines.size() < count) {
      throw std::runtime_error("address change: pass " +
                               std::to_string(passes) + " did not end within " +
                               std::to_string(kPassLimit.count()) + " s");
    }
    auto end = Clock::now();
    PassFigures figures;
    figures.wallMs =
        std::chrono::duration<double, std::milli>(end - lastEnd - kInterval)
            .count();
    lastEnd = end;
    figures.failed = lines[count - 3].find(kEchoAddress) == std::string::npos ||
                     lines[count - 1] != kVerdictLine;
    CpuSample after = settle();
    figures.cpuMs = cpuNsBetween(cpu, after) / 1e6;
    figures.wakeups = static_cast<double>(after.slices - cpu.slices);
    cpu = after;
    figures.connections = servers.connections() - connections;
    connections = servers.connections();
    figures.handshakes = servers.handshakes() - handshakes;
    handshakes = servers.handshakes();
    figures.resumptions = servers.resumptions() - resumptions;
    resumptions = servers.resumptions();
    return figures;
  };
  for (int i = 0; i < changes; ++i) {
    steady.push_back(nextPass());
    if (steady.back().failed) {
      throw std::runtime_error("address change: a steady pass failed: " +
                               lines[lines.size() - 3] + " / " + lines.back());
    }
    // Halfway through the sleep.
    auto halfway = lastEnd + kInterval / 2;
    while (Clock::now() < halfway) {
      checkTime();
      std::this_thread::sleep_for(
          std::min(leftUntil(halfway), milliseconds(100)));
    }
    network.move();
    changed.push_back(nextPass());
    // A pass that waited out its deadlines says enough once.
    if (changed.back().failed) break;
  }
}

// The instructions of a steady pass and of the pass after a change, counted
// by callgrind in a copy that runs under it (dumping its counts at each
// settled point): unlike CPU time, the same whatever else the machine does.
std::optional<std::pair<double, double>> countInstructions(
    MovingClient& network, const std::string& trustStore,
    const std::string& scratch) {
  std::string valgrind = DDNS_VALGRIND;
  if (valgrind.empty()) return std::nullopt;
  const std::string out = scratch + "-callgrind-move.out";
  struct Remove {
    std::string out;
    ~Remove() {
      std::remove(out.c_str());
      for (int n = 1; n <= 3; ++n) {
        std::remove((out + "." + std::to_string(n)).c_str());
      }
    }
  } remove{out};
  std::vector<PassFigures> steady, changed;
  int dumps = 0;
  std::vector<double> counts;
  // Callgrind starts each dump's counts from zero: the first holds the start
  // and the first two passes, then one pass each.
  auto dump = [&](int pid) {
    shell("callgrind_control -d " + std::to_string(pid) + " >/dev/null 2>&1");
    const std::string file = out + "." + std::to_string(++dumps);
    auto until = std::min(Clock::now() + seconds(20), benchDeadline);
    std::smatch match;
    for (std::string text;;) {
      checkTime();
      text = readFile(file);
      if (std::regex_search(text, match,
                            std::regex(R"((?:summary|totals): (\d+))"))) {
        counts.push_back(std::stod(match[1]));
        return;
      }
      if (Clock::now() >= until) {
        throw std::runtime_error("no instruction count in " + file);
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  };
  runPasses(network,
            {valgrind, "--tool=callgrind", "--log-file=/dev/null",
             "--callgrind-out-file=" + out},
            trustStore, 1, steady, changed, dump);
  if (counts.size() != 3) return std::nullopt;
  return std::make_pair(counts[1], counts[2]);
}

}  // namespace

// Steady passes and passes after a change in turn, `kChanges` of each: a
// steady pass, then the address replaced halfway through the sleep after it,
// then the pass after the change. A pass starts `interval` after the last
// one's third line (the sleep counts from the end of a pass), so its wall
// time is the time between the two third lines less the interval. Its CPU is
// read half a second after the pass before it to half a second after it (the
// sleep itself costs nothing; see the idle figures).
void measureAddressChange(Report& report, const std::string& trustStore,
                          const std::string& scratch) {
  constexpr int kChanges = 5;
  const std::string what =
      "passes " + std::to_string(kInterval.count()) + " s apart over a link";
  const std::string after = "the first pass after the address changed";
  std::vector<PassFigures> steady, changed;
  std::optional<std::pair<double, double>> instructions;
  if (isolated) {
    std::cerr << "== " << kChanges << " steady passes and " << kChanges
              << " after an address change, " << kInterval.count()
              << " s apart (about " << (2 * kChanges + 2) * kInterval.count()
              << " s), then one of each under callgrind\n";
    MovingClient network(scratch);
    runPasses(network, {}, trustStore, kChanges, steady, changed, [](int) {});
    instructions = countInstructions(network, trustStore, scratch);
  }
  auto medianOf = [](const std::vector<PassFigures>& list,
                     double PassFigures::*field) -> std::optional<double> {
    if (list.empty()) return std::nullopt;
    std::vector<double> values;
    for (const PassFigures& pass : list) values.push_back(pass.*field);
    return median(values);
  };
  auto perPass = [](const std::vector<PassFigures>& list,
                    int PassFigures::*field) -> std::optional<double> {
    if (list.empty()) return std::nullopt;
    double total = 0;
    for (const PassFigures& pass : list) total += pass.*field;
    return total / static_cast<double>(list.size());
  };
  const std::string noRoot = "n/a (needs root)";
  int failed = 0;
  for (const PassFigures& pass : changed) failed += pass.failed ? 1 : 0;
  const std::string steadyWhat =
      "steady, " + what + " (median of " + std::to_string(steady.size()) + ")";
  const std::string changedWhat = after + ", " + what + " (median of " +
                                  std::to_string(changed.size()) + ")";
  report.number("address_change_steady_pass_wall_ms",
                "wall time of a pass, " + steadyWhat,
                medianOf(steady, &PassFigures::wallMs), "ms", 2, noRoot);
  report.number("address_change_steady_pass_cpu_ms",
                "CPU of a pass, " + steadyWhat,
                medianOf(steady, &PassFigures::cpuMs), "ms", 2, noRoot);
  report.number("address_change_steady_wakeups_per_pass",
                "times a thread was given a CPU in a pass, " + steadyWhat,
                medianOf(steady, &PassFigures::wakeups), "", 0, noRoot);
  report.number("address_change_steady_new_connections_per_pass",
                "new TCP connections per pass, steady, " + what,
                perPass(steady, &PassFigures::connections), "", 3, noRoot);
  report.number("address_change_pass_wall_ms", "wall time of " + changedWhat,
                medianOf(changed, &PassFigures::wallMs), "ms", 2, noRoot);
  report.text("address_change_pass_wall_ms_each",
              "wall time of each such pass, ms",
              isolated ? each(changed, &PassFigures::wallMs) : noRoot);
  report.number("address_change_pass_cpu_ms", "CPU of " + changedWhat,
                medianOf(changed, &PassFigures::cpuMs), "ms", 2, noRoot);
  report.text("address_change_pass_cpu_ms_each", "CPU of each such pass, ms",
              isolated ? each(changed, &PassFigures::cpuMs) : noRoot);
  report.number("address_change_wakeups_per_pass",
                "times a thread was given a CPU in " + changedWhat,
                medianOf(changed, &PassFigures::wakeups), "", 0, noRoot);
  const std::string noCount =
      isolated ? "n/a (valgrind not installed)" : noRoot;
  report.number(
      "address_change_steady_pass_instructions_m",
      "instructions of a steady pass (callgrind), " + what,
      inMillions(instructions ? std::optional<double>(instructions->first)
                              : std::nullopt),
      "M", 2, noCount);
  report.number(
      "address_change_pass_instructions_m",
      "instructions of " + after + " (callgrind), " + what,
      inMillions(instructions ? std::optional<double>(instructions->second)
                              : std::nullopt),
      "M", 2, noCount);
  report.number("address_change_new_connections_per_pass",
                "new TCP connections per pass, " + after,
                perPass(changed, &PassFigures::connections), "", 3, noRoot);
  report.number("address_change_tls_handshakes_per_pass",
                "TLS handshakes per pass, " + after,
                perPass(changed, &PassFigures::handshakes), "", 3, noRoot);
  report.number("address_change_tls_resumptions_per_pass",
                "TLS handshakes per pass that resumed a session, " + after,
                perPass(changed, &PassFigures::resumptions), "", 3, noRoot);
  report.text("address_change_failed_passes",
              "passes after an address change that printed a failure line",
              isolated ? std::to_string(failed) + " of " +
                             std::to_string(changed.size())
                       : noRoot);
}

}  // namespace ddns::bench
