// The parts of the cost bench, one a file, each named for what it measures.
// Each runs its copies of the program against servers of its own, prints its
// figures through `report`, and throws when a pass fails or time runs out.
// An empty `trustStore` stands for the system's; any other names a file.
#pragma once

#include <optional>
#include <string>

#include "support.h"

namespace ddns::bench {

// The first pass of a fresh start, with each trust store in turn, and its
// instructions under callgrind. `bundle`: the system's bundle plus the test
// CA, as a file; `scratch`: a path prefix for files of its own.
void measureFirstPasses(Report& report, const std::string& trustStore,
                        const std::optional<std::string>& bundle,
                        const std::string& scratch);

// CPU and wake-ups while the program sleeps between passes.
void measureIdle(Report& report, const std::string& trustStore);

// A valgrind memcheck over a copy's passes.
void measureLeaks(Report& report, const std::string& trustStore,
                  const std::string& scratch);

// Passes back to back, reusing their connections, up to 10,000.
void measureBackToBack(Report& report, const std::string& trustStore);

// Passes back to back on servers that close each connection; returns the CPU
// per pass in ms.
double measureClosing(Report& report, const std::string& trustStore);

// Passes after a minute's pause on servers that close idle connections.
// `reconnectingPassMs`: what measureClosing returned, when it ran.
void measurePaused(Report& report, const std::string& trustStore,
                   std::optional<double> reconnectingPassMs,
                   const std::string& scratch);

// Passes a second apart, as the program runs.
void measurePaced(Report& report, const std::string& trustStore);

// Memory, CPU and time against peers that flood or stall.
void measureHostilePeers(Report& report, const std::string& trustStore);

// The first pass after the machine's own address changed, beside a steady
// pass, in a network namespace of the bench's own (as root).
void measureAddressChange(Report& report, const std::string& trustStore,
                          const std::string& scratch);

// The static build (DDNS_BENCH_STATIC_DIR) beside the dynamic one: first
// pass, memory, a steady pass, binary and image sizes. `trustStore`,
// `bundle` and `scratch` as for measureFirstPasses.
void measureStaticBuild(Report& report, const std::string& trustStore,
                        const std::optional<std::string>& bundle,
                        const std::string& scratch);

}  // namespace ddns::bench
