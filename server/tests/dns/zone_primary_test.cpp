/*
 * Checks replaceRecord and currentAddresses against real name servers, with the whole set of tests
 * run once for each kind in kNameServerKinds. The fixture starts a server in a namespace and moves
 * the test's thread into it. Tests then change records through the code under test and read them
 * back with the server's own lookup, or set them with setRecords and read them through the code
 * under test. That way neither direction is checked only against itself. Errors are compared by
 * their text, and each call gets a deadline.
 */
#include "dns/zone_primary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/in_namespace.h"
#include "support/name_servers.h"
#include "support/whole_program.h"

namespace ddns::server {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using test::NameServer;
using test::NameServerKind;
using Addresses = std::vector<std::string>;

constexpr const char* kHome = "home.dyn.example.org";
// Not the fixture's own TTL, so that the records' TTL shows who set them.
constexpr std::uint32_t kTtl = 120;

// Worked out anew at each call, so every request has its own 10 s and a slow one takes nothing
// from the next.
Deadline soon() { return steady_clock::now() + seconds(10); }

// Each test: a namespace of its own with the name server in it, and the
// test's thread inside, so that its sockets reach 127.0.0.1 and ::1 there.
class ZonePrimaryTest : public ::testing::TestWithParam<NameServerKind> {
 protected:
  // The order matters: the server is started in the namespace, so that comes first, and the thread
  // enters only once the server is ready. A kind that cannot run here is skipped with its reason
  // before anything is created.
  void SetUp() override {
    if (std::string why = test::whyNoNameServer(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    where_.emplace(std::vector<std::string>{});
    server_.emplace(GetParam(), *where_);
    ASSERT_TRUE(server_->ready());
    inside_.emplace(*where_);
    ASSERT_TRUE(inside_->entered());
  }

  // Sets the record with kTtl and a new deadline. The shorter overload below uses the server's
  // default primary; this one is for reaching it by another address.
  Result<bool> replace(const ZonePrimary& primary, const std::string& host,
                       RecordType type, const std::string& address) {
    return replaceRecord(primary, host, type, address, kTtl, soon());
  }
  Result<bool> replace(const std::string& host, RecordType type,
                       const std::string& address) {
    return replace(server_->primary(), host, type, address);
  }
  Result<Addresses> current(const std::string& host, RecordType type,
                            const std::string& address = "127.0.0.1") {
    return currentAddresses(server_->primary(address), host, type, soon());
  }

  // Optional, because they can be built only in SetUp, after the check for a skip. They are
  // destroyed in reverse order: the thread's stay in the namespace ends first, then the server
  // goes, and the namespace last.
  std::optional<ddns::test::Namespace> where_;
  std::optional<NameServer> server_;
  std::optional<ddns::test::InNamespace> inside_;
};

TEST_P(ZonePrimaryTest, ReplacesOneFamilyAndLeavesTheOther) {
  ASSERT_TRUE(server_->setRecords(kHome, RecordType::kAAAA, {"2001:db8::1"}));
  ASSERT_TRUE(server_->setRecords(kHome, RecordType::kA,
                                  {"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  struct Case {
    const char* name;
    RecordType type;
    const char* address;
    const char* over;  // the primary's address asked
    // What the name must hold for each type after this case, including what earlier cases left.
    Addresses a, aaaa;
  };
  const Case cases[] = {
      {"an RRset of three becomes one record",
       RecordType::kA,
       "192.0.2.7",
       "127.0.0.1",
       {"192.0.2.7"},
       {"2001:db8::1"}},
      {"the record changes again",
       RecordType::kA,
       "192.0.2.8",
       "127.0.0.1",
       {"192.0.2.8"},
       {"2001:db8::1"}},
      {"AAAA, over IPv6",
       RecordType::kAAAA,
       "2001:db8::7",
       "::1",
       {"192.0.2.8"},
       {"2001:db8::7"}},
      {"the same address again",
       RecordType::kAAAA,
       "2001:db8::7",
       "::1",
       {"192.0.2.8"},
       {"2001:db8::7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = replace(server_->primary(c.over), kHome, c.type, c.address);
    ASSERT_FALSE(done.error) << done.error->text;
    // True is also expected when the same address is set again, so a repeated request is a success
    // and not an error.
    EXPECT_TRUE(done.value);
    EXPECT_EQ(server_->lookup(kHome, RecordType::kA), c.a);
    EXPECT_EQ(server_->lookup(kHome, RecordType::kAAAA), c.aaaa);
    EXPECT_EQ(server_->ttl(kHome, c.type), kTtl);
  }
  // A name that did not exist, with a trailing dot and capitals.
  auto made = replace("New.Dyn.Example.Org.", RecordType::kA, "198.51.100.9");
  ASSERT_FALSE(made.error) << made.error->text;
  EXPECT_EQ(server_->lookup("new.dyn.example.org", RecordType::kA),
            Addresses{"198.51.100.9"});
}

TEST_P(ZonePrimaryTest, ReadsWhatThePrimaryHolds) {
  ASSERT_TRUE(server_->setRecords(kHome, RecordType::kAAAA, {"2001:db8::1"}));
  // Past 512 bytes without EDNS, so the UDP answer is truncated and the
  // addresses come over TCP.
  Addresses many;
  // Each A record takes 16 bytes with its name compressed, so forty need 640 and do not fit into
  // 512. They are added from 40 down to 1, so the order of adding is not the order expected back.
  for (int i = 40; i >= 1; --i) many.push_back("192.0.2." + std::to_string(i));
  ASSERT_TRUE(
      server_->setRecords("many.dyn.example.org", RecordType::kA, many));
  std::sort(many.begin(), many.end());
  struct Case {
    const char* name;
    const char* host;
    RecordType type;
    const char* over;
    Addresses want;
  };
  // A name that does not exist and a name that has no record of the type both give an empty list
  // without an error, so the caller cannot tell them apart by the result.
  const Case cases[] = {
      {"a name that does not exist (NXDOMAIN)",
       "none.dyn.example.org",
       RecordType::kA,
       "127.0.0.1",
       {}},
      {"a name without that RRset (NODATA)",
       kHome,
       RecordType::kA,
       "127.0.0.1",
       {}},
      {"one record", kHome, RecordType::kAAAA, "127.0.0.1", {"2001:db8::1"}},
      {"one record, over IPv6",
       kHome,
       RecordType::kAAAA,
       "::1",
       {"2001:db8::1"}},
      {"forty records, over TCP", "many.dyn.example.org", RecordType::kA,
       "127.0.0.1", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = current(c.host, c.type, c.over);
    ASSERT_FALSE(got.error) << got.error->text;
    EXPECT_EQ(got.value, c.want);
  }
}

// Each read must ask the primary again. A value remembered from the replacement or from an earlier
// read would fail here, since the records are changed in between by other means.
TEST_P(ZonePrimaryTest, SeesAChangeMadeBehindItsBack) {
  ASSERT_FALSE(replace(kHome, RecordType::kA, "192.0.2.7").error);
  auto before = current(kHome, RecordType::kA);
  ASSERT_FALSE(before.error) << before.error->text;
  EXPECT_EQ(before.value, Addresses{"192.0.2.7"});
  // Given in reverse of the sorted order in which they must come back.
  ASSERT_TRUE(server_->setRecords(kHome, RecordType::kA,
                                  {"203.0.113.5", "192.0.2.99"}));
  auto after = current(kHome, RecordType::kA);
  ASSERT_FALSE(after.error) << after.error->text;
  EXPECT_EQ(after.value, (Addresses{"192.0.2.99", "203.0.113.5"}));
  // An empty list takes the records of this type away, and the next read must then succeed with
  // nothing in it.
  ASSERT_TRUE(server_->setRecords(kHome, RecordType::kA, {}));
  auto gone = current(kHome, RecordType::kA);
  ASSERT_FALSE(gone.error) << gone.error->text;
  EXPECT_TRUE(gone.value.empty());
}

TEST_P(ZonePrimaryTest, NamesTheRefusal) {
  // A copy with only the zone changed. The key and the address stay right, so the refusal can come
  // only from the zone.
  ZonePrimary otherZone = server_->primary();
  otherZone.zone = "other.example.";
  struct Case {
    const char* name;
    ZonePrimary primary;
    const char* host;
    const char* update;  // what the update's error holds
    const char* query;   // and the query's
  };
  // Updates and queries are refused separately, and the code can differ: for a zone that is not
  // served, the update gets NOTAUTH and the query REFUSED. The TSIG error is added only where the
  // key is at fault, and tells a wrong secret (BADSIG) from an unknown key (BADKEY).
  const Case cases[] = {
      {"a key of another secret", server_->primary(server_->wrongSecretKey()),
       kHome, "the primary refused the update: NOTAUTH (TSIG error BADSIG)",
       "the primary refused the query: NOTAUTH (TSIG error BADSIG)"},
      {"a key the primary does not know",
       server_->primary(server_->unknownKey()), kHome,
       "the primary refused the update: NOTAUTH (TSIG error BADKEY)",
       "the primary refused the query: NOTAUTH (TSIG error BADKEY)"},
      {"a zone the primary does not serve", otherZone, "home.other.example",
       "the primary refused the update: NOTAUTH",
       "the primary refused the query: REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = replaceRecord(c.primary, c.host, RecordType::kA, "192.0.2.9",
                                60, soon());
    ASSERT_TRUE(update.error);
    EXPECT_EQ(update.error->text, c.update);
    auto query = currentAddresses(c.primary, c.host, RecordType::kA, soon());
    ASSERT_TRUE(query.error);
    EXPECT_EQ(query.error->text, c.query);
  }
  // A name outside the zone: BIND answers NOTZONE, Knot's ACL NOTAUTH.
  auto outside = replace("home.example.net", RecordType::kA, "192.0.2.9");
  ASSERT_TRUE(outside.error);
  // Only the common beginning is compared, because the code after it depends on the kind of
  // server.
  EXPECT_TRUE(
      outside.error->text.starts_with("the primary refused the update: "))
      << outside.error->text;
  // The two updates sent for this name with a bad key must have left no record behind.
  EXPECT_TRUE(server_->lookup(kHome, RecordType::kA).empty());
}

// A stopped server must give a clear error quickly, and the same code must work again once the
// server is back, with no step in between to recover.
TEST_P(ZonePrimaryTest, FailsWithinTheBoundWhileThePrimaryIsDown) {
  ASSERT_FALSE(replace(kHome, RecordType::kA, "192.0.2.7").error);
  // With no process listening on the port, the kernel refuses at once, so the error is a refused
  // connection and not a deadline that ran out.
  server_->stop();
  auto started = steady_clock::now();
  auto update = replace(kHome, RecordType::kA, "192.0.2.8");
  auto query = current(kHome, RecordType::kA);
  ASSERT_TRUE(update.error);
  ASSERT_TRUE(query.error);
  EXPECT_EQ(update.error->text,
            "cannot reach the primary 127.0.0.1 port 53: Connection refused");
  EXPECT_EQ(query.error->text, update.error->text);
  // Refused at once: the two exchanges together stay far inside one bound.
  EXPECT_LT(steady_clock::now() - started, seconds(5));

  ASSERT_TRUE(server_->start());
  EXPECT_EQ(server_->lookup(kHome, RecordType::kA), Addresses{"192.0.2.7"});
  auto again = replace(kHome, RecordType::kA, "192.0.2.8");
  ASSERT_FALSE(again.error) << again.error->text;
  EXPECT_EQ(server_->lookup(kHome, RecordType::kA), Addresses{"192.0.2.8"});
}

TEST_P(ZonePrimaryTest, ServesThreadsAtOnce) {
  constexpr std::size_t kThreads = 8;
  // One slot for each thread. A thread writes only to the elements at its own index, so no lock is
  // needed.
  std::vector<std::optional<Error>> errors(kThreads);
  std::vector<Addresses> seen(kThreads);
  {
    // jthread joins when it is destroyed, so the end of this block waits for the threads, and the
    // checks after it read finished results.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // On Linux a network namespace belongs to a thread and not to the whole process, so each
        // thread enters it for itself.
        ddns::test::InNamespace inside(*where_);
        std::string host = "host" + std::to_string(i) + ".dyn.example.org";
        std::string address = "192.0.2." + std::to_string(i + 1);
        // Up to five rounds of change and read, ending early after an error so that the error is
        // kept for the check.
        for (int round = 0; round < 5 && !errors[i]; ++round) {
          auto done = replace(host, RecordType::kA, address);
          if (done.error) errors[i] = done.error;
          auto got = current(host, RecordType::kA);
          if (got.error) errors[i] = got.error;
          seen[i] = got.value;
        }
      });
    }
  }
  for (std::size_t i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errors[i]) << errors[i]->text;
    EXPECT_EQ(seen[i], Addresses{"192.0.2." + std::to_string(i + 1)});
  }
}

// These requests fail because of what the caller passes, and the message must name the bad value
// instead of reporting a refusal by the primary.
TEST_P(ZonePrimaryTest, RefusesWhatIsNoAddressOrNoName) {
  struct Case {
    const char* name;
    std::string host;
    RecordType type;
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"IPv6 for A", kHome, RecordType::kA, "2001:db8::1",
       "\"2001:db8::1\" is not an IPv4 address"},
      {"IPv4 for AAAA", kHome, RecordType::kAAAA, "192.0.2.1",
       "\"192.0.2.1\" is not an IPv6 address"},
      {"a label over 63 bytes", std::string(64, 'a') + ".dyn.example.org",
       RecordType::kA, "192.0.2.1", "is not a DNS name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = replace(c.host, c.type, c.address);
    ASSERT_TRUE(done.error);
    EXPECT_NE(done.error->text.find(c.error), std::string::npos)
        << done.error->text;
  }
  // The primary must be given as a numeric address. A host name is an error and is not looked up.
  ZonePrimary badAddress = server_->primary("primary.example.org");
  auto done =
      replaceRecord(badAddress, kHome, RecordType::kA, "192.0.2.1", 60, soon());
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->text,
            "the primary's address \"primary.example.org\" is not a numeric IP "
            "address");
  // The deadline is the present moment, so it has passed by the time it is checked, and the
  // message must say so rather than report a missing answer.
  auto late = replaceRecord(server_->primary(), kHome, RecordType::kA,
                            "192.0.2.1", 60, steady_clock::now());
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->text,
            "no time left to ask the primary 127.0.0.1 port 53");
}

INSTANTIATE_TEST_SUITE_P(NameServers, ZonePrimaryTest,
                         ::testing::ValuesIn(test::kNameServerKinds),
                         [](const auto& kind) {
                           // Puts the kind's name instead of a number at the end of each test's
                           // name. GoogleTest needs these names to be unique and made of letters,
                           // digits and underscores.
                           return std::string(test::kindName(kind.param));
                         });

}  // namespace
}  // namespace ddns::server
