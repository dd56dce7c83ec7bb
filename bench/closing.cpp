// Passes back to back on servers that close each connection: what a pass
// costs when every request needs a new connection, and memory over 10,000
// such passes.

#include <iostream>

#include "parts.h"
#include "support.h"

namespace ddns::bench {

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

}  // namespace ddns::bench
