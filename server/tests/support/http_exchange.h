// Requests to the update server from inside a test's network namespace: raw
// HTTP/1.1 over a socket of the test's own (any bytes, any source address,
// slow or idle), and curl for HTTPS and Basic authentication.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/whole_program.h"

namespace ddns::server::test {

struct HttpAnswer {
  int status = 0;    // 0: no reply came (closed, refused or timed out)
  std::string head;  // the status line and the headers
  std::string body;
  std::chrono::milliseconds took{};
  bool closed = false;  // the server closed the connection after it

  // The value of the first header called `name` (any case), or "".
  std::string header(std::string_view name) const;
};

// A TCP socket connected to address:port inside `where`, bound first to
// `source` when given (an address the namespace holds); -1 on failure.
int connectIn(const ddns::test::Namespace& where, const std::string& address,
              int port, const std::string& source = "");

// Reads one reply from `fd`: the head, then Content-Length bytes of body.
HttpAnswer readReply(int fd, std::chrono::milliseconds timeout);

// Sends `raw` as it is over a new connection and reads one reply.
HttpAnswer exchange(
    const ddns::test::Namespace& where, const std::string& address, int port,
    const std::string& raw, const std::string& source = "",
    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

struct GetOptions {
  std::vector<std::string> headers;  // "Name: value" each
  std::string source;
  std::string address = "127.0.0.1";
  std::string method = "GET";
};

// A request for `target` with Host and Connection: close, and `options`.
HttpAnswer get(const ddns::test::Namespace& where, int port,
               const std::string& target, const GetOptions& options = {});

// The text of a request as get() sends it.
std::string requestText(const std::string& target,
                        const GetOptions& options = {});

struct CurlResult {
  int exitCode = -1;
  std::string out;  // with -w, whatever it wrote too
};

// curl `args` inside `where`, bounded at 30 s; -s is added.
CurlResult curl(const ddns::test::Namespace& where,
                const std::vector<std::string>& args);

// Runs `command` with sh -c inside `where`: its exit status and output.
CurlResult shell(const ddns::test::Namespace& where,
                 const std::string& command);

}  // namespace ddns::server::test
