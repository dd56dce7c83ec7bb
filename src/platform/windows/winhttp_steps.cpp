#include "platform/windows/winhttp_steps.h"

#include <algorithm>
#include <cstdint>

namespace ddns::platform {

using Clock = std::chrono::steady_clock;

StepTimeouts stepTimeouts(std::chrono::milliseconds left,
                          std::chrono::milliseconds connectBound,
                          std::chrono::milliseconds handshakeBound, bool https,
                          bool viaProxy) {
  const bool tunnel = https && viaProxy;
  const int receives = (https ? 2 : 0) + (tunnel ? 1 : 0);
  const int sends = 1 + (https ? 2 : 0) + (tunnel ? 1 : 0);
  std::int64_t lookup = connectBound.count() / (1 + kConnectAttempts);
  std::int64_t receive = handshakeBound.count() / 2;
  std::int64_t send = handshakeBound.count() / 10;
  const std::int64_t whole =
      lookup * (1 + kConnectAttempts) + receive * receives + send * sends;
  if (whole > left.count() && whole > 0) {
    lookup = lookup * left.count() / whole;
    receive = receive * left.count() / whole;
    send = send * left.count() / whole;
  }
  // Zero would mean no bound at all to WinHTTP.
  auto bound = [](std::int64_t ms) {
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
  };
  return {bound(lookup),  bound(lookup), bound(send),
          bound(receive), sends,         receives};
}

DWORD millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() <= 0 ? 1 : static_cast<DWORD>(left.count());
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status,
                       LPVOID information, DWORD length) {
  if (context == 0) return;
  auto& tracker = *reinterpret_cast<PhaseTracker*>(context);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
      tracker.phase = Phase::kResolving;
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      tracker.phase = Phase::kConnecting;
      tracker.connecting = Clock::now();
      tracker.connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      tracker.phase = tracker.https ? Phase::kHandshake : Phase::kSending;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      tracker.phase = Phase::kSending;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      tracker.phase = Phase::kAwaitingHeaders;
      break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED: {
      // "Successfully received a response from the server", its information
      // "the number of bytes received" (learn.microsoft.com/windows/win32/
      // api/winhttp/nc-winhttp-winhttp_status_callback): WinHTTP's own count
      // of what came off the connection, whatever it made of it. (wine's
      // counts the bytes of the lines it read, and of a line cut short all
      // but the last, and reports a failed read as (DWORD)-1: no byte.)
      if (information == nullptr || length < sizeof(DWORD)) break;
      tracker.responseNotified = true;
      DWORD received = *static_cast<const DWORD*>(information);
      if (received != static_cast<DWORD>(-1)) tracker.replyBytes += received;
      break;
    }
    default:
      break;
  }
}

std::string timeoutText(Phase phase, bool viaProxy) {
  switch (phase) {
    case Phase::kResolving:
      return "timed out resolving the host name";
    case Phase::kConnecting:
      return viaProxy ? "timed out connecting to the proxy"
                      : "timed out connecting";
    case Phase::kHandshake:
      // Through a proxy, the wait for its CONNECT reply and the handshake
      // come under one notification.
      return viaProxy ? "proxy did not answer CONNECT in time, or TLS "
                        "handshake timeout"
                      : "TLS handshake timeout";
    case Phase::kSending:
      return "timed out sending the request";
    case Phase::kAwaitingHeaders:
      return "timed out waiting for the response headers";
    case Phase::kReadingBody:
      return "timed out reading the body";
  }
  return "timed out";
}

}  // namespace ddns::platform
