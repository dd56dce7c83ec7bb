#include "rules/replies.h"

#include <gtest/gtest.h>

#include <string>

namespace ddns::server {
namespace {

TEST(ClientReply, StatusAndJsonBodyForEachCode) {
  struct Case {
    const char* name;
    Outcome outcome;
    std::string detail;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"good", Outcome::kGood, "198.51.100.7", 200,
       R"({"success":true,"message":"good 198.51.100.7"})"},
      {"nochg", Outcome::kNochg, "2001:db8::7", 200,
       R"({"success":true,"message":"nochg 2001:db8::7"})"},
      {"badauth", Outcome::kBadauth, "", 403,
       R"({"success":false,"message":"badauth"})"},
      {"notip", Outcome::kNotip, "loopback", 400,
       R"({"success":false,"message":"notip loopback"})"},
      {"badrequest", Outcome::kBadrequest, "key \"token\" missing", 400,
       R"({"success":false,"message":"badrequest key \"token\" missing"})"},
      {"abuse", Outcome::kAbuse, "", 429,
       R"({"success":false,"message":"abuse"})"},
      {"dnserr", Outcome::kDnserr, "REFUSED", 502,
       R"({"success":false,"message":"dnserr REFUSED"})"},
      {"notfqdn", Outcome::kNotfqdn, "", 400,
       R"({"success":false,"message":"notfqdn"})"},
      {"911", Outcome::k911, "", 500, R"({"success":false,"message":"911"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = clientReply(c.outcome, c.detail);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(reply.headers.empty());
  }
}

TEST(JsonString, EscapesAsRfc8259) {
  struct Case {
    const char* name;
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", "no answer", R"("no answer")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x01\x1f\x7f\0", 4),
       R"("\u0001\u001f\u007f\u0000")"},
      {"UTF-8 kept", "h\xc3\xb6st \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xb6st \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"a cut sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"slash stays", "a/b", R"("a/b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.text), c.json);
  }
}

TEST(Dyndns2Reply, ALineForEachHost) {
  const Reply reply = dyndns2Reply({
      {Outcome::kGood, "198.51.100.7,2001:db8::7"},
      {Outcome::kNochg, "198.51.100.7"},
      {Outcome::kBadauth, ""},
      {Outcome::kNotfqdn, ""},
      {Outcome::kNotip, ""},
      {Outcome::kAbuse, ""},
      {Outcome::kDnserr, "ignored on an error line"},
      {Outcome::k911, ""},
  });
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body,
            "good 198.51.100.7,2001:db8::7\n"
            "nochg 198.51.100.7\n"
            "badauth\nnotfqdn\nnotip\nabuse\ndnserr\n911\n");
}

TEST(Dyndns2Reply, ChallengeWithoutCredentials) {
  const Reply reply = dyndns2Challenge();
  EXPECT_EQ(reply.status, 401u);
  ASSERT_EQ(reply.headers.size(), 1u);
  EXPECT_EQ(reply.headers[0].first, "WWW-Authenticate");
  EXPECT_EQ(reply.headers[0].second, "Basic realm=\"ddns-keeper-server\"");
  EXPECT_EQ(reply.body, "badauth\n");
}

TEST(FixedReplies, CheckipHealthAndErrors) {
  const Reply checkip = checkipReply(*parseAddress("2001:0db8::0007"));
  EXPECT_EQ(checkip.status, 200u);
  EXPECT_EQ(checkip.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(checkip.body, "2001:db8::7\n");
  EXPECT_EQ(checkipReply(*parseAddress("198.51.100.7")).body, "198.51.100.7\n");

  struct Case {
    unsigned status;
    const char* body;
  };
  const Case cases[] = {{200, "ok\n"},
                        {404, "Not Found\n"},
                        {405, "Method Not Allowed\n"},
                        {413, "Content Too Large\n"},
                        {414, "URI Too Long\n"},
                        {418, "418\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Reply reply = statusReply(c.status);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
}  // namespace ddns::server
