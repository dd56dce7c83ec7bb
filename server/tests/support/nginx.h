// Debian's nginx as a process in a test's network namespace, on a
// configuration of the test's own: as the trusted proxy in front of the
// update server, or (for the bench) serving a fixed reply.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/server_process.h"
#include "support/whole_program.h"

namespace ddns::server::test {

// Why nginx cannot run here, or "".
std::string whyNoNginx();

// The text of support/NAME with each of `values` (e.g. "@DIR@") replaced.
std::string configurationFrom(
    const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& values);

class Nginx {
 public:
  // Writes `configuration` ("@DIR@" replaced by a directory of its own) and
  // runs nginx on it in `where`, waiting (bounded) until address:port
  // accepts; ready() says whether it did.
  Nginx(const ddns::test::Namespace& where, const std::string& configuration,
        const std::string& address, int port);
  // Stops nginx as its master stops its workers (SIGTERM), then waits.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ready() const { return ready_; }
  std::string log() const;

 private:
  ScratchDirectory directory_;
  std::unique_ptr<ServerProcess> process_;
  bool ready_ = false;
};

}  // namespace ddns::server::test
