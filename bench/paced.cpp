// Passes a second apart, as the program runs them: what a steady pass costs
// on a still network, connections and wake-ups included.

#include <iostream>

#include "parts.h"
#include "support.h"

namespace ddns::bench {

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

}  // namespace ddns::bench
