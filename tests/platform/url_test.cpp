#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ddns::platform {
namespace {

TEST(RequestErrorPrefix, MasksThePasswordOfTheURL) {
  struct Case {
    const char* name;
    const char* url;
    const char* prefix;
  } cases[] = {
      {"user and password", "https://alice:secret@api.test/ddnsapi.php",
       "Get \"https://alice:***@api.test/ddnsapi.php\": "},
      {"raw @ in the password", "https://alice:se@cr@et@api.test:8443/u?x=1",
       "Get \"https://alice:***@api.test:8443/u?x=1\": "},
      {"empty password", "http://alice:@api.test/",
       "Get \"http://alice:***@api.test/\": "},
      {"user alone is kept", "http://alice@api.test/",
       "Get \"http://alice@api.test/\": "},
      {"no user-info", "http://api.test/a:b@c",
       "Get \"http://api.test/a:b@c\": "},
      {"@ only in the query", "http://api.test?u=a:b@c",
       "Get \"http://api.test?u=a:b@c\": "},
      {"no scheme", "alice:secret@api.test", "Get \"alice:secret@api.test\": "},
      // Generated passwords hold characters that end an authority; a reader
      // still sees them as the password.
      {"raw # in the password", "https://alice:x#y@api.test/u?x=1",
       "Get \"https://alice:***@api.test/u?x=1\": "},
      {"raw ? in the password", "https://alice:x?y@api.test/u",
       "Get \"https://alice:***@api.test/u\": "},
      {"raw / in the password", "https://alice:x/y@api.test",
       "Get \"https://alice:***@api.test\": "},
      {"all of them, and encoded", "http://alice:%23/?#@x@api.test/",
       "Get \"http://alice:***@api.test/\": "},
      // No telling a password with "@api.test/" in it from a query with an
      // "@": the mask errs toward hiding more.
      {"@ in the query too", "https://alice:pw@api.test/u?to=me@home",
       "Get \"https://alice:***@home\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestErrorPrefix(c.url), c.prefix);
  }
}

TEST(MaskProxyCredentials, HidesTheWholeUserInfoHoweverItIsWritten) {
  struct Case {
    const char* name;
    const char* proxy;
    const char* text;
    const char* masked;
  } cases[] = {
      {"raw @ in the password", "http://bob:p@ss@proxy.test:3128",
       "Unsupported proxy syntax in 'http://bob:p@ss@proxy.test:3128'",
       "Unsupported proxy syntax in 'http://***@proxy.test:3128'"},
      {"percent-encoded and decoded", "http://bob:p%40ss@proxy.test:3128",
       "bob:p%40ss and bob:p@ss", "*** and ***"},
      {"without a scheme", "bob:hunter2@proxy.test:3128",
       "proxy bob:hunter2@proxy.test", "proxy ***@proxy.test"},
      {"every occurrence", "http://u:pw@p.test", "u:pw u:pw", "*** ***"},
      // libcurl's credentials end at the authority's last "@"; everything up to
      // the text's last "@" is hidden as well, in case a password was meant
      // to run on.
      {"@ in the path", "http://user:secret@127.0.0.1:3128/x@y",
       "127.0.0.1: user:secret, http://user:secret@127.0.0.1:3128/x@y",
       "127.0.0.1: ***, http://***@y"},
      {"@ in the query, no scheme", "u:p%40w@proxy.test?a@b",
       "u:p%40w u:p@w u:p%40w@proxy.test?a", "*** *** ***"},
      {"@ in the fragment", "http://u:pw@proxy.test#f@x",
       "u:pw and u:pw@proxy.test#f", "*** and ***"},
      {"no user-info", "http://proxy.test:3128", "proxy.test:3128 refused",
       "proxy.test:3128 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskProxyCredentials(c.text, c.proxy), c.masked);
  }
}

TEST(ParseRequestURL, RefusesAnOverLongURLAtOnce) {
  const std::string base = "https://api.test/u?token=";
  struct Case {
    const char* name;
    std::string url;
    bool accepted;
  } cases[] = {
      {"at the limit",
       base + std::string(maxRequestURLBytes - base.size(), 'a'), true},
      {"one byte over",
       base + std::string(maxRequestURLBytes - base.size() + 1, 'a'), false},
      // Encoding makes the URL longer than it was given.
      {"over the limit once encoded",
       base + std::string(maxRequestURLBytes / 3 + 1, ' '), false},
      {"megabytes", base + std::string(std::size_t{8} << 20, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestURL out;
    auto error = parseRequestURL(c.url, out);
    EXPECT_EQ(!error, c.accepted);
    if (error) {
      EXPECT_EQ(*error, "request URL longer than " +
                            std::to_string(maxRequestURLBytes) + " bytes");
    } else {
      EXPECT_LE(out.text.size(), maxRequestURLBytes);
    }
  }
}

TEST(IsAbsoluteReference, NeedsASchemeAndAColonFirst) {
  struct Case {
    const char* reference;
    bool absolute;
  } cases[] = {
      {"https://api.test/x", true},
      {"HTTP://api.test/", true},
      {"svn+ssh.1-x:y", true},
      {"mailto:a@b", true},
      {"/path?next=http://elsewhere/", false},
      {"page?u=https://x", false},
      {"//api.test/x", false},
      {"1http://x", false},
      {"ht_tp://x", false},
      {":x", false},
      {"", false},
      {"relative", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(isAbsoluteReference(c.reference), c.absolute);
  }
}

}  // namespace
}  // namespace ddns::platform
