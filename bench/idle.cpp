// The program between passes: CPU and wake-ups while it sleeps, and the
// packets the kernel sends meanwhile on its kept connections.

#include <iostream>
#include <optional>
#include <stdexcept>

#include "parts.h"
#include "support.h"

namespace ddns::bench {

// A copy with a 30 s pause: what it uses in 20 s of that pause, and the
// packets that pass meanwhile on its kept connections, which only the
// kernel sends (keepalive probes and their answers).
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
  auto wireA = readLoopback();
  auto until = Clock::now() + seconds(kWindowSeconds);
  while (lines.size() == kLinesPerPass && Clock::now() < until) {
    checkTime();
    lines = program.waitForLines(
        kLinesPerPass + 1, std::min(leftUntil(until), milliseconds(1000)));
  }
  CpuSample b = readCpu(program.pid());
  auto wireB = readLoopback();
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
  std::optional<double> packets;
  if (wireA && wireB) packets = wireB->packets - wireA->packets;
  report.number("idle_wire_packets",
                "packets on loopback while idle, in " +
                    std::to_string(kWindowSeconds) + " s",
                packets, "", 0, "n/a (needs root)");
}

}  // namespace ddns::bench
