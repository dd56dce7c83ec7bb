/*
 * Speaks HTTP/1.1 to a server inside a test's network namespace in two ways: over plain sockets,
 * and by running curl through a shell. On the socket path get() renders the request text,
 * exchange() connects, sends and keeps the time, and readReply() cuts what arrives into status,
 * head and body. The curl path quotes its arguments and goes through shell(), which returns the
 * exit status with both output streams merged. A connection that cannot be made comes back as -1
 * or a default answer, so a test can assert on it.
 */
#include "support/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/in_namespace.h"

namespace ddns::server::test {
namespace {

using Steady = std::chrono::steady_clock;

// Tries the text as IPv4 and then as IPv6, and sets the length that bind and connect need for that
// family. False means it is neither; host names are not resolved.
bool fill(const std::string& address, int port, sockaddr_storage* out,
          socklen_t* length) {
  *out = {};
  auto* in = reinterpret_cast<sockaddr_in*>(out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    *length = sizeof *in;
    return true;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    *length = sizeof *in6;
    return true;
  }
  return false;
}

// Inside single quotes sh expands nothing, but a single quote cannot stand there either. Each one
// therefore closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
  std::string text = "'";
  for (char c : arg) {
    if (c == '\'') {
      text += "'\\''";
    } else {
      text += c;
    }
  }
  return text + "'";
}

}  // namespace

// The search starts at the first CRLF, so the status line is never taken for a header. The last
// header has no CRLF behind it, as readReply() cuts the head before the blank line; `end` is then
// npos, substr takes the rest and the loop ends.
std::string HttpAnswer::header(std::string_view name) const {
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    std::size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    // The colon must stand exactly where the name ends, so a longer header with the same beginning
    // does not match.
    if (colon == name.size() &&
        ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::size_t value = line.find_first_not_of(" \t", colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    start = end;
  }
  return "";
}

int connectIn(const ddns::test::Namespace& where, const std::string& address,
              int port, const std::string& source) {
  sockaddr_storage target{}, from{};
  socklen_t targetLength = 0, fromLength = 0;
  if (!fill(address, port, &target, &targetLength)) return -1;
  // Port 0 leaves the choice of the source port to the kernel.
  if (!source.empty() && !fill(source, 0, &from, &fromLength)) return -1;
  // A socket belongs to the namespace it was created in, so the returned descriptor stays tied to
  // `where` wherever it is used later.
  ddns::test::InNamespace inside(where);
  if (!inside.entered()) return -1;
  int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if ((!source.empty() &&
       ::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLength) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpAnswer readReply(int fd, std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  auto start = Steady::now();
  auto deadline = start + timeout;
  std::string data;
  std::size_t headEnd = std::string::npos, wanted = std::string::npos;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        answer.head = data.substr(0, headEnd);
        answer.status = std::atoi(answer.head.c_str() + answer.head.find(' '));
        std::string length = answer.header("Content-Length");
        if (!length.empty()) {
          // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes with Content-Length 3 is
          // complete at 67. Without the header `wanted` stays npos, and reading goes on until the
          // server closes or the time is up.
          wanted = headEnd + 4 + std::stoul(length);
        }
      }
    }
    if (wanted != std::string::npos && data.size() >= wanted) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Steady::now());
    pollfd p{fd, POLLIN, 0};
    // The wait is worked out anew on each round, so a reply that trickles in cannot stretch the
    // deadline.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      answer.closed = true;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (headEnd != std::string::npos) {
    std::size_t end = wanted == std::string::npos ? data.size() : wanted;
    answer.body = data.substr(headEnd + 4, end - headEnd - 4);
  } else {
    answer.status = 0;
  }
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      Steady::now() - start);
  return answer;
}

HttpAnswer exchange(const ddns::test::Namespace& where,
                    const std::string& address, int port,
                    const std::string& raw, const std::string& source,
                    std::chrono::milliseconds timeout) {
  auto start = Steady::now();
  int fd = connectIn(where, address, port, source);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
    // A failed send still goes on to readReply(), since the server may have answered before it
    // closed.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  HttpAnswer answer = readReply(fd, timeout);
  // A reply complete by its Content-Length ends readReply() before any close is seen. The server
  // gets 200 ms more to close; a further byte instead of the end counts as still open.
  if (!answer.closed) {
    char byte;
    pollfd p{fd, POLLIN, 0};
    answer.closed = ::poll(&p, 1, 200) == 1 && ::recv(fd, &byte, 1, 0) == 0;
  }
  ::close(fd);
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      Steady::now() - start);
  return answer;
}

std::string requestText(const std::string& target, const GetOptions& options) {
  std::string text = options.method + " " + target +
                     " HTTP/1.1\r\nHost: ddns.test\r\nConnection: close\r\n";
  for (const auto& header : options.headers) text += header + "\r\n";
  return text + "\r\n";
}

HttpAnswer get(const ddns::test::Namespace& where, int port,
               const std::string& target, const GetOptions& options) {
  return exchange(where, options.address, port, requestText(target, options),
                  options.source);
}

CurlResult shell(const ddns::test::Namespace& where,
                 const std::string& command) {
  // popen runs a shell of its own, so the command is quoted once to reach the inner sh whole. The
  // redirection stands outside the quotes and covers messages from ip as well.
  std::string line =
      "ip netns exec " + where.name() + " sh -c " + quoted(command) + " 2>&1";
  CurlResult result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.out.append(buffer, n);
  }
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CurlResult curl(const ddns::test::Namespace& where,
                const std::vector<std::string>& args) {
  std::string command = "curl -s --max-time 30";
  // Quoted here for the inner sh; shell() quotes the whole command again for the outer one.
  for (const auto& arg : args) command += " " + quoted(arg);
  return shell(where, command);
}

}  // namespace ddns::server::test
