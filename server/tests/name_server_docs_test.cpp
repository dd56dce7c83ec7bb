// The name-server configurations docs/server.md shows are the templates the
// tests run, with a real machine's paths in place of the tests' own.
#include <gtest/gtest.h>

#include <string>

#include "support/templates.h"

namespace ddns::server::test {
namespace {

// Fills each template with the paths a real machine would have and looks for the result, character
// for character, in the document. A change to a template therefore fails here until the document
// shows the same text.
TEST(NameServerDocsTest, ShowsTheTemplatesTheTestsRun) {
  struct Case {
    const char* name;
    const char* templateFile;
    TemplateValues values;
  };
  const Case cases[] = {
      {"Knot",
       "knot.conf.in",
       {{"@RUN_DIR@", "/run/knot"},
        {"@DATA_DIR@", "/var/lib/knot"},
        {"@KEY_FILE@", "/etc/knot/ddns-keeper.key.conf"},
        {"@KEY_NAME@", "ddns-keeper"},
        {"@ZONE@", "dyn.example.org."}}},
      {"BIND",
       "named.conf.in",
       {{"@RUN_DIR@", "/run/named"},
        {"@DATA_DIR@", "/var/lib/bind"},
        {"@KEY_FILE@", "/etc/bind/ddns-keeper.key"},
        {"@KEY_NAME@", "ddns-keeper"},
        {"@ZONE@", "dyn.example.org."}}},
  };
  const std::string docs =
      readFile(std::string(DDNS_SERVER_TEST_DIR) + "/../../docs/server.md");
  ASSERT_FALSE(docs.empty()) << "docs/server.md is missing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = fillTemplate(
        std::string(DDNS_SERVER_TEST_DIR) + "/support/" + c.templateFile,
        c.values);
    // Empty text would leave only a line break and a closing fence to search for, which the end of
    // another block could match.
    ASSERT_FALSE(text.empty());
    // The leading line break makes the text start on a line of its own, and the fence makes the
    // block end right after it.
    EXPECT_NE(docs.find("\n" + text + "```\n"), std::string::npos)
        << "docs/server.md should show, in a block of its own:\n"
        << text;
  }
}

}  // namespace
}  // namespace ddns::server::test
