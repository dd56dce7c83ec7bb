// The server's output: one line per request on standard output, and notices
// (start, reload, faults of a new settings file, DNS failures) beside them.
// Every line goes through here, and every field is cleaned on the way, so
// that no token, hash or Authorization header can reach a line.
#pragma once

#include <string>
#include <string_view>

namespace ddns::server {

// One request's line: "SOURCE HOST CODE ADDRESS", then ": DETAIL" when there
// is one (the cause of a DNS failure, why an address is not taken). An empty
// field prints as "-".
struct RequestLine {
  std::string source;   // the source address the request is judged by
  std::string host;     // the host it names
  std::string code;     // "good", "nochg", "badauth", ... or an HTTP status
  std::string address;  // the address it published or asked for
  std::string detail;
};

// `text` fit for a line: control characters, spaces and bytes past ASCII
// become '?', and any run of 32 or more hexadecimal digits (a token or a
// SHA-256 in any case) becomes "***".
std::string cleanLogField(std::string_view text);

// The line for `line`, cleaned, without its line feed.
std::string formatRequestLine(const RequestLine& line);

// Queues the line for standard output. Never blocks on a slow reader: a line
// that finds a full queue is dropped and counted, and the next line written
// says how many were.
void logRequest(const RequestLine& line);

// Queues one notice for standard output; `text` is cleaned like a field, but
// keeps its spaces.
void logNotice(std::string_view text);

// Writes what is queued and waits (at most `milliseconds`) until it is out.
void flushLog(int milliseconds = 1000);

}  // namespace ddns::server
