/*
 * Times how soon a change of address shows at the primary. One server runs for the whole
 * measurement; each of the 20 rounds sends it an update, then asks the primary again and again
 * until the new address comes back, and last times one further query alone. The three lists
 * collect milliseconds per round and are reported as medians, with the slowest round added.
 */
#include <algorithm>
#include <stdexcept>

#include "dns/zone_primary.h"
#include "parts.h"
#include "support/in_namespace.h"

namespace ddns::server::bench {
namespace {

using Steady = std::chrono::steady_clock;

// Fewer than the 30 changes a host may have in an hour.
constexpr int kChanges = 20;

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's list in its order. The list must not be empty. For
// an even count it is the upper of the two middle values: with 20, index 10, the eleventh
// smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

void measurePropagation(Report& report, Stage& stage) {
  auto server = startServer(stage, false);
  ZonePrimary primary = stage.server().dns().primary();
  std::string host = test::kHome.name + ".";
  std::vector<double> replied, answering, queried;
  for (int i = 1; i <= kChanges; ++i) {
    std::string address = "203.0.113." + std::to_string(i);
    auto start = Steady::now();
    test::HttpAnswer answer = stage.server().update(test::kHome, address);
    auto reply = Steady::now();
    if (test::replyMessage(answer) != "good " + address) {
      throw std::runtime_error("the update failed: " + answer.body);
    }
    // Asks the primary the way the server does, until it answers with the
    // new address.
    for (;;) {
      ddns::test::InNamespace inside(stage.server().where());
      auto held = currentAddresses(primary, host, RecordType::kA,
                                   Steady::now() + seconds(5));
      if (!held.error && held.value == std::vector<std::string>{address}) break;
      if (Steady::now() - start > seconds(10)) {
        throw std::runtime_error("Knot did not answer with " + address);
      }
    }
    auto seen = Steady::now();
    replied.push_back(ms(reply - start));
    // Counted from the same start as the reply, so this figure includes the time the reply took.
    answering.push_back(ms(seen - start));
    auto asked = Steady::now();
    {
      // The same query with nothing to wait for. The loop above has no pause, so its figure is no
      // finer than one query, and this shows how long that is.
      ddns::test::InNamespace inside(stage.server().where());
      currentAddresses(primary, host, RecordType::kA,
                       Steady::now() + seconds(5));
    }
    queried.push_back(ms(Steady::now() - asked));
  }
  report.number(
      "update_reply_ms",
      "a good update's reply (median of " + std::to_string(kChanges) + ")",
      median(replied), "ms", 2);
  report.number("primary_query_ms",
                "a signed query to the primary, as the server asks (median)",
                median(queried), "ms", 2);
  report.number("update_to_answer_ms",
                "from the request to Knot answering with the new address "
                "(median)",
                median(answering), "ms", 2);
  report.number("update_to_answer_max_ms", "the same, the slowest",
                *std::max_element(answering.begin(), answering.end()), "ms", 2);
}

}  // namespace ddns::server::bench
