// What happens to the connections WinHTTP keeps in a session's pool: the
// system probes them while they idle, the client learns when one of the
// machine's addresses has left (their local address may be gone), and a
// request one lost before any reply goes out once more. Windows builds only.
#pragma once

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/winhttp_steps.h"

namespace ddns::platform {

// Has the system probe every connection `session` opens from then on, on
// systems that take the option; older ones keep their default, silently.
void keepSessionConnectionsAlive(HINTERNET session);

// The machine's unicast addresses, remembered from one look to the next.
class LocalAddresses {
 public:
  // Looks at the machine's addresses again: true when one seen last time is
  // gone. False when Windows cannot list them; the last list is then kept.
  bool anAddressLeft();

 private:
  std::vector<std::string> addresses_;  // as the last look saw them
};

// How old each connection WinHTTP has used is, as far as the client has
// seen it: WinHTTP keeps its pool to itself and has no bound on a pooled
// connection's age, so the client tells a connection by its two addresses
// (WINHTTP_OPTION_CONNECTION_INFO) and asks for it to be closed once it has
// served its lifetime.
class ConnectionAges {
 public:
  // The age of the connection that carried `request`'s reply, its clock
  // started now if it was not seen before; nothing when WinHTTP does not
  // tell which connection it was.
  std::optional<std::chrono::steady_clock::duration> ageOf(HINTERNET request);
  // Forgets the connection that carried `request`'s reply, which is closed.
  void forget(HINTERNET request);
  // Forgets them all, when their sessions are closed.
  void clear() { firstSeen_.clear(); }

 private:
  std::map<std::string, std::chrono::steady_clock::time_point> firstSeen_;
};

// Has WinHTTP close the connection that carries `request` once its reply has
// been read, rather than keep it for the next request; false when WinHTTP
// does not take that at this point of the request.
bool closeAfterReply(HINTERNET request);

// True when a request that failed with `code` was lost on a kept connection
// before any reply, so that it goes out once more. `request` tells whether it
// went out on a connection opened for it, which did not die while kept, and
// how many bytes of a reply arrived after it was sent: a server that sent
// even one byte had the request and may have acted on it.
bool lostOnKeptConnection(DWORD code, const PhaseTracker& request);

}  // namespace ddns::platform
