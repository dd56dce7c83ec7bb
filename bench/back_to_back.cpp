// Passes back to back on kept connections: CPU per pass, and memory over
// 10,000 passes.

#include <iostream>

#include "parts.h"
#include "support.h"

namespace ddns::bench {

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

}  // namespace ddns::bench
