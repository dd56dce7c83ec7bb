/*
 * Writes an nginx configuration into a scratch directory, starts nginx on it through
 * ServerProcess, and polls the port until it accepts or the process ends. The configuration text
 * usually comes from a template filled in beforehand; the directory placeholder is left for the
 * constructor, which alone knows that path.
 */
#include "support/nginx.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_exchange.h"
#include "support/templates.h"

namespace ddns::server::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

std::string whyNoNginx() {
  if (::access(kNginx, X_OK) != 0) {
    return "nginx is not installed (Debian: nginx-light)";
  }
  return "";
}

std::string configurationFrom(
    const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& values) {
  return fillTemplate(std::string(DDNS_SERVER_TEST_DIR) + "/support/" + name,
                      values);
}

Nginx::Nginx(const ddns::test::Namespace& where,
             const std::string& configuration, const std::string& address,
             int port) {
  std::string path = directory_.write(
      "nginx.conf", substitute(configuration, {{"@DIR@", directory_.path()}}));
  // The log path given here is the one log() reads, so even errors from before the configuration
  // is parsed land there.
  process_ = std::make_unique<ServerProcess>(
      &where, kNginx,
      std::vector<std::string>{"-c", path, "-e",
                               directory_.path() + "/error.log"});
  // A busy machine may take a while to start it; the wait ends as soon as
  // it accepts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectIn(where, address, port);
    if (fd >= 0) {
      ::close(fd);
      ready_ = true;
      return;
    }
    // A zero timeout checks once without waiting. An nginx that has already exited will never
    // accept, so ready_ stays false at once instead of after thirty seconds.
    if (process_->waitForExit(std::chrono::milliseconds(0))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Nginx::~Nginx() {
  // A worker left behind would hold the output pipes, and the ports, open.
  process_->signal(SIGTERM);
  // If it outlasts these ten seconds, destroying process_ kills it. Members go in reverse order,
  // so that happens before directory_ is removed.
  process_->waitForExit(std::chrono::milliseconds(10000));
}

std::string Nginx::log() const {
  std::ifstream file(directory_.path() + "/error.log");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace ddns::server::test
