/*
 * Checks how the program finds the machine's addresses, from pure functions up to the running
 * system. Tables of literal input drive the dotted-quad scanner, the IPv6 formatter and the choice
 * among interface addresses; getIPv4 then runs against a scripted loopback server, and outside
 * Windows the interface listing and getIPv6 run in a child process with its own network namespace.
 * scan and addressFrom turn a row's text into what the tested functions take, and describe turns
 * address lists back into text to compare. Tests that need a namespace skip themselves where none
 * can be made.
 */
#include "address_discovery.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "support/environment.h"
#include "support/loopback_server.h"
#include "support/program.h"

namespace ddns {
namespace {

using platform::InterfaceAddress;

struct Match {
  bool found = false;
  std::size_t position = 0;
  std::string text;
};

// The scanner gets an exact-size heap copy so that AddressSanitizer sees any
// read past the end of the body.
Match scan(std::string_view body) {
  std::vector<char> copy(body.begin(), body.end());
  std::string_view view(copy.data(), copy.size());
  std::string_view match = findDottedQuad(view);
  if (match.empty()) return {};
  return {true, static_cast<std::size_t>(match.data() - view.data()),
          std::string(match)};
}

TEST(FindDottedQuad, Examples) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // nullptr: no match
    std::size_t position;
  };
  // Two literals are split because, written in one piece, \xff followed by 2 would be read as one
  // longer hex escape, and \0 followed by 3 as the octal escape \03. The NUL row also passes a
  // length, because a string built from a bare pointer would end at the NUL.
  const Case cases[] = {
      {"in a sentence", "Your address is 203.0.113.7", "203.0.113.7", 16},
      {"whole body", "1.2.3.4", "1.2.3.4", 0},
      {"five runs", "12.34.56.78.90", "12.34.56.78", 0},
      {"three runs", "1.2.3", nullptr, 0},
      {"empty", "", nullptr, 0},
      {"no digits", "no address here", nullptr, 0},
      {"runs over 255", "999.0.0.1", "999.0.0.1", 0},
      {"leading zeros", "001.002.003.004", "001.002.003.004", 0},
      {"long runs", "123456789.0.0.123456789", "123456789.0.0.123456789", 0},
      {"letter after", "1.2.3.4a", "1.2.3.4", 0},
      {"trailing dot", "1.2.3.4.", "1.2.3.4", 0},
      {"three runs and a dot", "1.2.3.", nullptr, 0},
      {"three runs, dot, letter", "1.2.3.a", nullptr, 0},
      {"double dot then three runs", "1..2.3.4", nullptr, 0},
      {"double dot then four runs", "1..2.3.4.5", "2.3.4.5", 3},
      {"double dot in the middle", "1.2..3.4.5.6", "3.4.5.6", 5},
      {"leading dot", ".1.2.3.4", "1.2.3.4", 1},
      {"start moves past a short chain", "1.2.x3.4.5.6", "3.4.5.6", 5},
      {"leftmost of two", "9.9.9.9 and 1.1.1.1", "9.9.9.9", 0},
      {"first chain too short", "10.0.0 then 10.0.0.1", "10.0.0.1", 12},
      {"five runs with leading zero", "01.2.3.4.5", "01.2.3.4", 0},
      {"space splits a run", "1.2.3 4.5.6.7", "4.5.6.7", 6},
      {"minus is not part of it", "-1.2.3.4", "1.2.3.4", 1},
      {"comma is not a dot", "1,2.3.4.5", "2.3.4.5", 2},
      {"html", "<body>Current IP Address: 198.51.100.23</body>",
       "198.51.100.23", 26},
      {"full-width digit ends a run", "1.2.3.\xef\xbc\x94", nullptr, 0},
      {"full-width digits separate", "\xef\xbc\x91.2.3.4.5", "2.3.4.5", 4},
      {"Arabic-Indic digit separates", "1.2.3\xd9\xa1.4", nullptr, 0},
      {"0xFF separates",
       "1\xff"
       "2.3.4.5",
       "2.3.4.5", 2},
      {"NUL separates",
       std::string("1.2\0"
                   "3.4.5.6",
                   12),
       "3.4.5.6", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Match got = scan(c.body);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.found) << "matched \"" << got.text << "\"";
      continue;
    }
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.position, c.position);
  }
}

// Uses std::regex as a second implementation: on 5000 short bodies the scanner must agree with it
// on whether there is a match, where it starts and what it covers. The regex search is also
// leftmost and takes whole digit runs, so the two rules coincide.
TEST(FindDottedQuad, AgreesWithRegexOnRandomBodies) {
  const std::regex quad("(?:\\d+\\.){3}\\d+");
  // Digits and dots weigh most so that near-misses are common.
  const std::string_view pieces[] = {"0",
                                     "1",
                                     "2",
                                     "9",
                                     "12",
                                     ".",
                                     ".",
                                     ".",
                                     "..",
                                     "a",
                                     " ",
                                     "\xff",
                                     "\xef\xbc\x91" /* full-width 1 */,
                                     "\xd9\xa1" /* Arabic-Indic 1 */};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string body;
    const std::size_t target = length(random);
    while (body.size() < target) body += pieces[pick(random)];
    // The last piece may overshoot the target and is cut here, which can leave part of a
    // multi-byte character at the end: with target 5, four bytes plus the full-width 1 make seven,
    // and only its \xef stays.
    body.resize(target);

    std::smatch want;
    const bool found = std::regex_search(body, want, quad);
    Match got = scan(body);
    ASSERT_EQ(got.found, found) << "body: \"" << body << "\"";
    if (!found) continue;
    ASSERT_EQ(got.position, static_cast<std::size_t>(want.position(0)))
        << "body: \"" << body << "\"";
    ASSERT_EQ(got.text, want.str(0)) << "body: \"" << body << "\"";
  }
}

// Bodies of about 4 MiB in which a match comes at once, comes late, spans nearly everything or
// never comes. A scanner that recursed per byte could exhaust the stack on them, and one that
// retried from every digit of a long run would need quadratic time.
TEST(FindDottedQuad, HugeBodies) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  struct Case {
    const char* name;
    std::string body;
    bool found;
    std::string want;
    std::size_t position;
  };
  std::string digits(kSize, '7');
  std::string ones;
  while (ones.size() < kSize) ones += "1.";
  // The loop stops at the first whole chain that reaches kSize, so the size is not 4194304: 699051
  // chains of six bytes make 4194306. The row below therefore takes shortChains.size() as the
  // position of its quad.
  std::string shortChains;
  while (shortChains.size() < kSize) shortChains += "1.2.3 ";
  const Case cases[] = {
      {"one run of digits", digits, false, "", 0},
      {"1. repeated", ones, true, "1.1.1.1", 0},
      {"three-run chains, then a quad", shortChains + "5.6.7.8", true,
       "5.6.7.8", shortChains.size()},
      {"a quad whose first run is huge", digits + ".2.3.4", true,
       digits + ".2.3.4", 0},
      {"a quad whose last run is huge", "1.2.3." + digits, true,
       "1.2.3." + digits, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Match got = scan(c.body);
    ASSERT_EQ(got.found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(got.position, c.position);
    // EXPECT_EQ would print both strings on failure, which can be megabytes; this shows only the
    // size and the first 20 bytes.
    EXPECT_TRUE(got.text == c.want)
        << "got " << got.text.size() << " bytes starting \""
        << got.text.substr(0, 20) << "\"";
  }
}

// Either an IPv6 or an IPv4 address; IPv4 fills the first four bytes. After
// the address, words may set its state: "temporary", "deprecated",
// "unusable".
InterfaceAddress addressFrom(std::string_view written) {
  InterfaceAddress address;
  const std::string text(written.substr(0, written.find(' ')));
  // words keeps the space that ended the address, which is why the searches below look for a
  // leading space. "2001:db8::5 deprecated" splits into 11 bytes of address and " deprecated";
  // without a space words is empty.
  const std::string_view words =
      written.substr(std::min(text.size(), written.size()));
  address.temporary = words.find(" temporary") != std::string_view::npos;
  address.deprecated = words.find(" deprecated") != std::string_view::npos;
  address.usable = words.find(" unusable") == std::string_view::npos;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.isIPv6 = true;
    return address;
  }
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  ADD_FAILURE() << "not an address: " << text;
  return address;
}

TEST(FormatIPv6, Rfc5952) {
  struct Case {
    const char* name;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"two runs of two, first wins", "2001:db8:0:0:1:0:0:1",
       "2001:db8::1:0:0:1"},
      {"no zero run", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"single zero group is not ::", "2001:db8:1:1:1:1:0:1",
       "2001:db8:1:1:1:1:0:1"},
      {"unspecified", "::", "::"},
      {"loopback", "::1", "::1"},
      {"zero run at the end", "1::", "1::"},
      {"zero run in the middle", "2001:db8::5", "2001:db8::5"},
      {"longer run later wins", "1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"equal runs of three, first wins", "1:0:0:0:2:0:0:0", "1::2:0:0:0"},
      {"longer run at the end", "0:0:0:1:0:0:0:0", "0:0:0:1::"},
      {"leading zero group", "0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"trailing zero group", "1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"leading zeros dropped, lowercase", "2001:0DB8:00AB:000C:0D00:F:10:100",
       "2001:db8:ab:c:d00:f:10:100"},
      {"all ones", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"mapped IPv4 stays hexadecimal", "::ffff:1.2.3.4", "::ffff:102:304"},
      {"compatible IPv4 stays hexadecimal", "::1.2.3.4", "::102:304"},
      {"run of two at the start", "0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"seven zero groups", "0:0:0:0:0:0:0:8", "::8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatIPv6(addressFrom(c.address).bytes), c.want);
  }
}

TEST(SelectIPv6, WhichAddressesAreCandidates) {
  struct Case {
    const char* name;
    const char* address;
    bool candidate;
  };
  const Case cases[] = {
      {"documentation", "2001:db8::5", true},
      {"global", "2606:4700:4700::1111", true},
      {"IPv4", "203.0.113.7", false},
      {"IPv4 whose bytes read as 2001:db8::", "32.1.13.184", false},
      {"IPv4 loopback", "127.0.0.1", false},
      {"IPv4-mapped", "::ffff:203.0.113.7", false},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", false},
      {"loopback", "::1", false},
      {"unspecified", "::", false},
      {"just past loopback", "::2", true},
      {"near-mapped", "::1:ffff:203.0.113.7", true},
      {"link-local", "fe80::1", false},
      {"link-local, top of range", "febf:ffff::1", false},
      {"site-local", "fec0::1", false},
      {"site-local, top of range", "feff:ffff::1", false},
      {"just below link-local", "fe7f:ffff::1", true},
      {"unique-local fc", "fc00::1", false},
      {"unique-local fd", "fd12:3456::1", false},
      {"just below unique-local", "fbff:ffff::1", true},
      {"multicast", "ff02::1", false},
      {"multicast global", "ff0e::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceAddress address = addressFrom(c.address);
    std::string want =
        c.candidate ? formatIPv6(address.bytes) : std::string(ipv6NotFound);
    EXPECT_EQ(selectIPv6({address}), want);
  }
}

// Candidates are ranked in two steps: the first stable address that is usable and not deprecated
// wins, and failing that the first temporary one under the same conditions. Input order decides
// only within a rank. Deprecated or unusable addresses are no last resort; with nothing else left
// the not-found text comes back, on which runPass turns to IPv4.
TEST(SelectIPv6, FirstCandidateInOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> addresses;
    const char* want;
  };
  const Case cases[] = {
      {"none", {}, "未找到IPv6地址"},
      {"skipped kinds before a global",
       {"::1", "127.0.0.1", "192.168.1.5", "::ffff:10.0.0.1", "fe80::1",
        "2001:db8::5"},
       "2001:db8::5"},
      {"only skipped kinds",
       {"::1", "::", "127.0.0.1", "fe80::1", "fec0::1", "fd00::1", "ff02::1"},
       "未找到IPv6地址"},
      {"first of two globals", {"2001:db8::5", "2001:db8::6"}, "2001:db8::5"},
      {"first of two globals, reversed",
       {"2001:db8::6", "2001:db8::5"},
       "2001:db8::6"},
      {"written in RFC 5952 form",
       {"2001:0DB8:0000:0000:0000:0000:0000:0005"},
       "2001:db8::5"},
      // States, as the platforms report them.
      {"stable after a temporary listed first",
       {"2001:db8::aaaa temporary", "2001:db8::5"},
       "2001:db8::5"},
      {"first of two stable after temporaries",
       {"2001:db8::aaaa temporary", "2001:db8::bbbb temporary", "2001:db8::6",
        "2001:db8::5"},
       "2001:db8::6"},
      {"temporary when no stable address is left",
       {"2001:db8::5 deprecated", "2001:db8::aaaa temporary",
        "2001:db8::bbbb temporary"},
       "2001:db8::aaaa"},
      {"a deprecated stable address is passed over for a temporary",
       {"2001:db8::5 deprecated", "2001:db8::aaaa temporary"},
       "2001:db8::aaaa"},
      {"deprecated temporary before a preferred one",
       {"2001:db8::aaaa temporary deprecated", "2001:db8::bbbb temporary"},
       "2001:db8::bbbb"},
      {"unusable (tentative or duplicate) before a usable one",
       {"2001:db8::5 unusable", "2001:db8::6"},
       "2001:db8::6"},
      {"unusable stable before a temporary",
       {"2001:db8::5 unusable", "2001:db8::aaaa temporary"},
       "2001:db8::aaaa"},
      {"only deprecated and unusable: none, so IPv4 goes out",
       {"2001:db8::5 deprecated", "2001:db8::6 unusable",
        "2001:db8::aaaa temporary deprecated",
        "2001:db8::bbbb temporary unusable"},
       "未找到IPv6地址"},
      {"a skipped kind stays skipped whatever its state",
       {"fd00::1", "fe80::1", "2001:db8::aaaa temporary"},
       "2001:db8::aaaa"},
      {"IPv4 flags read as states do not matter",
       {"192.0.2.1 temporary", "2001:db8::5"},
       "2001:db8::5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InterfaceAddress> addresses;
    for (const char* text : c.addresses) addresses.push_back(addressFrom(text));
    EXPECT_EQ(selectIPv6(addresses), c.want);
  }
}

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Linux; Ubuntu 20.04; x86_64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/109.0.0.0 Safari/537.36";

// initializeHttp runs during the static's initialization, thus once per process and before the
// first client exists, however many cases call this. Only that side effect counts, hence the
// unused flag.
std::unique_ptr<platform::HttpClient> makeClient() {
  [[maybe_unused]] static const bool initialized = [] {
    platform::initializeHttp();
    return true;
  }();
  return std::make_unique<platform::HttpClient>(test::testClientOptions());
}

TEST(GetIPv4, FromALoopbackServer) {
  struct Case {
    const char* name;
    bool tls;
    const char* reply;  // the JSON reply for every path
    bool wantError;
    const char* want;
  };
  const Case cases[] = {
      {"quad in the body", true,
       R"({"status": 200, "body": "Your address is 203.0.113.7"})", false,
       "203.0.113.7"},
      {"plain HTTP", false, R"({"status": 200, "body": "198.51.100.1\n"})",
       false, "198.51.100.1"},
      {"status 404 still read", false,
       R"({"status": 404, "body": "not here, 203.0.113.8"})", false,
       "203.0.113.8"},
      {"status 500 still read", true,
       R"({"status": 500, "body": "<p>10.1.2.3</p>"})", false, "10.1.2.3"},
      {"no quad in the body", true,
       R"({"status": 200, "body": "1.2.3 is not an address"})", false,
       "未找到IPv4地址"},
      {"empty body", false, R"({"status": 200, "body": ""})", false,
       "未找到IPv4地址"},
      {"body cut short", false,
       R"({"status": 200, "body": "203.0.113.9 and more text", "cut_after": 12})",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServerOptions options;
    options.tls = c.tls;
    options.script = std::string(R"({"*": )") + c.reply + "}";
    test::LoopbackServer server(options);
    auto client = makeClient();
    const std::string url = server.url("/checkip");

    Result<std::string> got = getIPv4(*client, url);

    if (c.wantError) {
      ASSERT_TRUE(got.error.has_value());
      // rfind with start 0 looks for the prefix at the front only. The text after it comes from
      // the failing layer and is not fixed here.
      EXPECT_EQ(got.error->text.rfind("Get \"" + url + "\": ", 0), 0u)
          << got.error->text;
    } else {
      // The streamed text is evaluated only when the expectation fails, that is when an error
      // exists, so the empty optional is not dereferenced on success.
      EXPECT_FALSE(got.error.has_value()) << got.error->text;
    }
    EXPECT_EQ(got.value, c.want);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/checkip");
    EXPECT_EQ(requests[0].header("User-Agent"), kUserAgent);
    // header() yields one value, so a second header added beside the wanted one could go unnoticed
    // there; this counts them. The lower-case spelling is the one HTTP/2 uses.
    EXPECT_EQ(std::count_if(
                  requests[0].headers.begin(), requests[0].headers.end(),
                  [](const auto& h) {
                    return h.first == "User-Agent" || h.first == "user-agent";
                  }),
              1);
  }
}

// No reply came, so no address was missing from one: the lookup failed.
TEST(GetIPv4, FailsWhenTheReplyEndsInsideItsHeaders) {
  // These are raw strings: \r\n stays as backslash escapes until the server's JSON script is
  // parsed. One reply stops after the status line and the other after a header, both before the
  // blank line that would end the headers.
  for (const char* sent : {R"(HTTP/1.1 200 OK\r\n)",
                           R"(HTTP/1.1 200 OK\r\nContent-Length: 11\r\n)"}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "HTTP/1.1, ") + sent);
      test::ServerOptions options;
      options.tls = tls;
      options.script =
          std::string(R"({"*": {"drop": "close", "sent_before_drop": ")") +
          sent + R"("}})";
      test::LoopbackServer server(options);
      auto client = makeClient();
      const std::string url = server.url("/checkip");

      Result<std::string> got = getIPv4(*client, url);

      ASSERT_TRUE(got.error.has_value()) << got.value;
      EXPECT_EQ(got.error->text,
                "Get \"" + url + "\": " + platform::headersCutShortText);
      EXPECT_EQ(got.value, "");
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

TEST(GetIPv4, ConnectionRefused) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/";
  auto client = makeClient();
  Result<std::string> got = getIPv4(*client, url);

  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->text.rfind("Get \"" + url + "\": ", 0), 0u)
      << got.error->text;
  EXPECT_EQ(got.value, "");
}

#ifndef _WIN32
// Runs `commands` in a new network namespace of a child process, then
// `probe` there, and returns what it gave. The namespace goes away with the
// child.
std::string runInNamespace(const std::vector<std::string>& commands,
                           const std::function<std::string()>& probe) {
  std::string setup;
  for (const std::string& command : commands) {
    // Joined with &&, the commands stop at the first that fails instead of going on with a
    // half-made network.
    setup += (setup.empty() ? "" : " && ") + command;
  }
  // The probe runs in the child, whose memory the test does not see, so its result travels back as
  // the child's standard output.
  return test::runInNewNetworkNamespace(
      [&probe] {
        std::string out = probe();
        std::fwrite(out.data(), 1, out.size(), stdout);
      },
      setup);
}

// One line per address: the address, then its state words; link-local
// ones are left out because the kernel adds its own to an interface that is
// up.
std::string describe(const std::vector<InterfaceAddress>& addresses,
                     bool sorted) {
  std::vector<std::string> lines;
  for (const InterfaceAddress& a : addresses) {
    std::string text;
    if (a.isIPv6) {
      text = formatIPv6(a.bytes);
      if (text.starts_with("fe80:")) continue;
    } else {
      text = std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) +
             "." + std::to_string(a.bytes[2]) + "." +
             std::to_string(a.bytes[3]);
      // An IPv4 address must leave the other twelve bytes zero. Each stray byte adds words to the
      // line, so the comparison fails and says why.
      for (std::size_t i = 4; i < a.bytes.size(); ++i) {
        if (a.bytes[i] != 0) text += " with bytes after the fourth";
      }
    }
    if (!a.usable) text += " unusable";
    if (a.temporary) text += " temporary";
    if (a.deprecated) text += " deprecated";
    lines.push_back(text);
  }
  // Sorting allows comparison with a fixed text; the order test passes false to keep the order
  // under test. A colon follows 9 in ASCII, so ::1 comes last.
  if (sorted) std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(ListInterfaceAddresses, InANetworkNamespace) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make a network namespace";
  }
  // nodad skips duplicate address detection; without it a new IPv6 address would be tentative for
  // a while and could be listed as unusable. preferred_lft 0 makes 2001:db8::9 deprecated at once.
  std::string got = runInNamespace(
      {
          "ip link add v0 type veth peer name v1",
          "ip link set v0 up",
          "ip addr add 192.0.2.1/24 dev v0",
          "ip addr add 192.0.2.2/24 dev v0",
          "ip -6 addr add 2001:db8::5/64 dev v0 nodad",
          "ip -6 addr add 2001:db8::9/64 dev v0 nodad preferred_lft 0",
          "ip addr add 198.51.100.1/24 dev v1",
          "ip -6 addr add 2001:db8::7/64 dev v1 nodad",
      },
      [] {
        auto addresses = platform::listInterfaceAddresses();
        return addresses ? describe(*addresses, true) : "cannot list";
      });
  // v1 stays down; its addresses count all the same. The second IPv4
  // address of a subnet is "secondary", which is the temporary bit of IPv6:
  // it must not show as a state.
  EXPECT_EQ(got,
            "127.0.0.1\n"
            "192.0.2.1\n"
            "192.0.2.2\n"
            "198.51.100.1\n"
            "2001:db8::5\n"
            "2001:db8::7\n"
            "2001:db8::9 deprecated\n"
            "::1\n");
}

// The addresses come in the order getifaddrs gives them, so that the first
// of several equal candidates stays the same.
TEST(ListInterfaceAddresses, SameOrderAsGetifaddrs) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make a network namespace";
  }
  // The addresses are added out of order across three interfaces, so a list sorted by value or by
  // time of adding is unlikely to match by luck.
  std::string got = runInNamespace(
      {
          "ip link add v0 type veth peer name v1",
          "ip link add d0 type veth peer name d1",
          "ip link set v0 up",
          "ip link set d0 up",
          "ip -6 addr add 2001:db8::7/64 dev v1 nodad",
          "ip -6 addr add 2001:db8:1::1/64 dev d0 nodad",
          "ip addr add 192.0.2.1/24 dev d0",
          "ip -6 addr add 2001:db8::5/64 dev v0 nodad",
          "ip -6 addr add 2001:db8::6/64 dev v0 nodad",
          "ip addr add 198.51.100.1/24 dev v0",
      },
      [] {
        auto addresses = platform::listInterfaceAddresses();
        if (!addresses) return std::string("cannot list");
        std::vector<InterfaceAddress> fromGetifaddrs;
        ifaddrs* first = nullptr;
        if (getifaddrs(&first) != 0) return std::string("no getifaddrs");
        for (ifaddrs* e = first; e != nullptr; e = e->ifa_next) {
          if (e->ifa_addr == nullptr || e->ifa_netmask == nullptr) continue;
          // No states are set here: getifaddrs does not report IPv6 states, and the setup gives
          // none of its addresses a temporary or deprecated one.
          InterfaceAddress a;
          if (e->ifa_addr->sa_family == AF_INET) {
            std::memcpy(a.bytes.data(),
                        &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr,
                        4);
          } else if (e->ifa_addr->sa_family == AF_INET6) {
            a.isIPv6 = true;
            std::memcpy(
                a.bytes.data(),
                &reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr, 16);
          } else {
            continue;
          }
          fromGetifaddrs.push_back(a);
        }
        freeifaddrs(first);
        std::string listed = describe(*addresses, false);
        std::string expected = describe(fromGetifaddrs, false);
        return listed == expected ? std::string("same")
                                  : listed + "differs from\n" + expected;
      });
  EXPECT_EQ(got, "same");
}

// Runs the listing and the choice together. The base set holds only kinds that must be refused, so
// a row's result depends on what it adds. The last row's address is on v1, which is not brought
// up, and still wins.
TEST(GetIPv6, InANetworkNamespace) {
  if (!test::canMakeNetworkNamespaces()) {
    GTEST_SKIP() << "needs root to make a network namespace";
  }
  const std::vector<std::string> locals = {
      "ip link add v0 type veth peer name v1",
      "ip link set v0 up",
      "ip addr add 192.0.2.1/24 dev v0",
      "ip -6 addr add fe80::1/64 dev v0 nodad",
      "ip -6 addr add fd00::1/64 dev v0 nodad",
      "ip -6 addr add fec0::1/64 dev v0 nodad",
  };
  // Copies locals before appending, so one row's commands do not end up in the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = locals;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    const char* want;
  };
  const Case cases[] = {
      {"loopback, IPv4, link-local, site-local and unique-local only", locals,
       "未找到IPv6地址"},
      {"a documentation address beside them",
       with({"ip -6 addr add 2001:db8::5/64 dev v0 nodad"}), "2001:db8::5"},
      {"a global address on an interface that is down",
       with({"ip -6 addr add 2001:db8::7/64 dev v1 nodad"}), "2001:db8::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runInNamespace(c.commands, [] { return getIPv6(); }), c.want);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace ddns
