// The first pass of a fresh start: CPU and wall time with each trust store
// the program may read, and its instructions under callgrind.

#include <iostream>
#include <vector>

#include "parts.h"
#include "support.h"

namespace ddns::bench {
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
      auto [cpu, wall] = firstPass(servers, store.trustStore, DDNS_BENCH_PACED);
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

}  // namespace ddns::bench
