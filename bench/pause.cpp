// Passes after a minute's pause on servers that close idle connections,
// beside what the same pause does to the machine alone.

#include <time.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include "parts.h"
#include "support.h"

namespace ddns::bench {
namespace {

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

}  // namespace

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

}  // namespace ddns::bench
