// The bounds on the steps of one WinHTTP request, and the step it is at,
// followed through WinHTTP's status notifications so that a timeout is named
// by the step that ran out of time. Windows builds only.
#pragma once

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <cstdint>
#include <string>

namespace ddns::platform {

// Bounds for the steps of one hop before its reply. WinHTTP has no bound on a
// whole request: each timeout of WinHttpSetTimeouts bounds one step, the name
// lookup, one connection attempt, one send or one receive
// (learn.microsoft.com/windows/win32/api/winhttp/nf-winhttp-winhttpsettimeouts;
// "the send time-out applies to sending each packet individually", "the
// receive time-out applies to fetching each packet of data off the socket",
// learn.microsoft.com/windows/win32/winhttp/iwinhttprequest-settimeouts).
// So a hop's bound is the sum over every wait it may make:
//   - the lookup, and each of up to WINHTTP_OPTION_CONNECT_RETRIES connection
//     attempts, which the client sets to 2 (Option Flags,
//     learn.microsoft.com/windows/win32/winhttp/option-flags): a third of
//     the connect bound each;
//   - each receive before the reply: over TLS the server's flights of the
//     handshake, two at most (TLS 1.2's full handshake; 1.3 has one), and
//     through a proxy its answer to CONNECT: half the handshake bound each,
//     so that the handshake's receives add up to its bound;
//   - each send: the request, over TLS the client's two flights, through a
//     proxy the CONNECT. A send waits only while the socket's buffer is full,
//     which a few hundred bytes on a new or idle connection never fill: a
//     tenth of the handshake bound each.
// When less than that sum is left of the request, every step gets its share
// of what is left: a hop's steps never add up past it. The wait for the
// reply's headers comes after all of them, bounded by what is then left.
struct StepTimeouts {
  std::chrono::milliseconds resolve;
  std::chrono::milliseconds connect;  // each attempt
  std::chrono::milliseconds send;     // each send
  std::chrono::milliseconds receive;  // each receive before the reply
  int sends = 0;                      // how many sends the hop may make
  int receives = 0;                   // and receives before the reply
};

inline constexpr int kConnectAttempts = 2;

// The step bounds for a hop with `left` of its request to go; each is at
// least 1 ms, since zero would mean no bound at all to WinHTTP.
StepTimeouts stepTimeouts(std::chrono::milliseconds left,
                          std::chrono::milliseconds connectBound,
                          std::chrono::milliseconds handshakeBound, bool https,
                          bool viaProxy);

// What is left until `deadline`, in milliseconds; 1 once it has passed.
DWORD millisecondsLeft(std::chrono::steady_clock::time_point deadline);

// The step a request is at, followed through WinHTTP's status
// notifications (which synchronous handles get too), so that a timeout is
// named by the step that ran out of time: WinHTTP reports them all as one
// ERROR_WINHTTP_TIMEOUT.
enum class Phase {
  kResolving,
  kConnecting,
  kHandshake,
  kSending,
  kAwaitingHeaders,
  kReadingBody,
};

struct PhaseTracker {
  Phase phase = Phase::kResolving;
  bool https = false;
  // When the last connection attempt began.
  std::chrono::steady_clock::time_point connecting;
  bool connected = false;  // a new connection was opened, not a kept one used
  // Bytes of a reply WinHTTP has read off the connection since the request
  // was last sent, as its notifications count them; whether any reply byte
  // arrived is judged from these, not from what WinHTTP made of them.
  std::uint64_t replyBytes = 0;
  // Whether WinHTTP said it had received a response (the count above with
  // it) since the request was last sent.
  bool responseNotified = false;
};

// WinHTTP's status callback: moves the PhaseTracker that is the request
// handle's context value on to the step a notification starts, and counts
// the reply bytes it reports; does nothing without one.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID,
                       DWORD);

// The failure text for a timeout in `phase`, naming the proxy when the
// request went through one.
std::string timeoutText(Phase phase, bool viaProxy);

}  // namespace ddns::platform
