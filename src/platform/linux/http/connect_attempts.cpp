/*
 * Turns the connects of a hop into one failure sentence. Each note() overwrites the address, so
 * the last one tried is named, while the start time stays that of the first; failure() combines
 * the two, and an empty `tried_` means there is no connect to report.
 */
#include "platform/linux/http/connect_attempts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <system_error>

namespace ddns::platform {

void ConnectAttempts::note(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  // Must come before `tried_` is filled below, as emptiness marks the first connect since clear()
  // or requestSent().
  if (tried_.empty()) began_ = boundBegan_.value_or(Clock::now());
  tried_ = std::string(text) + " port " + std::to_string(port);
}

std::optional<std::string> ConnectAttempts::failure(
    bool timedOut, bool heardFromPeer, bool couldNotConnect, long osError,
    const char* libcurlText) const {
  if (tried_.empty()) return std::nullopt;
  // A timeout after a peer was heard from is not put down to the connect and falls through to the
  // next check.
  if (timedOut && !heardFromPeer) {
    // Rounded: libcurl's bound on a re-send's connect runs from a little
    // before its first socket.
    auto took = std::chrono::round<std::chrono::seconds>(
        ended_.value_or(Clock::now()) - began_);
    // An attempt that took 9.6 s is reported as 10 s.
    return "connect to " + tried_ + " timed out after " +
           std::to_string(took.count()) + " s";
  }
  if (!couldNotConnect) return std::nullopt;
  std::string why =
      osError == ENETUNREACH    ? "network unreachable"
      : osError == EHOSTUNREACH ? "host unreachable"
      : osError != 0 ? std::system_category().message(static_cast<int>(osError))
                     : std::string(libcurlText);
  return "Failed to connect to " + tried_ + ": " + why;
}

}  // namespace ddns::platform
