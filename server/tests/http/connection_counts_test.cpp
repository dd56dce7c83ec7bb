/*
 * Checks how peer addresses become keys and how connections are counted against those keys.
 * Addresses written as text are turned into socket addresses and passed to peerKey, and the
 * resulting keys are what ConnectionCounts takes and releases. The limits come from the program's
 * own constants, so the loops fill exactly the places there are.
 */
#include "http/connection_counts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "http/http_service.h"

namespace ddns::server {
namespace {

std::string key(const char* text) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << text;
  }
  return peerKey(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(PeerKey, OneAddressOneKeyWhicheverFamilyItCameOn) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"IPv4-mapped is the IPv4 address", "192.0.2.1", "::ffff:192.0.2.1",
       true},
      {"another IPv4 address", "192.0.2.1", "192.0.2.2", false},
      {"IPv4-compatible is not mapped", "192.0.2.1", "::192.0.2.1", false},
      {"IPv6 by its bytes, not its text", "2001:db8::1",
       "2001:0db8:0:0:0:0:0:1", true},
      {"another IPv6 address", "2001:db8::1", "2001:db8::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key(c.a) == key(c.b), c.same);
  }
  EXPECT_EQ(peerKey(nullptr), "");
}

TEST(ConnectionCounts, SixteenFromOneAddressAndItsPlacesComeBack) {
  ConnectionCounts counts;
  const std::string one = key("192.0.2.1");
  for (unsigned i = 0; i < kConnectionsPerAddress; ++i) {
    ASSERT_TRUE(counts.take(one)) << i;
  }
  EXPECT_FALSE(counts.take(one));
  // The mapped form shares the full address's key, so it is refused too.
  EXPECT_FALSE(counts.take(key("::ffff:192.0.2.1")));
  EXPECT_TRUE(counts.take(key("192.0.2.2")));
  counts.release(one);
  EXPECT_TRUE(counts.take(one));
  EXPECT_FALSE(counts.take(one));
}

TEST(ConnectionCounts, AThousandAndTwentyFourInAllOverEveryAddress) {
  ConnectionCounts counts;
  std::vector<std::string> keys;
  for (unsigned i = 0; i < kConnectionsInAll; ++i) {
    // Eight connections per address stay below the limit of 16, so only the overall limit can
    // refuse: i = 0 to 7 use ::1, i = 8 starts ::2. The decimal digits are read as hex, but the
    // addresses still differ.
    std::string address = "2001:db8::" + std::to_string(i / 8 + 1);
    keys.push_back(key(address.c_str()));
    ASSERT_TRUE(counts.take(keys.back())) << i;
  }
  const std::string fresh = key("198.51.100.1");
  EXPECT_FALSE(counts.take(fresh));
  // A refusal takes no place: one given back lets exactly one more in.
  counts.release(keys.front());
  EXPECT_TRUE(counts.take(fresh));
  EXPECT_FALSE(counts.take(fresh));
}

}  // namespace
}  // namespace ddns::server
