#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/environment.h"

namespace ddns::platform {
namespace {

constexpr const char* kProxy = "http://proxy.test:3128";

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  int port;
  std::optional<std::string> expected;
};

// An HTTPS proxy with the given NO_PROXY list.
std::map<std::string, std::string> except(const char* noProxy) {
  return {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", noProxy}};
}

TEST(SelectProxyTest, FollowsTheProxyVariables) {
  const std::map<std::string, std::string> both = {
      {"HTTPS_PROXY", "http://secure.test:1"},
      {"HTTP_PROXY", "http://plain.test:2"}};
  const std::map<std::string, std::string> local = {{"HTTPS_PROXY", kProxy},
                                                    {"HTTP_PROXY", kProxy}};
  const Case cases[] = {
      // Which variable serves which scheme.
      {"https uses HTTPS_PROXY", both, "https", "example.com", 443,
       "http://secure.test:1"},
      {"http uses HTTP_PROXY", both, "http", "example.com", 80,
       "http://plain.test:2"},
      {"https never uses HTTP_PROXY",
       {{"HTTP_PROXY", kProxy}},
       "https",
       "example.com",
       443,
       std::nullopt},
      {"http never uses HTTPS_PROXY",
       {{"HTTPS_PROXY", kProxy}},
       "http",
       "example.com",
       80,
       std::nullopt},
      {"ALL_PROXY is ignored",
       {{"ALL_PROXY", kProxy}, {"all_proxy", kProxy}},
       "https",
       "example.com",
       443,
       std::nullopt},
      {"no variables", {}, "https", "example.com", 443, std::nullopt},

      // Upper case first, then lower case; empty counts as unset.
      {"lower case alone",
       {{"http_proxy", "http://lower.test:1"}},
       "http",
       "example.com",
       80,
       "http://lower.test:1"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://upper.test:1"},
        {"https_proxy", "http://lower.test:1"}},
       "https",
       "example.com",
       443,
       "http://upper.test:1"},
      {"empty upper case falls back to lower case",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower.test:1"}},
       "https",
       "example.com",
       443,
       "http://lower.test:1"},
      {"empty proxy means direct",
       {{"HTTP_PROXY", ""}},
       "http",
       "example.com",
       80,
       std::nullopt},

      // The proxy's own scheme.
      {"no scheme means http",
       {{"HTTPS_PROXY", "proxy.test:3128"}},
       "https",
       "example.com",
       443,
       "http://proxy.test:3128"},
      {"scheme and credentials kept",
       {{"HTTPS_PROXY", "https://user:secret@proxy.test:8443"}},
       "https",
       "example.com",
       443,
       "https://user:secret@proxy.test:8443"},

      // Local hosts are always direct.
      {"localhost", local, "https", "localhost", 443, std::nullopt},
      {"localhost in capitals with a trailing dot", local, "http", "LocalHost.",
       80, std::nullopt},
      {"under .localhost", local, "https", "api.localhost", 443, std::nullopt},
      {"look-alike of localhost", local, "https", "notlocalhost", 443, kProxy},
      {"localhost as a first label", local, "https", "localhost.example.com",
       443, kProxy},
      {"127.0.0.1", local, "https", "127.0.0.1", 443, std::nullopt},
      {"end of 127.0.0.0/8", local, "https", "127.255.255.254", 443,
       std::nullopt},
      {"just past 127.0.0.0/8", local, "https", "128.0.0.1", 443, kProxy},
      {"::1", local, "https", "::1", 443, std::nullopt},
      {"[::1]", local, "http", "[::1]", 80, std::nullopt},
      {"local despite a NO_PROXY that does not list it", except("other.test"),
       "https", "localhost", 443, std::nullopt},

      // NO_PROXY host names.
      {"name matches itself", except("example.com"), "https", "example.com",
       443, std::nullopt},
      {"name matches subdomains", except("example.com"), "https",
       "a.b.example.com", 443, std::nullopt},
      {"look-alike suffix", except("example.com"), "https", "badexample.com",
       443, kProxy},
      {"leading dot: subdomain", except(".example.com"), "https",
       "a.example.com", 443, std::nullopt},
      {"leading dot: not the name itself", except(".example.com"), "https",
       "example.com", 443, kProxy},
      {"star dot: subdomain", except("*.example.com"), "https", "a.example.com",
       443, std::nullopt},
      {"star dot: not the name itself", except("*.example.com"), "https",
       "example.com", 443, kProxy},
      {"case-insensitive", except("Example.COM"), "https", "API.example.com",
       443, std::nullopt},
      {"later entry with spaces", except(" other.test ,  example.com "),
       "https", "example.com", 443, std::nullopt},
      {"empty entries match nothing", except("example.com,, ,"), "https",
       "other.test", 443, kProxy},
      {"star alone", except("*"), "https", "192.0.2.1", 443, std::nullopt},
      {"NO_PROXY applies to http",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "http",
       "example.com",
       80,
       std::nullopt},
      {"empty NO_PROXY falls back to no_proxy",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}},
       "https",
       "example.com",
       443,
       std::nullopt},
      {"upper case NO_PROXY wins",
       {{"HTTPS_PROXY", kProxy},
        {"NO_PROXY", "other.test"},
        {"no_proxy", "example.com"}},
       "https",
       "example.com",
       443,
       kProxy},

      // NO_PROXY addresses.
      {"IPv4 exact", except("192.0.2.10"), "https", "192.0.2.10", 443,
       std::nullopt},
      {"IPv4 look-alike", except("192.0.2.10"), "https", "192.0.2.100", 443,
       kProxy},
      {"IPv6 written another way, brackets on the entry",
       except("[2001:DB8:0:0::1]"), "https", "2001:db8::1", 443, std::nullopt},
      {"IPv6 brackets on the host", except("2001:db8::1"), "https",
       "[2001:db8::1]", 443, std::nullopt},
      {"other IPv6 address", except("2001:db8::1"), "https", "[2001:db8::2]",
       443, kProxy},
      {"inside an IPv4 range", except("172.16.0.0/12"), "https",
       "172.31.255.255", 443, std::nullopt},
      {"just past an IPv4 range", except("172.16.0.0/12"), "https",
       "172.32.0.0", 443, kProxy},
      {"inside an IPv6 range", except("2001:db8::/32"), "https",
       "[2001:db8:ffff::1]", 443, std::nullopt},
      {"outside an IPv6 range", except("2001:db8::/32"), "https",
       "[2001:db9::1]", 443, kProxy},
      {"IPv4 host, IPv6 range", except("::/0"), "https", "192.0.2.1", 443,
       kProxy},
      {"host name never in a range", except("0.0.0.0/0"), "https",
       "example.com", 443, kProxy},

      // NO_PROXY entries with a port.
      {"name with its port", except("example.com:8443"), "https", "example.com",
       8443, std::nullopt},
      {"name with another port", except("example.com:8443"), "https",
       "example.com", 443, kProxy},
      {"IPv6 with its port", except("[2001:db8::1]:443"), "https",
       "[2001:db8::1]", 443, std::nullopt},
      {"IPv6 with another port", except("[2001:db8::1]:443"), "https",
       "[2001:db8::1]", 8443, kProxy},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        selectProxy(c.scheme, c.host, c.port, test::fakeEnvironment(c.env)),
        c.expected);
  }
}

TEST(CredentialsOfTest, SplitsAndDecodesTheUserInfo) {
  struct CredentialsCase {
    const char* name;
    const char* url;
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"encoded @ and :", "http://b%3Ab:p%40ss%3Aw@proxy.test:3128",
       std::pair<std::string, std::string>{"b:b", "p@ss:w"}},
      {"raw @ in the password", "http://bob:p@ss@proxy.test:3128",
       std::pair<std::string, std::string>{"bob", "p@ss"}},
      {"user alone", "http://bob@proxy.test",
       std::pair<std::string, std::string>{"bob", ""}},
      {"no scheme", "bob:pw@proxy.test:3128",
       std::pair<std::string, std::string>{"bob", "pw"}},
      {"UTF-8 and a stray %", "http://%E7%94%A8:100%25%zz@h",
       std::pair<std::string, std::string>{"\xE7\x94\xA8", "100%%zz"}},
      {"none", "http://proxy.test:3128", std::nullopt},
      {"@ in the path only", "http://api.test/a@b?c@d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = credentialsOf(c.url);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->user, c.expected->first);
    EXPECT_EQ(got->password, c.expected->second);
  }
}

TEST(ProxyEndpointTest, TakesTheSchemesPortWhenNoneIsGiven) {
  struct EndpointCase {
    const char* name;
    const char* proxy;
    std::optional<std::string> expected;  // "scheme host port"
  } cases[] = {
      {"http", "http://proxy.test", "http proxy.test 80"},
      {"https", "HTTPS://proxy.test/", "https proxy.test 443"},
      {"no scheme", "proxy.test", "http proxy.test 80"},
      {"socks5", "socks5://proxy.test", "socks5 proxy.test 1080"},
      {"socks4a", "socks4a://proxy.test", "socks4a proxy.test 1080"},
      {"socks5h, IPv6", "socks5h://[2001:db8::1]",
       "socks5h [2001:db8::1] 1080"},
      {"port given", "http://proxy.test:3128", "http proxy.test 3128"},
      {"IPv6 and a port", "https://[::1]:8443", "https [::1] 8443"},
      {"raw @ in the password", "http://bob:p@ss@proxy.test:81/",
       "http proxy.test 81"},
      // The host comes from the authority alone, which ends at the first
      // "/", "?" or "#", as libcurl reads it: an "@" past that is no
      // user-info, and a "/" ends even what was meant as a password.
      {"@ in the path", "http://user:secret@127.0.0.1:3128/x@y",
       "http 127.0.0.1 3128"},
      {"@ in the query", "http://u:p@proxy.test:81?to=a@b",
       "http proxy.test 81"},
      {"@ in the fragment", "https://proxy.test#a@b:9", "https proxy.test 443"},
      {"@ in the path, no credentials", "socks5://[::1]:1081/a@b:2",
       "socks5 [::1] 1081"},
      {"no scheme, @ in the path", "u:p@proxy.test:3128/x@y",
       "http proxy.test 3128"},
      {"no scheme, :// in the path", "proxy.test:3128/a://b@c:1",
       "http proxy.test 3128"},
      {"/ in what was meant as a password", "http://bob:p/w@proxy.test:81",
       std::nullopt},
      {"empty port", "http://proxy.test:", "http proxy.test 80"},
      {"port zero", "http://proxy.test:0", std::nullopt},
      {"port too large", "http://proxy.test:65536", std::nullopt},
      {"port not a number", "http://proxy.test:http", std::nullopt},
      {"no host", "http://bob:pw@:3128", std::nullopt},
      {"unclosed IPv6", "http://[::1:3128", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = proxyEndpoint(c.proxy);
    std::optional<std::string> text;
    if (got) {
      text = got->scheme + " " + got->host + " " + std::to_string(got->port);
    }
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
}  // namespace ddns::platform
