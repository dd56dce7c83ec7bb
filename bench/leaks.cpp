// A copy that ends by itself after its passes, under valgrind's memcheck.

#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "parts.h"
#include "support.h"

namespace ddns::bench {
namespace {

// Runs a copy of the program under memcheck until it exits by itself, then takes the error and
// leak counts out of valgrind's log with regular expressions. The log is complete only after that
// exit, so the wait for it comes before the reading. A count whose line is missing stays empty and
// is passed to the report that way, not as zero.
std::optional<double> valgrindCount(const std::string& log,
                                    const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex(pattern))) return std::nullopt;
  std::string digits = match[1];
  // Valgrind groups digits, and stod would stop at the comma: "1,024" would give 1.
  std::erase(digits, ',');
  return std::stod(digits);
}

}  // namespace

// A copy that ends by itself after its passes, under memcheck.
void measureLeaks(Report& report, const std::string& trustStore,
                  const std::string& scratch) {
  const std::string passes = std::to_string(DDNS_BENCH_LEAK_PASSES);
  std::string valgrind = DDNS_VALGRIND;
  if (valgrind.empty()) {
    // Without valgrind one text line stands in for all the figures, and no servers are started.
    report.text("valgrind", "valgrind memcheck, " + passes + " passes",
                "n/a (valgrind not installed)");
    return;
  }
  std::cerr << "== valgrind memcheck, " << passes << " passes\n";
  std::string log = scratch + "-valgrind.log";
  {
    Servers servers(DDNS_BENCH_LEAK_PORT);
    test::Program program(
        programEnvironment(servers, trustStore),
        {valgrind, "--leak-check=full", "--error-exitcode=99",
         "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log},
        DDNS_BENCH_LEAK);
    PassChecker checker;
    waitForPasses(program, checker, DDNS_BENCH_LEAK_PASSES, seconds(300));
    std::optional<int> status;
    // At most 120 s, cut short by the deadline of the whole bench.
    auto until = std::min(Clock::now() + seconds(120), benchDeadline);
    while (!status && Clock::now() < until) {
      checkTime();
      status = program.waitForExit(milliseconds(500));
    }
    if (!status) throw std::runtime_error("the leak-check copy did not end");
    // 99 means memcheck counted errors, among them definite and indirect leaks; otherwise it is
    // the program's own status. A copy killed by a signal shows as -1.
    report.number("valgrind_exit_status",
                  "valgrind memcheck, " + passes + " passes: exit status",
                  WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, "", 0);
  }
  std::string text = readFile(log);
  // The text is in memory by now, so the file can go before parsing.
  std::remove(log.c_str());
  auto errors = valgrindCount(text, R"(ERROR SUMMARY: ([\d,]+) errors)");
  auto definite = valgrindCount(text, R"(definitely lost: ([\d,]+) bytes)");
  auto indirect = valgrindCount(text, R"(indirectly lost: ([\d,]+) bytes)");
  // Without a leak summary: nothing was left on the heap at all.
  if (text.find("no leaks are possible") != std::string::npos) {
    definite = definite.value_or(0);
    indirect = indirect.value_or(0);
  }
  report.number("valgrind_errors",
                "valgrind memcheck, " + passes + " passes: errors", errors, "",
                0);
  report.number("valgrind_definitely_lost_bytes",
                "valgrind memcheck, " + passes + " passes: definitely lost",
                definite, "B", 0);
  report.number("valgrind_indirectly_lost_bytes",
                "valgrind memcheck, " + passes + " passes: indirectly lost",
                indirect, "B", 0);
  // A log without an error summary counts as failed, and is printed since its file is already
  // gone.
  if (errors.value_or(1) != 0) std::cerr << text;
}

}  // namespace ddns::bench
