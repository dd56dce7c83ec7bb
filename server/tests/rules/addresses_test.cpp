/*
 * Checks the rules for IP addresses: reading and printing addresses, networks and endpoints,
 * choosing what may be published, converting socket addresses, and finding the client behind
 * proxies. Table rows carry a name, which SCOPED_TRACE adds to failure messages, then the input
 * and the expected result, with null or "" standing for a refusal or for nothing, as the column
 * notes say. The helpers ip and cidrs build values with the parsers that are themselves under
 * test, so a broken parser also shows up in tests of other functions. The tests share no state and
 * can run in any order.
 */
#include "rules/addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace ddns::server {
namespace {

// For literals that must parse. ASSERT cannot be used in a function that returns a value, so a bad
// literal is recorded as a failure and the test goes on with a default address.
IpAddress ip(const char* text) {
  const auto address = parseAddress(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

std::vector<Cidr> cidrs(std::initializer_list<const char*> texts) {
  std::vector<Cidr> out;
  for (const char* text : texts) {
    const auto cidr = parseCidr(text);
    EXPECT_FALSE(cidr.error) << text;
    // Pushed even when the parse was refused, so the list keeps the length and order of the texts;
    // the failure is already recorded above.
    out.push_back(cidr.value);
  }
  return out;
}

TEST(ParseIPv4, TakesOnlyFourDecimalNumbersWithoutLeadingZeros) {
  struct Case {
    const char* name;
    const char* text;
    bool valid;
  };
  // Several refused rows are forms that looser parsers accept. inet_aton takes a leading zero as
  // octal and reads 16909060, which is 0x01020304, as 1.2.3.4. 4294967297 is 2^32 + 1 and would
  // wrap to 1 in a 32-bit counter, so the range check has to hold before any overflow.
  const Case cases[] = {
      {"plain", "198.51.100.7", true},
      {"zeros alone", "0.0.0.0", true},
      {"highest", "255.255.255.255", true},
      {"leading zero", "01.2.3.4", false},
      {"leading zero late", "1.2.3.04", false},
      {"double zero", "00.1.2.3", false},
      {"over 255", "256.0.0.1", false},
      {"far over", "999.0.0.1", false},
      {"huge number", "4294967297.0.0.1", false},
      {"three parts", "1.2.3", false},
      {"five parts", "1.2.3.4.5", false},
      {"empty part", "1..3.4", false},
      {"trailing dot", "1.2.3.4.", false},
      {"leading space", " 1.2.3.4", false},
      {"trailing space", "1.2.3.4 ", false},
      {"sign", "+1.2.3.4", false},
      {"minus", "1.-2.3.4", false},
      {"hex", "0x1.2.3.4", false},
      {"one number", "16909060", false},
      {"empty", "", false},
      {"with port", "1.2.3.4:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = parseIPv4(c.text);
    // Fatal, so the dereference below is not reached without a value. It ends the whole test, and
    // the rows after a failing one are not run.
    ASSERT_EQ(address.has_value(), c.valid);
    if (c.valid) {
      // With leading zeros refused, an address has a single spelling, so an accepted text must
      // print back unchanged.
      EXPECT_EQ(formatAddress(*address), c.text);
    }
  }
}

TEST(ParseIPv6, ReadsWhatInetPtonReadsAndPrintsRfc5952) {
  struct Case {
    const char* name;
    const char* text;
    const char* printed;  // null: not an address
  };
  const Case cases[] = {
      {"compressed", "2001:db8::7", "2001:db8::7"},
      {"upper case and leading zeros",
       "2001:0DB8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"longest run compressed", "2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"first of equal runs", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"a single zero field stays", "2001:db8:0:1:1:1:1:1",
       "2001:db8:0:1:1:1:1:1"},
      {"unspecified", "::", "::"},
      {"loopback", "::1", "::1"},
      {"trailing run", "1::", "1::"},
      {"mapped in mixed notation", "::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"mapped zero", "::ffff:0:0", "::ffff:0.0.0.0"},
      // RFC 5952 keeps mixed notation for mapped addresses; glibc's
      // inet_ntop also writes it for these.
      {"compatible in hex", "::1.2.3.4", "::102:304"},
      {"low bits in hex", "::1:2", "::1:2"},
      {"NAT64 in hex", "64:ff9b::198.51.100.7", "64:ff9b::c633:6407"},
      {"zone index", "fe80::1%eth0", nullptr},
      {"brackets", "[2001:db8::7]", nullptr},
      {"two runs", "2001::db8::7", nullptr},
      {"too many fields", "1:2:3:4:5:6:7:8:9", nullptr},
      {"space", " ::1", nullptr},
      {"dotted quad", "192.0.2.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = parseIPv6(c.text);
    ASSERT_EQ(address.has_value(), c.printed != nullptr);
    if (c.printed) {
      EXPECT_EQ(formatAddress(*address), c.printed);
    }
  }
  // inet_pton would stop at a NUL and read "::1".
  EXPECT_FALSE(parseIPv6(std::string_view("::1\0", 4)));
}

TEST(FormatAddress, MatchesInetNtopOutsideTheEmbeddedForms) {
  const char* texts[] = {"2001:db8::1",
                         "2001:db8:1:2:3:4:5:6",
                         "fe80::1:2",
                         "2001:0:0:1::1",
                         "ff02::1",
                         "1:0:0:2:0:0:0:3",
                         "2001:db8:0:0:0:0:2:1",
                         "::ffff:1.2.3.4"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    in6_addr raw{};
    ASSERT_EQ(inet_pton(AF_INET6, text, &raw), 1);
    char printed[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &raw, printed, sizeof printed), nullptr);
    // Each text takes two routes, inet_pton with inet_ntop and parseAddress with formatAddress,
    // and both must end in the same string.
    EXPECT_EQ(formatAddress(ip(text)), printed);
  }
}

TEST(PublishableAddress, RefusesRangesThatNeverNameAHost) {
  struct Case {
    const char* name;
    const char* text;
    const char* reason;  // "" when publishable
    // The reason expected when private addresses are allowed. It differs from the column before it
    // only in the RFC 1918, CGNAT and unique local rows; the setting lifts no other refusal.
    const char* reasonWithPrivate;
  };
  const char* kPrivate = "private: set allow_private_addresses";
  const Case cases[] = {
      {"documentation v4", "198.51.100.7", "", ""},
      {"documentation v4 too", "192.0.2.1", "", ""},
      {"documentation v4 third", "203.0.113.9", "", ""},
      {"documentation v6", "2001:db8::7", "", ""},
      {"global v4", "8.8.8.8", "", ""},
      {"global v6", "2a00:1450::1", "", ""},
      {"6to4", "2002:c633:6407::1", "", ""},
      {"teredo", "2001:0:4136:e378::1", "", ""},
      {"NAT64", "64:ff9b::c633:6407", "", ""},
      {"benchmarking", "198.18.0.1", "", ""},
      {"just below loopback", "126.255.255.255", "", ""},
      {"just past 172.16/12", "172.32.0.1", "", ""},
      {"just before 172.16/12", "172.15.255.255", "", ""},
      {"just past CGNAT", "100.128.0.1", "", ""},
      {"top of multicast's neighbour", "223.255.255.255", "", ""},
      {"unspecified v4", "0.0.0.0", "unspecified", "unspecified"},
      {"this network", "0.1.2.3", "unspecified", "unspecified"},
      {"loopback v4", "127.0.0.1", "loopback", "loopback"},
      {"loopback v4 wide", "127.255.0.1", "loopback", "loopback"},
      {"link-local v4", "169.254.1.1", "link-local", "link-local"},
      {"multicast v4", "224.0.0.1", "multicast", "multicast"},
      {"multicast v4 top", "239.255.255.255", "multicast", "multicast"},
      {"reserved", "240.0.0.1", "reserved", "reserved"},
      {"broadcast", "255.255.255.255", "broadcast", "broadcast"},
      {"rfc1918 10", "10.1.2.3", kPrivate, ""},
      {"rfc1918 172", "172.16.0.1", kPrivate, ""},
      {"rfc1918 172 top", "172.31.255.255", kPrivate, ""},
      {"rfc1918 192", "192.168.1.1", kPrivate, ""},
      {"CGNAT", "100.64.0.1", "private (CGNAT): set allow_private_addresses",
       ""},
      {"CGNAT top", "100.127.255.255",
       "private (CGNAT): set allow_private_addresses", ""},
      {"unspecified v6", "::", "unspecified", "unspecified"},
      {"loopback v6", "::1", "loopback", "loopback"},
      {"mapped", "::ffff:198.51.100.7", "IPv4-mapped", "IPv4-mapped"},
      {"compatible", "::198.51.100.7", "IPv4-compatible", "IPv4-compatible"},
      {"link-local v6", "fe80::1", "link-local", "link-local"},
      {"link-local v6 top", "febf::1", "link-local", "link-local"},
      {"site-local", "fec0::1", "site-local", "site-local"},
      {"multicast v6", "ff02::1", "multicast", "multicast"},
      {"discard-only", "100::1", "discard-only", "discard-only"},
      {"ULA", "fd00::1", "private (unique local): set allow_private_addresses",
       ""},
      {"ULA fc", "fc00::1",
       "private (unique local): set allow_private_addresses", ""},
      {"leading zero", "01.2.3.4", "not an IPv4 or IPv6 address",
       "not an IPv4 or IPv6 address"},
      {"over 255", "999.0.0.1", "not an IPv4 or IPv6 address",
       "not an IPv4 or IPv6 address"},
      {"a name", "example.org", "not an IPv4 or IPv6 address",
       "not an IPv4 or IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool allowPrivate : {false, true}) {
      // Takes the text rather than a parsed address, so a syntax error comes back as a reason like
      // the range refusals.
      const auto result = publishableAddress(c.text, allowPrivate);
      const std::string want = allowPrivate ? c.reasonWithPrivate : c.reason;
      EXPECT_EQ(result.error ? result.error->text : "", want)
          << "allow_private_addresses " << allowPrivate;
    }
  }
}

TEST(AddressesToPublish, OneOfEachFamilyOrTheSource) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    const char* source;
    const char* ipv4;  // "" none
    const char* ipv6;
    const char* error;  // "" none
  };
  // The source counts only when no address is given. Given addresses are sorted into one slot per
  // family whatever their order, and a second one of the same family is refused rather than one
  // being picked. An empty item is an error, not the same as an empty list. One bad item refuses
  // the whole request, even beside a good one, and a refused source has "source address is " put
  // before the reason.
  const Case cases[] = {
      {"the source when none", {}, "198.51.100.7", "198.51.100.7", "", ""},
      {"a v6 source", {}, "2001:db8::7", "", "2001:db8::7", ""},
      {"one given", {"203.0.113.1"}, "198.51.100.7", "203.0.113.1", "", ""},
      {"both",
       {"2001:db8::7", "203.0.113.1"},
       "198.51.100.7",
       "203.0.113.1",
       "2001:db8::7",
       ""},
      {"two v4",
       {"203.0.113.1", "203.0.113.2"},
       "198.51.100.7",
       "",
       "",
       "two IPv4 addresses"},
      {"two v6",
       {"2001:db8::1", "2001:db8::2"},
       "198.51.100.7",
       "",
       "",
       "two IPv6 addresses"},
      {"an empty item",
       {"203.0.113.1", ""},
       "198.51.100.7",
       "",
       "",
       "not an IPv4 or IPv6 address"},
      {"a bad one",
       {"203.0.113.1", "127.0.0.1"},
       "198.51.100.7",
       "",
       "",
       "loopback"},
      {"a private source",
       {},
       "192.168.1.2",
       "",
       "",
       "source address is private: set allow_private_addresses"},
      {"a loopback source", {}, "::1", "", "", "source address is loopback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = addressesToPublish(c.given, ip(c.source), false);
    ASSERT_EQ(result.error ? result.error->text : "", c.error);
    // In error rows the ipv4 and ipv6 columns are not compared.
    if (result.error) continue;
    EXPECT_EQ(result.value.ipv4 ? formatAddress(*result.value.ipv4) : "",
              c.ipv4);
    EXPECT_EQ(result.value.ipv6 ? formatAddress(*result.value.ipv6) : "",
              c.ipv6);
  }
}

TEST(ParseCidr, NetworksAndTheirMembers) {
  struct Case {
    const char* name;
    const char* text;
    const char* printed;  // null: refused
    const char* inside;
    const char* outside;
  };
  // A bare address is a network of one, /32 or /128. The /33 row tests a prefix that ends inside a
  // byte: its last bit is the top bit of the third field, set in 8000 and ffff but clear in 7fff.
  // The /0 rows take their outside address from the other family, because even a network of
  // everything holds addresses of its own family only. Bits set past the prefix are refused, not
  // masked off.
  const Case cases[] = {
      {"host v4", "127.0.0.1/32", "127.0.0.1/32", "127.0.0.1", "127.0.0.2"},
      {"bare v4", "127.0.0.1", "127.0.0.1/32", "127.0.0.1", "127.0.0.2"},
      {"host v6", "::1/128", "::1/128", "::1", "::2"},
      {"bare v6", "2001:db8::1", "2001:db8::1/128", "2001:db8::1",
       "2001:db8::2"},
      {"a /12", "172.16.0.0/12", "172.16.0.0/12", "172.31.255.255",
       "172.32.0.0"},
      {"odd v6", "2001:db8:8000::/33", "2001:db8:8000::/33", "2001:db8:ffff::1",
       "2001:db8:7fff::1"},
      {"everything v4", "0.0.0.0/0", "0.0.0.0/0", "203.0.113.1", "::1"},
      {"everything v6", "::/0", "::/0", "2001:db8::1", "203.0.113.1"},
      {"bits past the prefix", "10.0.0.1/8", nullptr, "", ""},
      {"v6 bits past the prefix", "2001:db8::1/64", nullptr, "", ""},
      {"prefix too long", "10.0.0.0/33", nullptr, "", ""},
      {"v6 prefix too long", "::/129", nullptr, "", ""},
      {"leading zero prefix", "10.0.0.0/08", nullptr, "", ""},
      {"empty prefix", "10.0.0.0/", nullptr, "", ""},
      {"signed prefix", "10.0.0.0/+8", nullptr, "", ""},
      {"not an address", "ten/8", nullptr, "", ""},
      {"leading zero address", "010.0.0.0/8", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cidr = parseCidr(c.text);
    ASSERT_EQ(!cidr.error, c.printed != nullptr)
        << (cidr.error ? cidr.error->text : "");
    if (!c.printed) continue;
    EXPECT_EQ(formatCidr(cidr.value), c.printed);
    EXPECT_TRUE(cidrContains(cidr.value, ip(c.inside)));
    EXPECT_FALSE(cidrContains(cidr.value, ip(c.outside)));
  }
  EXPECT_EQ(parseCidr("10.0.0.1/8").error->text,
            "has bits set past the prefix (the network is 10.0.0.0/8)");
}

TEST(ParseEndpoint, AddressAndPort) {
  struct Case {
    const char* name;
    const char* text;
    // When true, port 53 is passed as the default for a text without a port; when false, a port is
    // required.
    bool portOptional;
    const char* printed;  // null: refused
  };
  const Case cases[] = {
      {"v4", "0.0.0.0:8443", false, "0.0.0.0:8443"},
      {"v6", "[::]:8443", false, "[::]:8443"},
      {"v6 long form", "[2001:0db8::0001]:53", false, "[2001:db8::1]:53"},
      {"lowest port", "127.0.0.1:1", false, "127.0.0.1:1"},
      {"highest port", "127.0.0.1:65535", false, "127.0.0.1:65535"},
      {"default v4", "192.0.2.53", true, "192.0.2.53:53"},
      {"default bare v6", "2001:db8::53", true, "[2001:db8::53]:53"},
      {"default bracketed v6", "[2001:db8::53]", true, "[2001:db8::53]:53"},
      {"given over default", "[2001:db8::53]:5353", true,
       "[2001:db8::53]:5353"},
      {"no port", "127.0.0.1", false, nullptr},
      {"no port v6", "[::1]", false, nullptr},
      {"bare v6 with port", "::1:8443", false, nullptr},
      {"port 0", "127.0.0.1:0", false, nullptr},
      {"port too high", "127.0.0.1:65536", false, nullptr},
      {"port leading zero", "127.0.0.1:08443", false, nullptr},
      {"empty port", "127.0.0.1:", true, nullptr},
      {"name", "localhost:8443", false, nullptr},
      {"v4 in brackets", "[127.0.0.1]:8443", false, nullptr},
      {"unclosed bracket", "[::1:8443", false, nullptr},
      {"text after bracket", "[::1]8443", false, nullptr},
      {"zone index", "[fe80::1%eth0]:8443", false, nullptr},
      {"empty", "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto endpoint =
        parseEndpoint(c.text, c.portOptional ? std::optional<std::uint16_t>(53)
                                             : std::nullopt);
    ASSERT_EQ(!endpoint.error, c.printed != nullptr);
    if (c.printed) {
      EXPECT_EQ(formatEndpoint(endpoint.value), c.printed);
    }
  }
}

TEST(Sockaddr, RoundTripsAndUnmapsMappedPeers) {
  for (const char* text : {"192.0.2.1:80", "[2001:db8::1]:443"}) {
    SCOPED_TRACE(text);
    const Endpoint endpoint = parseEndpoint(text, std::nullopt).value;
    sockaddr_storage storage{};
    const socklen_t length = toSockaddr(endpoint, &storage);
    // The length has to be that of the family's own structure, not of sockaddr_storage, which is
    // merely large enough for either.
    EXPECT_EQ(length, endpoint.address.family == Family::kIPv4
                          ? sizeof(sockaddr_in)
                          : sizeof(sockaddr_in6));
    // The way back yields the address without the port, so only the address is compared.
    const auto back = fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, endpoint.address);
  }
  // An IPv4 client on a dual-stack IPv6 socket appears as ::ffff:a.b.c.d. It must come out as
  // plain IPv4, or it would not equal the same address read from text.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:198.51.100.7", &mapped.sin6_addr), 1);
  const auto peer = fromSockaddr(reinterpret_cast<sockaddr*>(&mapped));
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, ip("198.51.100.7"));
  // A socket family without IP addresses gives no value.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(fromSockaddr(&unix));
}

TEST(RequestSource, BelievesForwardedForOnlyFromTrustedProxies) {
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string_view> headers;
    const char* source;  // null: badrequest
  };
  const Case cases[] = {
      {"untrusted peer: header never read",
       "198.51.100.1",
       {"garbage"},
       "198.51.100.1"},
      {"untrusted peer: a forged entry ignored",
       "198.51.100.1",
       {"203.0.113.9"},
       "198.51.100.1"},
      {"trusted without header: the peer", "127.0.0.1", {}, "127.0.0.1"},
      {"one entry", "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"right-most untrusted",
       "127.0.0.1",
       {"192.0.2.1, 203.0.113.9"},
       "203.0.113.9"},
      {"trusted entries skipped",
       "127.0.0.1",
       {"192.0.2.1, 203.0.113.9, 10.0.0.5, ::1"},
       "203.0.113.9"},
      {"all trusted: the left-most",
       "127.0.0.1",
       {"10.0.0.7, 10.0.0.5"},
       "10.0.0.7"},
      {"headers join in order",
       "127.0.0.1",
       {"203.0.113.9", "10.0.0.5"},
       "203.0.113.9"},
      {"the later header wins",
       "127.0.0.1",
       {"192.0.2.1", "203.0.113.9"},
       "203.0.113.9"},
      {"spaces and tabs", "127.0.0.1", {" \t203.0.113.9\t "}, "203.0.113.9"},
      {"bare v6", "::1", {"2001:db8::9"}, "2001:db8::9"},
      {"bracketed v6", "::1", {"[2001:db8::9]"}, "2001:db8::9"},
      {"mapped entry unmapped", "::1", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"a trusted mapped entry skipped",
       "::1",
       {"203.0.113.9, ::ffff:10.0.0.5"},
       "203.0.113.9"},
      {"empty header", "127.0.0.1", {""}, nullptr},
      {"empty entry", "127.0.0.1", {"203.0.113.9,,10.0.0.5"}, nullptr},
      {"trailing comma", "127.0.0.1", {"203.0.113.9,"}, nullptr},
      {"garbage", "127.0.0.1", {"not-an-address"}, nullptr},
      {"unknown", "127.0.0.1", {"unknown"}, nullptr},
      {"v4 with port", "127.0.0.1", {"203.0.113.9:4711"}, nullptr},
      {"v6 with port", "127.0.0.1", {"[2001:db8::9]:4711"}, nullptr},
      {"leading zero", "127.0.0.1", {"203.0.113.09"}, nullptr},
      {"garbage in an earlier entry", "127.0.0.1", {"x, 203.0.113.9"}, nullptr},
      {"garbage in an earlier header",
       "127.0.0.1",
       {"x", "203.0.113.9"},
       nullptr},
  };
  const auto trusted = cidrs({"127.0.0.1/32", "::1/128", "10.0.0.0/8"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = requestSource(ip(c.peer), c.headers, trusted);
    ASSERT_EQ(!source.error, c.source != nullptr);
    if (c.source) {
      EXPECT_EQ(formatAddress(source.value), c.source);
    }
  }
  // Without trusted proxies nobody's header counts.
  EXPECT_EQ(requestSource(ip("127.0.0.1"), {"garbage"}, {}).value,
            ip("127.0.0.1"));
}

}  // namespace
}  // namespace ddns::server
