/*
 * Checks the name-server fixture itself, once for each kind in kNameServerKinds: records set
 * through it must survive a stop and a start. SetUp gives every run a new namespace and server, or
 * skips a kind that cannot run here.
 */
#include "zone_primary.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/name_servers.h"
#include "support/whole_program.h"

namespace ddns::server {
namespace {

using test::NameServer;
using test::NameServerKind;

class ZonePrimaryTest : public ::testing::TestWithParam<NameServerKind> {
 protected:
  void SetUp() override {
    if (std::string why = test::whyNoNameServer(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    where_.emplace(std::vector<std::string>{});
    server_.emplace(GetParam(), *where_);
    ASSERT_TRUE(server_->ready());
  }

  // Declared before server_ and so destroyed after it: the name server never outlives its
  // namespace.
  std::optional<ddns::test::Namespace> where_;
  std::optional<NameServer> server_;
};

TEST_P(ZonePrimaryTest, FixtureKeepsRecordsAcrossRestart) {
  EXPECT_TRUE(server_->setRecords("home.dyn.example.org", RecordType::kA,
                                  {"192.0.2.7", "192.0.2.8"}));
  EXPECT_EQ(server_->lookup("home.dyn.example.org", RecordType::kA),
            (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
  server_->stop();
  // An empty answer shows the server really stopped, so the last lookup cannot be answered by the
  // old process.
  EXPECT_TRUE(server_->lookup("home.dyn.example.org", RecordType::kA).empty());
  ASSERT_TRUE(server_->start());
  EXPECT_EQ(server_->lookup("home.dyn.example.org", RecordType::kA),
            (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
}

INSTANTIATE_TEST_SUITE_P(NameServers, ZonePrimaryTest,
                         ::testing::ValuesIn(test::kNameServerKinds),
                         [](const auto& kind) {
                           // Names each run after its kind. GoogleTest accepts only letters,
                           // digits and underscores here.
                           return std::string(test::kindName(kind.param));
                         });

}  // namespace
}  // namespace ddns::server
