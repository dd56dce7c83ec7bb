// A scripted HTTP(S) server on loopback, run as a helper process
// (loopback_server.py), that records every request and connection it sees.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ddns::test {

// A helper process of the tests, in the platform's own terms.
struct HelperProcess {
  long long id = -1;     // a pid, or a process handle
  long long input = -1;  // the write end of its standard input
  std::string stopFile;  // where a process without that pipe looks instead
};

// What the server answers. `script` is a JSON object that maps a request
// path (without its query) to one reply, or to a list of replies given in
// turn (the last repeats); the key "*" answers every other path. A reply:
//   "status": 200, "headers": [["Name", "value"], ...],
//   "body": "text", "body_hex": "efbbbf7b7d" (raw bytes), "repeat": N (the body
//   N times), "gzip": true, "redirect": "URL" (a Location header; status 302
//   unless given), "cut_after": N (announce the whole body, send N bytes,
//   close; reset with "reset": true), "stall_before": S, "stall_after_headers":
//   S (seconds), "chunked": true, "close": true (Connection: close),
//   "header_flood": N (some N bytes of extra header lines), "trailer_flood": N
//   (with "chunked": some N bytes of trailer lines after the last chunk),
//   "drop": "close" or "reset" (no byte of reply: the connection is closed, or
//   reset; first "sent_before_drop": "text", e.g. part of a status line),
//   "echo_caller": true (the body is the address the request came
//   from, as an IP-echo service answers), "wait_for_file": "PATH" (the reply
//   waits until that file exists, a minute at most).
// Over HTTP/2 (`h2`) also: "h2_reset": "CANCEL" (the stream is reset with that
// error code's name), "h2_goaway": "below" or "at" (a GOAWAY whose last
// stream id is below the request's, or is the request's; then the server
// ends the connection).
// Built in: /chain/N redirects to /chain/N-1, and /chain/0 answers "end".
// A proxy whose script has the key "CONNECT" answers CONNECT with that reply
// ("status", default 407, and "stall_before") and closes, instead of
// opening the tunnel; with status 200 it opens a tunnel through which
// nothing comes for "stall_after_headers" seconds.
struct ServerOptions {
  std::string script = "{}";
  bool tls = false;    // HTTPS with the test CA's localhost certificate
  bool proxy = false;  // a forward proxy that answers from the script
  bool stallHandshake = false;  // accept connections and never say a word
  bool ipv6 = false;            // listen on [::1] rather than 127.0.0.1
  // Listen on this address instead, e.g. inside a namespace of the test's.
  std::string address{};
  // When set, a proxy that answers 407 to every request, CONNECT included,
  // whose Proxy-Authorization is not Basic with this "user:password".
  std::string proxyCredentials{};
  int port = 0;  // 0: any free port
  // HTTP/2 over TLS that floods every connection with SETTINGS frames.
  bool h2SettingsFlood = false;
  // HTTP/2 over TLS (ALPN h2) that answers from the script.
  bool h2 = false;
  // Also a name server on UDP port 53 of this loopback address that never
  // answers; the queries it got are counted as "DNS" log lines.
  std::string silentDNS{};
  // With silentDNS: it answers the queries that come this many seconds or
  // more after its first, with 127.0.0.1 for every name; 0: never.
  int dnsAnswersAfterSeconds = 0;
  // With silentDNS: the replies to A queries in turn, the last repeating,
  // each an IPv4 address, "nxdomain", "servfail" or "silent"; any other query
  // gets the reply of the A query before it, with no address.
  std::vector<std::string> dnsReplies{};
  // With silentDNS: each reply goes out this many seconds after its query.
  int dnsDelaySeconds = 0;
  // Closes a connection that has been idle this long; 0: never.
  int idleTimeoutSeconds = 0;
  // Runs the server through this command, e.g. {"ip", "netns", "exec", "n"}.
  std::vector<std::string> launcher{};
  // The server ends by itself after this long; 0 keeps its default (300 s).
  int deadlineSeconds = 0;
};

struct RecordedRequest {
  int connection = 0;  // numbered from 1 in the order they were accepted
  std::string method;
  std::string target;  // as sent: a path, an absolute URL, or host:port
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any case), or "" when there is none.
  std::string header(const std::string& name) const;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or "https://localhost:PORT" + path;
  // "[::1]" for the host of a server on IPv6; the address it was given.
  std::string url(const std::string& path) const;

  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted, and TLS handshakes completed, so far.
  int connections() const { return countLogLines("CONN"); }
  int tlsHandshakes() const { return countLogLines("TLS"); }
  // Queries the silent name server took, when it runs.
  int dnsQueries() const { return countLogLines("DNS"); }
  // Of those handshakes, the ones that resumed an earlier TLS session.
  int tlsResumptions() const { return countLogLines("RESUMED"); }

 private:
  // How many log lines of `kind` ("CONN", "TLS") the server has written.
  int countLogLines(const std::string& kind) const;

  ServerOptions options_;
  std::string logPath_;
  HelperProcess process_;
  int port_ = 0;
};

// A loopback port that nothing listens on, for connections that are refused.
int unusedLoopbackPort();

// Paths of the throwaway CA's files.
std::string testCAFile();

}  // namespace ddns::test
