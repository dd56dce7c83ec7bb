#include "platform/name_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ddns::platform {
namespace {

using namespace std::chrono_literals;

// Numeric names need no name server: getaddrinfo answers them itself.
TEST(NameLookup, ForgetsHostsNotAskedForWithinItsTime) {
  NameLookup names(1s);
  auto ask = [&names](const std::string& host) {
    std::vector<std::string> addresses;
    auto failure = names.addressesOf(
        host, false, std::chrono::steady_clock::now() + 5s, addresses);
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(addresses, std::vector<std::string>{host});
  };
  ask("127.0.0.2");
  ask("127.0.0.3");
  EXPECT_EQ(names.hostsKept(), 2u);
  std::this_thread::sleep_for(1200ms);
  // A name asked once, as a redirect to a new name each pass would.
  ask("127.0.0.4");
  EXPECT_EQ(names.hostsKept(), 1u);
}

}  // namespace
}  // namespace ddns::platform
