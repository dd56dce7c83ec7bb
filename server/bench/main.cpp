// The update server's figures: nochg requests a second and their latency
// beside nginx serving a fixed reply, memory with 1,000 idle connections,
// and the time from an update request to the primary answering with the new
// address. Everything runs in network namespaces of the bench's own, the
// zone's primary being Knot; the figures are printed, one a line, and with
// --json FILE also written as one JSON object. No figure is judged here.
//
//   ddns-bench-server [--json FILE] [--part throughput|memory|propagation]
//
// Needs root (namespaces), knotd, nginx and wrk. About two minutes.
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "parts.h"
#include "support/nginx.h"

namespace ddns::server::bench {
namespace {

std::string firstLine(const std::string& path, const std::string& prefix) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(prefix, 0) == 0) {
      std::string value = line.substr(prefix.size());
      std::size_t start = value.find_first_not_of(" \t:=\"");
      value = start == std::string::npos ? "" : value.substr(start);
      while (!value.empty() && value.back() == '"') value.pop_back();
      return value;
    }
  }
  return "unknown";
}

void reportMachine(Report& report) {
  report.number("cores", "cores (nproc)",
                static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)), "", 0);
  report.text("cpu_model", "CPU", firstLine("/proc/cpuinfo", "model name"));
  report.text("os", "system", firstLine("/etc/os-release", "PRETTY_NAME"));
  utsname names{};
  ::uname(&names);
  report.text("kernel", "kernel", names.release);
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  report.text("load_average", "load average at start (1, 5, 15 min)",
              one + " " + five + " " + fifteen);
}

int run(int argc, char** argv) {
  std::string jsonPath;
  std::string part;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else if (arg == "--only" && i + 1 < argc &&
               std::string(argv[i + 1]) == "server") {
      ++i;  // tools/bench passes its part's name on
    } else if (arg == "--part" && i + 1 < argc) {
      part = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--json FILE] [--part throughput|memory|propagation]\n";
      return 2;
    }
  }
  for (const std::string& why :
       {UpdateServerFixture::whyNot(test::NameServerKind::kKnot),
        test::whyNoNginx()}) {
    if (!why.empty()) {
      std::cerr << "cannot run: " << why << "\n";
      return 1;
    }
  }
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::cerr << "cannot run: wrk is not installed (Debian: wrk)\n";
    return 1;
  }
  Report report;
  reportMachine(report);
  Stage stage;
  if (!stage.server().dns().ready()) {
    std::cerr << "Knot did not start:\n" << stage.server().dns().log();
    return 1;
  }
  if (part.empty() || part == "throughput") measureThroughput(report, stage);
  if (part.empty() || part == "memory") measureIdleMemory(report, stage);
  if (part.empty() || part == "propagation") {
    measurePropagation(report, stage);
  }
  if (!jsonPath.empty()) {
    std::ofstream json(jsonPath);
    report.writeJson(json);
    if (!json) {
      std::cerr << "cannot write " << jsonPath << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<test::ServerProcess> startServer(Stage& stage, bool tls,
                                                 const std::string& program) {
  test::ServerSettings settings;
  settings.tls = tls;
  std::unique_ptr<test::ServerProcess> server;
  if (program.empty()) {
    server = stage.server().startServer(settings);
  } else {
    stage.server().writeSettings(settings);
    server = std::make_unique<test::ServerProcess>(
        &stage.server().where(), program,
        std::vector<std::string>{"--config", stage.server().settingsPath()});
  }
  if (!server->waitUntilServing(program.empty() ? milliseconds(0)
                                                : milliseconds(30000))) {
    throw std::runtime_error("the server did not start:\n" +
                             server->transcript());
  }
  return server;
}

}  // namespace ddns::server::bench

int main(int argc, char** argv) {
  try {
    return ddns::server::bench::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "bench failed: " << error.what() << "\n";
    return 1;
  }
}
