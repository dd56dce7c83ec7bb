// The WinHTTP client's step bounds: every wait a hop may make before its
// reply, each bounded on its own by WinHTTP, adds up to no more than what is
// left of the request.

#include "platform/windows/winhttp_steps.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ddns::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

milliseconds sumOfWaits(const StepTimeouts& steps) {
  return steps.resolve + kConnectAttempts * steps.connect +
         steps.sends * steps.send + steps.receives * steps.receive;
}

TEST(WinHttpSteps, EveryWaitOfAHopAddsUpToNoMoreThanTheRequestHasLeft) {
  struct Case {
    milliseconds left;
    milliseconds connect;
    milliseconds handshake;
  } cases[] = {
      {seconds(60), seconds(30), seconds(10)},  // the shipped bounds
      {seconds(5), seconds(30), seconds(10)},   // the tests' program
      {seconds(2), seconds(1), seconds(30)},    // a long handshake bound
      {milliseconds(40), seconds(30), seconds(10)},
  };
  for (const auto& c : cases) {
    for (bool https : {false, true}) {
      for (bool viaProxy : {false, true}) {
        SCOPED_TRACE(std::to_string(c.left.count()) + " ms left" +
                     (https ? ", TLS" : "") + (viaProxy ? ", proxy" : ""));
        auto steps =
            stepTimeouts(c.left, c.connect, c.handshake, https, viaProxy);
        EXPECT_LE(sumOfWaits(steps), c.left);
        EXPECT_GE(steps.resolve.count(), 1);
        EXPECT_GE(steps.send.count(), 1);
        EXPECT_GE(steps.receive.count(), 1);
        // A TLS hop waits for two server flights; a tunnel adds its
        // CONNECT, which a plain request through a proxy does not make.
        EXPECT_EQ(steps.receives, (https ? 2 : 0) + (https && viaProxy));
        EXPECT_EQ(steps.sends, 1 + (https ? 2 : 0) + (https && viaProxy));
      }
    }
  }
}

TEST(WinHttpSteps, KeepsTheConfiguredBoundsWhenTimeIsLeft) {
  auto steps = stepTimeouts(seconds(60), seconds(30), seconds(10), true, true);
  EXPECT_EQ(steps.resolve + kConnectAttempts * steps.connect, seconds(30));
  // The handshake's two receives make up its bound.
  EXPECT_EQ(2 * steps.receive, seconds(10));
  EXPECT_LE(sumOfWaits(steps), seconds(60));
}

}  // namespace
}  // namespace ddns::platform
