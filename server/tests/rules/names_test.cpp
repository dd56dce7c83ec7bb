/*
 * Checks which texts count as host names, how a name is brought to its canonical form, and whether
 * a canonical name lies in a zone, the last by whole labels rather than by matching text.
 */
#include "rules/names.h"

#include <gtest/gtest.h>

#include <string>

namespace ddns::server {
namespace {

TEST(Names, HostNameSyntax) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters; 57 more and ".org" make 253, the
  // longest allowed. With 58 the total is 254 while each label is still within 63, so only the
  // total can refuse it. An all-digit top label is refused, which also keeps out IPv4 addresses.
  const Case cases[] = {
      {"plain", "home.dyn.example.org", true},
      {"trailing dot", "home.dyn.example.org.", true},
      {"digits and hyphens", "r2-d2.example.org", true},
      {"upper case", "HOME.Example.ORG", true},
      {"label of 63", label63 + ".example.org", true},
      {"label of 64", label63 + "a.example.org", false},
      {"253 characters",
       label63 + "." + label63 + "." + label63 + "." + std::string(57, 'b') +
           ".org",
       true},
      {"254 characters",
       label63 + "." + label63 + "." + label63 + "." + std::string(58, 'b') +
           ".org",
       false},
      {"one label", "localhost", false},
      {"empty", "", false},
      {"a dot", ".", false},
      {"empty label", "home..example.org", false},
      {"leading dot", ".example.org", false},
      {"two trailing dots", "example.org..", false},
      {"leading hyphen", "-home.example.org", false},
      {"trailing hyphen", "home-.example.org", false},
      {"underscore", "_acme.example.org", false},
      {"space", "home .example.org", false},
      {"an address", "192.0.2.1", false},
      {"all-digit top label", "example.123", false},
      {"digit labels below", "1.2.example.org", true},
      {"wildcard", "*.example.org", false},
      {"non-ASCII", "h\xc3\xb6me.example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isHostName(c.text), c.valid);
  }
}

TEST(Names, CanonicalAndInZone) {
  EXPECT_EQ(canonicalName("Home.Dyn.Example.ORG"), "home.dyn.example.org.");
  EXPECT_EQ(canonicalName("home.dyn.example.org."), "home.dyn.example.org.");
  // The empty name stays empty and does not become ".", the root.
  EXPECT_EQ(canonicalName(""), "");

  struct Case {
    const char* name;
    const char* host;
    const char* zone;
    bool inside;
  };
  // Both names are given in canonical form. "home.xdyn.example.org." ends with the zone's text, so
  // a plain suffix comparison would accept it; the match has to begin at a label.
  const Case cases[] = {
      {"below", "home.dyn.example.org.", "dyn.example.org.", true},
      {"deep below", "a.b.dyn.example.org.", "dyn.example.org.", true},
      {"the apex", "dyn.example.org.", "dyn.example.org.", true},
      {"a longer label", "home.xdyn.example.org.", "dyn.example.org.", false},
      {"above", "example.org.", "dyn.example.org.", false},
      {"elsewhere", "home.example.net.", "dyn.example.org.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inZone(c.host, c.zone), c.inside);
  }
}

}  // namespace
}  // namespace ddns::server
