// What happens to the connections WinHTTP keeps in a session's pool: the
// system probes them while they idle, the client learns when one of the
// machine's addresses has left (their local address may be gone), and a
// request one lost before any reply goes out once more. Windows builds only.
#pragma once

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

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

// True when a request that failed with `code` was lost on a kept connection
// before any reply, so that it goes out once more: `openedNew` tells that it
// went out on a connection opened for it, which did not die while kept, and
// `replyBytes` how many bytes of a reply arrived after it was sent. A server
// that sent even one byte had the request and may have acted on it.
bool lostOnKeptConnection(DWORD code, bool openedNew, std::uint64_t replyBytes);

}  // namespace ddns::platform
