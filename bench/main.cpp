// What the program costs while it runs for months, measured on copies of the
// real program (bench/CMakeLists.txt) that talk HTTPS to loopback servers
// trusting the tests' throwaway CA: CPU (and, under callgrind, instructions)
// for the first pass and for later ones, how often its threads run, new
// connections, TLS handshakes and resumptions, bytes per pass, CPU while idle,
// memory (resident, proportional and private dirty) over many passes, a pass
// after a minute's pause on servers that close idle connections (beside what
// the same pause does to the machine alone), a leak check, and the first
// pass after the machine's own address changed beside a steady pass, and the
// static build beside the dynamic one. Each part has a file of its own
// (parts.h).
//
//   ddns-bench-cost [--json FILE] [--only PART] [--test-ca]
//
// --only runs one part; --test-ca trusts the test CA alone instead of the
// system's trust store plus it.
//
// Prints one figure a line on standard output (progress goes to standard
// error) and, with --json, writes the same figures as one JSON object. No
// figure is judged here; docs/development.md keeps the latest ones.
//
// As root the bench moves into network, PID and mount namespaces of its own:
// the loopback counters then count nothing but its own traffic, no packet
// can leave the machine, every process it started ends with it, and the
// system's trust store (directory and bundle) can be replaced by a copy that
// also holds the test CA, so that the copies read it as they would the real
// one, with no SSL_CERT_FILE or SSL_CERT_DIR. The address-change part needs
// that isolation: it changes /etc/hosts and the routes of namespaces that
// only the bench can see.

#include <curl/curl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "parts.h"
#include "support.h"

namespace ddns::bench {
namespace {

void reportMachine(Report& report) {
  std::string model = "unknown";
  std::istringstream cpuinfo(readFile("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = trim(line.substr(line.find(':') + 1));
      break;
    }
  }
  std::string os = "unknown";
  std::istringstream release(readFile("/etc/os-release"));
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      os = line.substr(12);
      std::erase(os, '"');
    }
  }
  std::string debian = trim(readFile("/etc/debian_version"));
  if (!debian.empty()) os += " (" + debian + ")";
  utsname names{};
  ::uname(&names);
  report.number("cores", "cores (nproc)",
                static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)), "", 0);
  report.text("cpu_model", "CPU", model);
  report.text("os", "system", os);
  report.text("kernel", "kernel", names.release);
  report.text("libcurl", "libcurl",
              curl_version_info(CURLVERSION_NOW)->version);
  std::istringstream load(readFile("/proc/loadavg"));
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  report.text("load_average", "load average at start (1, 5, 15 min)",
              one + " " + five + " " + fifteen);
  report.text("isolation", "isolation",
              isolated ? "own network, PID and mount namespaces"
                       : "none (host loopback; not root)");
}

int run(int argc, char** argv) {
  const std::vector<std::string> parts = {
      "first-pass", "idle",  "leaks",   "back-to-back",   "closing",
      "pause",      "paced", "hostile", "address-change", "static-build"};
  std::string jsonPath;
  std::string only;
  bool testCAOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else if (arg == "--test-ca") {
      testCAOnly = true;
    } else if (arg == "--only" && i + 1 < argc &&
               std::find(parts.begin(), parts.end(), argv[i + 1]) !=
                   parts.end()) {
      only = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--json FILE] [--only PART] [--test-ca]\n"
                << "PART: first-pass, idle, leaks, back-to-back, closing, "
                   "pause, paced, hostile, address-change, static-build\n";
      return 2;
    }
  }
  // Opened before the bench's own /tmp hides the one the caller meant.
  std::ofstream json;
  if (!jsonPath.empty()) {
    json.open(jsonPath);
    if (!json) {
      std::cerr << "cannot write " << jsonPath << "\n";
      return 2;
    }
  }
  benchDeadline = Clock::now() + kBenchLimit;
  enterNamespaces();
  catchStopSignals();
  // The hard stop, for a wait that the checks above would not end.
  ::alarm(static_cast<unsigned>(kBenchLimit.count()) + 30);

  Report report;
  reportMachine(report);
  std::string scratch = "/tmp/ddns-bench-" + std::to_string(::getpid()) + "-" +
                        std::to_string(::time(nullptr));
  // --test-ca: the test CA alone, to see what the system's store adds.
  auto bundle = testCAOnly ? std::nullopt : systemTrustStoreWithTestCA(scratch);
  auto directory =
      testCAOnly || !bundle ? std::nullopt : standInSystemTrustStore(scratch);
  struct Remove {
    std::optional<std::string> path;
    std::optional<std::string> dir;
    ~Remove() {
      if (path) std::remove(path->c_str());
      std::error_code ignored;
      if (dir) std::filesystem::remove_all(*dir, ignored);
    }
  } remove{bundle, directory};
  // Empty: the system's own, as the copies find it.
  std::string trustStore =
      testCAOnly ? test::testCAFile() : (directory ? "" : bundle.value_or(""));
  std::string trustText = "the test CA alone";
  if (directory && isolated) {
    trustText =
        "the system's (its directory and bundle, in place), test CA added";
  } else if (directory) {
    trustText = "the system's directory with the test CA added (SSL_CERT_DIR)";
  } else if (bundle) {
    trustText = "the system's CA bundle plus the test CA (SSL_CERT_FILE)";
  } else if (!testCAOnly) {
    trustText = "the system's, without the test CA (no bundle found)";
  }
  report.text("trust_store", "trust store", trustText);
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  if (wanted("first-pass")) {
    measureFirstPasses(report, trustStore, bundle, scratch);
  }
  if (wanted("idle")) measureIdle(report, trustStore);
  if (wanted("leaks")) measureLeaks(report, trustStore, scratch);
  if (wanted("back-to-back")) measureBackToBack(report, trustStore);
  std::optional<double> reconnectingPassMs;
  if (wanted("closing"))
    reconnectingPassMs = measureClosing(report, trustStore);
  if (wanted("pause")) {
    measurePaused(report, trustStore, reconnectingPassMs, scratch);
  }
  if (wanted("paced")) measurePaced(report, trustStore);
  if (wanted("hostile")) measureHostilePeers(report, trustStore);
  if (wanted("address-change")) {
    measureAddressChange(report, trustStore, scratch);
  }
  if (wanted("static-build")) {
    measureStaticBuild(report, trustStore, bundle, scratch);
  }
  if (json.is_open()) report.writeJson(json);
  return 0;
}

}  // namespace
}  // namespace ddns::bench

int main(int argc, char** argv) {
  try {
    return ddns::bench::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "bench failed: " << error.what() << "\n";
    return 1;
  }
}
