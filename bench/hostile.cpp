// Peers that flood or stall: peak memory, and the CPU and time of the passes
// that met them.

#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "parts.h"
#include "support.h"

namespace ddns::bench {

// Peak resident memory (VmHWM) of a copy before and after a run of hostile
// peers, and the CPU and time of the passes that met them. The IP-echo server
// answers in turn with a header flood, endless trailers, a gzip bomb, 10 MB
// and a body held back, then an HTTP/2 server floods with SETTINGS frames.
void measureHostilePeers(Report& report, const std::string& trustStore) {
  std::cerr << "== hostile peers\n";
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
  double before = readPeakResident(program.pid()).value_or(0);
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
  double after = readPeakResident(program.pid()).value_or(0);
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

}  // namespace ddns::bench
