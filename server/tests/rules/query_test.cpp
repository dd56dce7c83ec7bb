/*
 * Checks how a request's query string and Basic credentials are taken apart. parseQuery splits and
 * decodes the pairs, and its errors for bad escapes and repeated keys come back with the same
 * wording from parseClientRequest and parseDyndns2Request, which then apply their own rules on
 * keys. Values stay text at this stage: host names and addresses are not checked here. A refused
 * input must leave its result empty, so the tables compare the values in error rows as well.
 */
#include "rules/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ddns::server {
namespace {

TEST(ParseQuery, PairsDecodedInOrder) {
  struct Case {
    const char* name;
    std::string query;
    QueryPairs pairs;
    const char* error;  // "" none
  };
  // Pieces are split before they are decoded, so %26 and %3D end up inside a value instead of
  // separating pairs. Repeated keys are looked for after decoding, which makes "%74oken" a second
  // "token". A plus is not turned into a space. The error names a repeated key only if it is a
  // known one, so text of the caller's choosing is not echoed. The row with a NUL gives its
  // length, since a string built from the bare literal would stop at "a".
  const Case cases[] = {
      {"two pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}, ""},
      {"empty", "", {}, ""},
      {"empty pieces skipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}, ""},
      {"no '=' is an empty value", "a&b=", {{"a", ""}, {"b", ""}}, ""},
      {"only the first '=' splits", "a=b=c", {{"a", "b=c"}}, ""},
      {"percent in either case", "t=%2f%2F%41", {{"t", "//A"}}, ""},
      {"space as %20", "d=a%20b", {{"d", "a b"}}, ""},
      {"plus stays a plus", "t=a+b", {{"t", "a+b"}}, ""},
      {"encoded key", "%64omain=x", {{"domain", "x"}}, ""},
      {"encoded '&' and '='", "t=%26%3D", {{"t", "&="}}, ""},
      {"a NUL decoded", "t=a%00b", {{"t", std::string("a\0b", 3)}}, ""},
      {"high bytes", "t=%C3%B6", {{"t", "\xc3\xb6"}}, ""},
      {"a lone '%'",
       "t=%",
       {},
       "the query has a '%' that is not followed by "
       "two hex digits"},
      {"one digit",
       "t=%4",
       {},
       "the query has a '%' that is not followed by "
       "two hex digits"},
      {"not hex",
       "t=%4g",
       {},
       "the query has a '%' that is not followed by "
       "two hex digits"},
      {"bad escape in the key",
       "%zz=1",
       {},
       "the query has a '%' that is not followed by two hex digits"},
      {"a key twice", "domain=a&domain=b", {}, "key \"domain\" given twice"},
      {"twice once decoded",
       "token=a&%74oken=b",
       {},
       "key \"token\" given twice"},
      {"twice with empty values", "addr&addr=", {}, "key \"addr\" given twice"},
      {"an unknown key twice is not named",
       "abc=1&abc=2",
       {},
       "a key given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parseQuery(c.query);
    ASSERT_EQ(result.error ? result.error->text : "", c.error);
    // Also runs for error rows, where no pairs may be left over from before the fault.
    EXPECT_EQ(result.value, c.pairs);
  }
}

TEST(ParseClientRequest, DomainTokenAndAddr) {
  struct Case {
    const char* name;
    const char* query;
    const char* domain;
    const char* token;
    const char* addr;
    const char* error;  // "" none
  };
  // An empty domain or token counts as missing, while an empty addr is the same as none. Unlike
  // dyndns2, an unknown key is refused, so the typing error "adr" cannot pass as a request without
  // an address.
  const Case cases[] = {
      {"all three", "domain=home.example.org&token=abc&addr=198.51.100.7",
       "home.example.org", "abc", "198.51.100.7", ""},
      {"any order", "addr=2001:db8::7&token=abc&domain=h.example.org",
       "h.example.org", "abc", "2001:db8::7", ""},
      {"addr empty", "domain=h.example.org&token=abc&addr=", "h.example.org",
       "abc", "", ""},
      {"addr absent", "domain=h.example.org&token=abc", "h.example.org", "abc",
       "", ""},
      {"encoded token", "domain=h.example.org&token=a%20b", "h.example.org",
       "a b", "", ""},
      {"domain missing", "token=abc", "", "", "", "key \"domain\" missing"},
      {"domain empty", "domain=&token=abc", "", "", "",
       "key \"domain\" missing"},
      {"token missing", "domain=h.example.org", "", "", "",
       "key \"token\" missing"},
      {"token without '='", "domain=h.example.org&token", "", "", "",
       "key \"token\" missing"},
      {"addr twice", "domain=h&token=t&addr=1.2.3.4&addr=1.2.3.5", "", "", "",
       "key \"addr\" given twice"},
      {"token twice", "domain=h&token=t&token=t", "", "", "",
       "key \"token\" given twice"},
      {"another key", "domain=h&token=t&adr=1.2.3.4", "", "", "",
       "a key other than domain, token and addr"},
      {"a bad escape", "domain=h&token=%x", "", "", "",
       "the query has a '%' that is not followed by two hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parseClientRequest(c.query);
    ASSERT_EQ(result.error ? result.error->text : "", c.error);
    // In the "domain missing" row the token was given, yet it must come back empty: an error
    // leaves no half-filled request.
    EXPECT_EQ(result.value.domain, c.domain);
    EXPECT_EQ(result.value.token, c.token);
    EXPECT_EQ(result.value.addr, c.addr);
  }
}

TEST(ParseDyndns2Request, HostnamesAndAddresses) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* query;
    Strings hostnames;
    Strings addresses;
    const char* error;  // "" none
  };
  const Case cases[] = {
      {"one host, one address",
       "hostname=h.example.org&myip=198.51.100.7",
       {"h.example.org"},
       {"198.51.100.7"},
       ""},
      {"both families in myip",
       "hostname=h.example.org&myip=198.51.100.7,2001:db8::7",
       {"h.example.org"},
       {"198.51.100.7", "2001:db8::7"},
       ""},
      {"myipv6 after myip",
       "myipv6=2001:db8::7&hostname=h.example.org&myip=198.51.100.7",
       {"h.example.org"},
       {"198.51.100.7", "2001:db8::7"},
       ""},
      {"myipv6 alone",
       "hostname=h.example.org&myipv6=2001:db8::7",
       {"h.example.org"},
       {"2001:db8::7"},
       ""},
      {"no address: the source",
       "hostname=h.example.org",
       {"h.example.org"},
       {},
       ""},
      {"empty myip: the source",
       "hostname=h.example.org&myip=&myipv6=",
       {"h.example.org"},
       {},
       ""},
      {"several hosts trimmed",
       "hostname=a.example.org,%20b.example.org%20",
       {"a.example.org", "b.example.org"},
       {},
       ""},
      {"an empty host item kept",
       "hostname=a.example.org,,b.example.org",
       {"a.example.org", "", "b.example.org"},
       {},
       ""},
      {"a trailing comma",
       "hostname=a.example.org,",
       {"a.example.org", ""},
       {},
       ""},
      {"hostname missing", "myip=198.51.100.7", {}, {"198.51.100.7"}, ""},
      {"hostname empty", "hostname=%20", {}, {}, ""},
      {"an empty address item kept",
       "hostname=h&myip=198.51.100.7,",
       {"h"},
       {"198.51.100.7", ""},
       ""},
      {"address items trimmed",
       "hostname=h&myip=198.51.100.7,%202001:db8::7",
       {"h"},
       {"198.51.100.7", "2001:db8::7"},
       ""},
      {"what routers add is ignored",
       "system=dyndns&hostname=h&myip=198.51.100.7&wildcard=NOCHG&mx=NOCHG&"
       "backmx=NOCHG&offline=NO",
       {"h"},
       {"198.51.100.7"},
       ""},
      {"an unknown key",
       "hostname=h&myipv4=198.51.100.7",
       {},
       {},
       "a key other than hostname, myip and myipv6"},
      {"hostname twice",
       "hostname=a&hostname=b",
       {},
       {},
       "key \"hostname\" given twice"},
      {"myip twice",
       "hostname=a&myip=198.51.100.7&myip=198.51.100.8",
       {},
       {},
       "key \"myip\" given twice"},
      {"a bad escape",
       "hostname=%",
       {},
       {},
       "the query has a '%' that is not followed by two hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parseDyndns2Request(c.query);
    ASSERT_EQ(result.error ? result.error->text : "", c.error);
    EXPECT_EQ(result.value.hostnames, c.hostnames);
    EXPECT_EQ(result.value.addresses, c.addresses);
  }
}

TEST(ParseBasicCredentials, UserAndPasswordOrWhyNot) {
  using State = BasicCredentials::State;
  struct Case {
    const char* name;
    // Tells a request without the header from one whose header is empty; both count as kAbsent.
    std::optional<std::string_view> header;
    State state;
    const char* user;
    const char* password;
  };
  // kAbsent covers other schemes too; kMalformed is for a Basic header that cannot be read. The
  // user ends at the first colon, so "u:a:b:c" gives "u" and "a:b:c". In the stray bits rows the
  // last group holds 18 bits for 16 bits of data: "o" is 40, whose two low bits are zero, and "p"
  // is 41, whose lowest bit is set. Refusing the latter keeps one encoding for one pair of
  // credentials.
  const Case cases[] = {
      {"no header", std::nullopt, State::kAbsent, "", ""},
      // "user:secret"
      {"plain", "Basic dXNlcjpzZWNyZXQ=", State::kPresent, "user", "secret"},
      {"scheme in any case", "bAsIc dXNlcjpzZWNyZXQ=", State::kPresent, "user",
       "secret"},
      {"spaces around", "  Basic   dXNlcjpzZWNyZXQ=  ", State::kPresent, "user",
       "secret"},
      {"tabs around", "\tBasic dXNlcjpzZWNyZXQ=\t", State::kPresent, "user",
       "secret"},
      // "u:a:b:c": the password may hold colons.
      {"colons in the password", "Basic dTphOmI6Yw==", State::kPresent, "u",
       "a:b:c"},
      // ":pw"
      {"empty user", "Basic OnB3", State::kPresent, "", "pw"},
      // "user:"
      {"empty password", "Basic dXNlcjo=", State::kPresent, "user", ""},
      {"another scheme", "Bearer abc", State::kAbsent, "", ""},
      {"empty header", "", State::kAbsent, "", ""},
      {"scheme alone", "Basic", State::kMalformed, "", ""},
      {"scheme and spaces", "Basic   ", State::kMalformed, "", ""},
      // "usersecret"
      {"no colon", "Basic dXNlcnNlY3JldA==", State::kMalformed, "", ""},
      {"not base64", "Basic !!!!", State::kMalformed, "", ""},
      {"unpadded", "Basic dXNlcjpzZWNyZXQ", State::kMalformed, "", ""},
      {"padding inside", "Basic dX==cjpzZWNyZXQ=", State::kMalformed, "", ""},
      {"space inside", "Basic dXNl cjpzZWNyZXQ=", State::kMalformed, "", ""},
      {"stray bits under padding", "Basic dXNlcjo=", State::kPresent, "user",
       ""},
      {"stray bits set", "Basic dXNlcjp=", State::kMalformed, "", ""},
      // "user:a\nb"
      {"a line break", "Basic dXNlcjphCmI=", State::kMalformed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto credentials = parseBasicCredentials(c.header);
    EXPECT_EQ(credentials.state, c.state);
    // Checked in each state: unless the state is kPresent, user and password must be empty.
    EXPECT_EQ(credentials.user, c.user);
    EXPECT_EQ(credentials.password, c.password);
  }
}

}  // namespace
}  // namespace ddns::server
