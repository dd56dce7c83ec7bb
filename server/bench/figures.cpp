/*
 * Turns measurements into printed lines and JSON members, and produces the load and memory numbers
 * behind them. A stage joins one namespace per client to the server's; the load run starts wrk in
 * each of them, parses every transcript and merges the results into one set of figures. Resident
 * memory is read separately, from the process's status under /proc. Values reach the JSON list
 * already in JSON form, so writing the object at the end adds just the keys and punctuation.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/server_process.h"

namespace ddns::server::bench {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "123.45us", "1.23ms", "2.00s" in milliseconds.
double durationMs(const std::string& text) {
  // atof stops at the first character that is no part of a number, so the unit may stay on the
  // text.
  double value = std::atof(text.c_str());
  // "us" and "ms" end in "s" as well, so the bare "s" has to be tested last: tested first, it
  // would turn "1.23ms" into 1230 instead of 1.23.
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

struct WrkFigures {
  double rate = 0, p50 = 0, p99 = 0;
  long errors = 0;
  // Set once the rate and both percentiles have been seen. The error lines don't count towards it,
  // because wrk leaves them out when there were no errors, and `errors` then stays 0.
  bool complete = false;
};

WrkFigures parseWrk(const std::vector<std::string>& lines) {
  WrkFigures figures;
  bool rate = false, p50 = false, p99 = false;
  for (const auto& line : lines) {
    // Extraction skips the indentation of wrk's lines, so matching the first word is enough to
    // tell them apart.
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") {
      figures.rate = std::atof(second.c_str());
      rate = true;
    } else if (first == "50%") {
      figures.p50 = durationMs(second);
      p50 = true;
    } else if (first == "99%") {
      figures.p99 = durationMs(second);
      p99 = true;
    } else if (first == "Non-2xx") {
      std::string rest;
      std::getline(words, rest);
      // In "Non-2xx or 3xx responses: 12" the word "or" is already in `second`; the count is
      // whatever follows the colon.
      figures.errors += std::atol(rest.substr(rest.find(':') + 1).c_str());
    } else if (first == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      std::string word;
      long count = 0;
      // `second` has taken "errors:", so pairs of a name and a count remain. Skipping one
      // character drops the comma after a count; otherwise the comma would be read as the next
      // name and the loop would end after the first pair. "connect 3, read 5" adds 8.
      while (words >> word >> count) {
        figures.errors += count;
        words.ignore(1);
      }
    }
  }
  figures.complete = rate && p50 && p99;
  return figures;
}

}  // namespace

void Report::number(const std::string& key, const std::string& label,
                    std::optional<double> value, const std::string& unit,
                    int decimals) {
  if (!value) {
    std::cout << label << ": n/a" << std::endl;
    // A bare null, so that a reader of the JSON can tell a missing figure from a zero.
    json_.push_back({key, "null"});
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  std::cout << label << ": " << text << (unit.empty() ? "" : " " + unit)
            << std::endl;
  // The JSON gets the same rounded digits as the printed line, unquoted, so it stays a number.
  json_.push_back({key, text});
}

void Report::text(const std::string& key, const std::string& label,
                  const std::string& value) {
  std::cout << label << ": " << value << std::endl;
  json_.push_back({key, quoted(value)});
}

void Report::writeJson(std::ostream& out) const {
  out << "{\n";
  for (std::size_t i = 0; i < json_.size(); ++i) {
    out << "  " << quoted(json_[i].first) << ": " << json_[i].second
        << (i + 1 < json_.size() ? ",\n" : "\n");
  }
  out << "}\n";
}

Stage::Stage() {
  for (int k = 0; k < kClients; ++k) {
    clients_.push_back(
        std::make_unique<ddns::test::Namespace>(std::vector<std::string>{}));
    std::string link = "b" + std::to_string(k);
    fixture_.where().change("link add " + link + " type veth peer name " +
                            link + " netns " + clients_.back()->name());
    fixture_.where().change("addr add " + serverAddressFor(k) + "/30 dev " +
                            link);
    fixture_.where().change("link set " + link + " up");
    clients_.back()->change("addr add 198.51.100." + std::to_string(4 * k + 2) +
                            "/30 dev " + link);
    clients_.back()->change("link set " + link + " up");
  }
}

std::string Stage::serverAddressFor(int k) {
  return "198.51.100." + std::to_string(4 * k + 1);
}

Load runWrk(Stage& stage, const std::string& url, seconds duration) {
  std::vector<std::unique_ptr<test::ServerProcess>> runs;
  for (int k = 0; k < kClients; ++k) {
    std::string target = url;
    // The URL must contain "{server}", whose length is the 8: without it find gives npos and
    // replace throws std::out_of_range.
    target.replace(target.find("{server}"), 8, Stage::serverAddressFor(k));
    runs.push_back(std::make_unique<test::ServerProcess>(
        &stage.client(k), "wrk",
        std::vector<std::string>{"-t1", "-c16",
                                 "-d" + std::to_string(duration.count()) + "s",
                                 "--latency", target}));
  }
  Load load;
  std::vector<double> medians;
  // Waiting starts after every wrk has been launched, so that their loads overlap. One that
  // overruns or prints an incomplete result fails the whole run, as a sum over fewer clients would
  // mislead.
  for (auto& run : runs) {
    if (!run->waitForExit(duration + seconds(30))) {
      throw std::runtime_error("wrk did not end:\n" + run->transcript());
    }
    WrkFigures figures = parseWrk(run->lines());
    if (!figures.complete) {
      throw std::runtime_error("wrk said:\n" + run->transcript());
    }
    load.requestsPerSecond += figures.rate;
    // Zero stands for no rate taken yet; a plain minimum would stay at 0.
    load.slowestClient = load.slowestClient == 0
                             ? figures.rate
                             : std::min(load.slowestClient, figures.rate);
    load.fastestClient = std::max(load.fastestClient, figures.rate);
    medians.push_back(figures.p50);
    load.p99Ms = std::max(load.p99Ms, figures.p99);
    load.errors += figures.errors;
  }
  std::sort(medians.begin(), medians.end());
  std::size_t middle = medians.size() / 2;
  // An even count has no middle element, so the two around it are averaged: medians of 1, 2, 4 and
  // 9 ms give 3 ms.
  load.p50Ms = medians.size() % 2 == 1
                   ? medians[middle]
                   : (medians[middle - 1] + medians[middle]) / 2;
  return load;
}

// A figure whose line isn't found stays empty, and so do all three when the status file can't be
// opened, for instance because the process has ended.
Resident residentKiB(int pid) {
  Resident resident;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    auto value = [&](const char* key, std::optional<double>& out) {
      std::size_t length = std::string_view(key).size();
      if (line.compare(0, length, key) == 0) {
        // atof skips the blanks after the key and stops before the unit: "VmRSS:   5120 kB" gives
        // 5120.
        out = std::atof(line.c_str() + length);
      }
    };
    value("VmRSS:", resident.all);
    value("RssAnon:", resident.anonymous);
    value("RssFile:", resident.files);
  }
  return resident;
}

}  // namespace ddns::server::bench
