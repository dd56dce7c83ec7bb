// The bench's deadline and stop signals, small text helpers, and the report
// of figures (one a line, and the JSON object).

#include "support.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace ddns::bench {

// Of a type that a signal handler may write; 0 means that no signal has come.
volatile std::sig_atomic_t stopSignal = 0;
// Has to be set before the first checkTime, as it starts at the clock's epoch.
Clock::time_point benchDeadline;

namespace {
// Only records the signal; checkTime throws later, in ordinary code, since a handler must not.
extern "C" void onStopSignal(int signal) { stopSignal = signal; }
}  // namespace

// Without SA_RESTART, so that a wait in progress returns at once.
void catchStopSignals() {
  // The empty braces zero sa_flags, which is what leaves SA_RESTART out.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
    ::sigaction(signal, &action, nullptr);
  }
}

// Nothing interrupts a part from outside, so each long wait has to call this repeatedly.
void checkTime() {
  if (stopSignal != 0) {
    throw std::runtime_error("stopped by signal " +
                             std::to_string(static_cast<int>(stopSignal)));
  }
  if (Clock::now() >= benchDeadline) {
    throw std::runtime_error("the bench ran out of its time limit");
  }
}

milliseconds leftUntil(Clock::time_point until) {
  // A moment already past gives 0, not a negative wait. Fractions are cut: 1.9 ms left gives 1.
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                       until - Clock::now()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(std::string text) {
  // Takes an unsigned char because isspace is undefined for negative values, which bytes of UTF-8
  // text can be as plain char.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() &&
         space(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  return text.substr(start);
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Report::number(const std::string& key, const std::string& label,
                    std::optional<double> value, const std::string& unit,
                    int decimals, const std::string& missing) {
  std::string shown = missing;
  std::string json = "null";
  if (value) {
    char text[64];
    // The line and the JSON share this rounding: 1.256 with 2 decimals is 1.26 in both, the unit
    // only in the line.
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    shown = text;
    if (!unit.empty()) shown += " " + unit;
    json = text;
  }
  add({key, label + ": " + shown, json});
}

void Report::text(const std::string& key, const std::string& label,
                  const std::string& value) {
  add({key, label + ": " + value, quote(value)});
}

void Report::writeJson(std::ostream& out) const {
  out << "{\n";
  for (std::size_t i = 0; i < figures_.size(); ++i) {
    out << "  " << quote(figures_[i].key) << ": " << figures_[i].json
        << (i + 1 < figures_.size() ? ",\n" : "\n");
  }
  out << "}\n";
  // Flushed first, so that a failed write of buffered text shows in the test below.
  out.flush();
  if (!out) throw std::runtime_error("cannot write the JSON file");
}

void Report::add(Figure figure) {
  // Flushes each line, so figures already taken remain visible if a later part throws.
  std::cout << figure.line << std::endl;
  figures_.push_back(std::move(figure));
}

std::string Report::quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace ddns::bench
