// The replies a real name server does not send: strays, forgeries, replies
// to other questions, silence. A scripted primary on loopback sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dns/zone_primary.h"

namespace ddns::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The client under test is given this key, and replies marked kRight are signed with it.
// kOtherSecret has the same name and algorithm, so a reply signed with that one can fail only on
// the signature itself.
const TsigKey kKey = {"ddns-keeper.", "hmac-sha256",
                      "86lbeWrZ9t9fFZ1P5znQoVXuDmmtS6lm6h91ioie5Pw="};
const TsigKey kOtherSecret = {"ddns-keeper.", "hmac-sha256",
                              "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0MTI="};

// One datagram the scripted primary sends when the query comes.
struct Send {
  // Which socket sends the reply, and so which source address and port the client sees. The
  // defaults of the fields together describe a correct reply, so {} in a script is the good one
  // and a case names only what differs.
  enum From { kPrimary, kOtherPort, kOtherAddress } from = kPrimary;
  // Added to the query's ID and cut to 16 bits, so 1 gives a wrong ID even when the query's is
  // 65535, which becomes 0.
  int idOffset = 0;
  enum Signature { kRight, kNone, kOtherSecret } signature = kRight;
  const char* question = nullptr;  // nullptr: the query's own
  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
  // The address in the answer record. A different one in each stray shows which reply the client
  // took.
  const char* address = "192.0.2.1";
  bool truncated = false;
};

// Port 0 lets the kernel choose a free port, which portOf then reads back. A failed bind is
// recorded as a test failure, but the descriptor is still returned, and the caller has to close
// it.
int udpSocket(const char* address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ADD_FAILURE() << "cannot bind " << address << " port " << port;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.sin_port);
}

// Answers the first query with `script`, then counts what else arrives, for
// at most 10 s.
class ScriptedPrimary {
 public:
  // Members are initialised in the order of their declaration, not of this list. primary_ must be
  // bound before port_ can be read from it, and otherAddress_ needs port_ so that it differs from
  // the primary in the address alone.
  explicit ScriptedPrimary(std::vector<Send> script)
      : script_(std::move(script)),
        primary_(udpSocket("127.0.0.1", 0)),
        port_(portOf(primary_)),
        otherPort_(udpSocket("127.0.0.1", 0)),
        otherAddress_(udpSocket("127.0.0.2", port_)),
        thread_([this] { serve(); }) {}
  // The thread must have ended before the sockets are closed, since it polls and sends on them. It
  // sees stop_ within about 50 ms, the longest that one poll waits.
  ~ScriptedPrimary() {
    stop_ = true;
    thread_.join();
    for (int fd : {primary_, otherPort_, otherAddress_}) ::close(fd);
  }
  ZonePrimary primary() const {
    return {.zone = "dyn.example.org.",
            .address = "127.0.0.1",
            .port = port_,
            .key = kKey};
  }
  // May be called while the thread is still counting, because the counter is atomic.
  int queries() const { return queries_; }

 private:
  void serve() {
    const auto end = steady_clock::now() + seconds(10);
    std::vector<std::uint8_t> buffer(65535);
    while (!stop_ && steady_clock::now() < end) {
      pollfd p{primary_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ and the time limit again although no
      // datagram comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(primary_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      // Only the first datagram is answered. Later ones just raise the count, which is how a test
      // sees that the client sent its query again.
      if (++queries_ > 1) continue;
      ldns_pkt* query = nullptr;
      if (ldns_wire2pkt(&query, buffer.data(), static_cast<std::size_t>(n)) !=
          LDNS_STATUS_OK) {
        ADD_FAILURE() << "the query does not parse";
        ldns_pkt_free(query);
        continue;
      }
      // The replies go out in the script's order, so strays listed first are sent before the good
      // reply.
      for (const Send& send : script_) answer(query, send, from, length);
      ldns_pkt_free(query);
    }
  }

  // Builds one reply from the query and the script's entry, then signs it, turns it into wire
  // format and sends it. The signature covers the message, so whatever changes the packet has to
  // come before the signing.
  void answer(ldns_pkt* query, const Send& send, const sockaddr_storage& to,
              socklen_t length) {
    ldns_pkt* reply = ldns_pkt_new();
    ldns_pkt_set_id(
        reply, static_cast<std::uint16_t>(ldns_pkt_id(query) + send.idOffset));
    ldns_pkt_set_qr(reply, true);
    ldns_pkt_set_aa(reply, true);
    ldns_pkt_set_tc(reply, send.truncated);
    ldns_pkt_set_opcode(reply, ldns_pkt_get_opcode(query));
    ldns_pkt_set_rcode(reply, static_cast<std::uint8_t>(send.rcode));
    const ldns_rr* asked = ldns_rr_list_rr(ldns_pkt_question(query), 0);
    // The query keeps its own record. The reply needs a copy, because ldns_pkt_free frees the
    // records that were pushed into a packet.
    ldns_rr* question = ldns_rr_clone(asked);
    if (send.question != nullptr) {
      // Setting a new owner does not free the old one, so that is done first.
      ldns_rdf_deep_free(ldns_rr_owner(question));
      ldns_rr_set_owner(question, ldns_dname_new_frm_str(send.question));
    }
    ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, question);
    if (send.rcode == LDNS_RCODE_NOERROR) {
      ldns_rr* record = ldns_rr_new();
      // The record takes its owner from the reply's question, changed or not. A reply to another
      // question therefore agrees with itself and is wrong only in what it answers.
      ldns_rr_set_owner(record, ldns_rdf_clone(ldns_rr_owner(question)));
      ldns_rr_set_type(record, LDNS_RR_TYPE_A);
      ldns_rr_set_class(record, LDNS_RR_CLASS_IN);
      ldns_rr_set_ttl(record, 60);
      ldns_rr_push_rdf(record,
                       ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, send.address));
      ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, record);
    }
    if (send.signature != Send::kNone) {
      const TsigKey& key = send.signature == Send::kRight ? kKey : kOtherSecret;
      // The signature of a TSIG reply also covers the MAC of the query, which is field 3 of the
      // query's TSIG record. Without it even the right key would give a reply that does not
      // verify. 300 is the number of seconds by which the clocks may differ.
      EXPECT_EQ(ldns_pkt_tsig_sign(reply, key.name.c_str(), key.secret.c_str(),
                                   300, "hmac-sha256.",
                                   ldns_rr_rdf(ldns_pkt_tsig(query), 3)),
                LDNS_STATUS_OK);
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, reply, &size), LDNS_STATUS_OK);
    int fd = send.from == Send::kPrimary     ? primary_
             : send.from == Send::kOtherPort ? otherPort_
                                             : otherAddress_;
    ::sendto(fd, wire, size, 0, reinterpret_cast<const sockaddr*>(&to), length);
    std::free(wire);
    ldns_pkt_free(reply);
  }

  std::vector<Send> script_;
  int primary_;
  std::uint16_t port_;
  int otherPort_;
  int otherAddress_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  // Declared last so that it starts last: serve() uses the sockets, the script, stop_ and
  // queries_, which must exist by then.
  std::thread thread_;
};

TEST(ZonePrimaryRepliesTest, TakesOnlyTheSignedReplyToItsOwnQuery) {
  struct Case {
    const char* name;
    std::vector<Send> script;
    std::vector<std::string> want;  // when it succeeds
    const char* error;              // nullptr: succeeds
  };
  const Case cases[] = {
      {"the reply alone", {{}}, {"192.0.2.1"}, nullptr},
      {"strays first: another port, another address, another ID, another "
       "question",
       {{.from = Send::kOtherPort, .address = "192.0.2.66"},
        {.from = Send::kOtherAddress, .address = "192.0.2.67"},
        {.idOffset = 1, .address = "192.0.2.68"},
        {.question = "other.dyn.example.org.", .address = "192.0.2.69"},
        {}},
       {"192.0.2.1"},
       nullptr},
      {"an unsigned answer",
       {{.signature = Send::kNone}},
       {},
       "the primary's answer to the query fails its check: the reply is not "
       "signed"},
      {"an answer signed with another secret",
       {{.signature = Send::kOtherSecret}},
       {},
       "the primary's answer to the query fails its check: the reply's TSIG "
       "does not verify"},
      {"an unsigned refusal is still a refusal",
       {{.signature = Send::kNone, .rcode = LDNS_RCODE_REFUSED}},
       {},
       "the primary refused the query: REFUSED"},
      {"a truncated answer, and nothing on TCP",
       {{.truncated = true}},
       {},
       "cannot reach the primary 127.0.0.1 port "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrimary scripted(c.script);
    auto got =
        currentAddresses(scripted.primary(), "home.dyn.example.org",
                         RecordType::kA, steady_clock::now() + seconds(10));
    if (c.error == nullptr) {
      ASSERT_FALSE(got.error) << got.error->text;
      EXPECT_EQ(got.value, c.want);
    } else {
      ASSERT_TRUE(got.error);
      // Only the beginning is compared, because the message for the truncated answer goes on with
      // a port that the kernel chose. That case ends in a failed connection, since the scripted
      // primary has UDP sockets only.
      EXPECT_TRUE(got.error->text.starts_with(c.error)) << got.error->text;
    }
  }
}

TEST(ZonePrimaryRepliesTest, SendsAgainThenGivesUpAtTheDeadline) {
  // With an empty script the query is received and counted but not answered.
  ScriptedPrimary silent({});
  const auto started = steady_clock::now();
  auto got =
      replaceRecord(silent.primary(), "home.dyn.example.org", RecordType::kA,
                    "192.0.2.1", 60, started + milliseconds(2500));
  const auto took = steady_clock::now() - started;
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, "no answer from the primary 127.0.0.1 port " +
                                 std::to_string(silent.primary().port) +
                                 " before the request's deadline");
  // The client must use the whole 2.5 s before it gives up, and must have sent at least twice in
  // that time, so one lost datagram does not decide the result.
  EXPECT_GE(took, milliseconds(2500));
  EXPECT_GE(silent.queries(), 2);
}

}  // namespace
}  // namespace ddns::server
