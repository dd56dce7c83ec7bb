/*
 * Compares the server's request rate and latency with nginx's under the same load, first over
 * plain HTTP, then over TLS. In each round the server is started, measured and let go before nginx
 * starts, so that the two do not compete for the machine. Both get the same request target and the
 * same number of threads or workers, and the round ends by reporting both loads and the server's
 * rate as a share of nginx's.
 */
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "parts.h"
#include "server.h"
#include "support/nginx.h"
#include "support/templates.h"

namespace ddns::server::bench {
namespace {

constexpr seconds kWarmUp{2};
constexpr seconds kRun{10};
// One address for every request, so that no request asks for another address than the one before
// it.
const std::string kAddress = "198.51.100.7";

// The figures of the first, 2 s run are dropped; the 10 s run after it is the one that counts.
Load measured(Stage& stage, const std::string& url) {
  runWrk(stage, url, kWarmUp);
  return runWrk(stage, url, kRun);
}

void reportLoad(Report& report, const std::string& key, const std::string& what,
                const Load& load) {
  report.number(key + "_rps", what + ": requests a second",
                load.requestsPerSecond, "", 0);
  report.number(key + "_p50_ms", what + ": p50 latency", load.p50Ms, "ms", 3);
  report.number(key + "_p99_ms", what + ": p99 latency", load.p99Ms, "ms", 3);
  report.text(key + "_clients", what + ": each of the 4 clients",
              std::to_string(static_cast<long>(load.slowestClient)) + " to " +
                  std::to_string(static_cast<long>(load.fastestClient)) +
                  " a second");
  // The errors key is there only when something failed, so whoever reads the figures must take its
  // absence as zero.
  if (load.errors != 0) {
    report.number(key + "_errors", what + ": errors", load.errors, "", 0);
  }
}

}  // namespace

void measureThroughput(Report& report, Stage& stage) {
  std::ifstream file(std::string(DDNS_SERVER_BENCH_DIR) +
                     "/nginx_fixed.conf.in");
  std::ostringstream text;
  text << file.rdbuf();
  std::string certificates = DDNS_TEST_CERT_DIR;
  unsigned threads = pollingThreads();
  std::string configuration =
      test::substitute(text.str(), {{"@WORKERS@", std::to_string(threads)},
                                    {"@CERT@", certificates + "/server.pem"},
                                    {"@KEY@", certificates + "/server.key"}});
  report.number("server_polling_threads",
                "polling threads (the server's; nginx's workers alike)",
                threads, "", 0);
  const std::string target = stage.server().updateTarget(test::kHome, kAddress);

  for (bool tls : {false, true}) {
    std::string scheme = tls ? "https" : "http";
    std::string label = tls ? "TLS" : "plain HTTP";
    // Declared outside the block because the figures must outlast the server process, which ends
    // with the block.
    Load server;
    {
      auto process = startServer(stage, tls);
      process->dropLines();
      std::string url =
          scheme + "://{server}:" +
          std::to_string(tls ? test::kHttpsPort : test::kHttpPort) + target;
      server = measured(stage, url);
    }
    // The port is chosen here and again in the URL below; the two must stay alike, 8491 with TLS
    // and 8090 without.
    test::Nginx nginx(stage.server().where(), configuration, "127.0.0.1",
                      tls ? 8491 : 8090);
    if (!nginx.ready()) throw std::runtime_error("nginx: " + nginx.log());
    Load fixed = measured(
        stage, scheme + "://{server}:" + (tls ? "8491" : "8090") + target);
    std::string key = tls ? "tls" : "http";
    reportLoad(report, "nochg_" + key, "nochg over " + label, server);
    reportLoad(report, "nginx_" + key, "nginx's fixed 200 over " + label,
               fixed);
    // A percentage of whole requests: 45,000 a second against nginx's 60,000 is reported as 75.
    report.number("nochg_" + key + "_share",
                  "nochg over " + label + ": share of nginx's rate",
                  100 * server.requestsPerSecond / fixed.requestsPerSecond, "%",
                  0);
  }
}

}  // namespace ddns::server::bench
