#include "rules/tokens.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ddns::server {
namespace {

bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Tokens, HashIsSha256InLowercaseHex) {
  struct Case {
    const char* name;
    std::string token;
    const char* hex;
  };
  // Known SHA-256 values (FIPS 180-2 for "abc").
  const Case cases[] = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a NUL counts", std::string("a\0", 2),
       "ffe9aaeaa2a2d5048174df0b80599ef0197ec024c4b051bc9860cff58ef7f9f3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hashHex(hashToken(c.token)), c.hex);
    EXPECT_EQ(tokenHashLine(c.token),
              std::string("token_sha256 = \"") + c.hex + "\"");
  }
}

TEST(Tokens, ParseHashHex) {
  const std::string hex =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"lower", hex, true},
      {"upper", upper, true},
      {"short", hex.substr(1), false},
      {"long", hex + "0", false},
      {"not hex", "g" + hex.substr(1), false},
      {"space", " " + hex.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hash = parseHashHex(c.text);
    ASSERT_EQ(hash.has_value(), c.valid);
    if (hash) {
      EXPECT_EQ(*hash, hashToken("abc"));
    }
  }
}

TEST(Tokens, MatchOnlyTheRightTokenOfAKnownHost) {
  const TokenHash stored = hashToken("right");
  EXPECT_TRUE(tokenMatches(&stored, "right"));
  EXPECT_FALSE(tokenMatches(&stored, "wrong"));
  EXPECT_FALSE(tokenMatches(&stored, "right "));
  EXPECT_FALSE(tokenMatches(&stored, ""));
  // An unknown host matches nothing, not even a token whose hash is the
  // stand-in's (all zero) or the empty token.
  EXPECT_FALSE(tokenMatches(nullptr, "right"));
  EXPECT_FALSE(tokenMatches(nullptr, ""));
  const TokenHash zero{};
  EXPECT_FALSE(tokenMatches(&zero, ""));
}

TEST(Tokens, NewTokensAre32LowercaseHexAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = newToken();
    ASSERT_FALSE(token.error) << token.error->text;
    EXPECT_EQ(token.value.size(), 32u);
    EXPECT_TRUE(isLowerHex(token.value)) << token.value;
    seen.insert(token.value);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace ddns::server
