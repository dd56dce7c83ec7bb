#include "dns/zone_primary.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

namespace ddns::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kExchangeBound = std::chrono::seconds(5);
// A lost datagram is sent again after 1 s, then after 2 s more; the same
// message each time, so whichever copy is answered matches.
constexpr std::array<milliseconds, 2> kResendAfter = {milliseconds(1000),
                                                      milliseconds(2000)};
// RFC 8945 5.2.3: the fudge most implementations use.
constexpr std::uint16_t kFudge = 300;

struct LdnsFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
  void operator()(std::uint8_t* b) const { std::free(b); }
};
template <typename T>
using Owned = std::unique_ptr<T, LdnsFree>;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // "192.0.2.53 port 53"
};

// One signed message and what its reply must match.
struct Request {
  Owned<ldns_pkt> packet;
  std::vector<std::uint8_t> wire;
  std::uint16_t id = 0;
  Owned<ldns_rdf> mac;  // the request's MAC, which the reply's covers
  ldns_pkt_opcode opcode = LDNS_PACKET_QUERY;
};

// When an exchange gives up, and how its error says so.
struct Bound {
  steady_clock::time_point end;
  std::string text;  // "within 5 s"
};

// What one exchange brought back: a reply that is ours, or why none came.
struct Reply {
  Owned<ldns_pkt> packet;
  std::vector<std::uint8_t> wire;
  bool truncated = false;
};

std::string absolute(std::string_view name) {
  std::string text(name);
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

// ldns names the algorithms as TSIG records carry them (RFC 8945 6).
std::string ldnsAlgorithm(const std::string& algorithm) {
  if (algorithm == "hmac-md5") return "hmac-md5.sig-alg.reg.int.";
  return algorithm + ".";
}

ldns_rr_type ldnsType(RecordType type) {
  switch (type) {
    case RecordType::kA:
      return LDNS_RR_TYPE_A;
    case RecordType::kAAAA:
      return LDNS_RR_TYPE_AAAA;
  }
  return LDNS_RR_TYPE_A;
}

std::string rcodeName(int rcode) {
  if (ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, rcode)) {
    return entry->name;
  }
  return "RCODE " + std::to_string(rcode);
}

// RFC 8945 3 and the IANA registry: the errors only TSIG carries.
std::string tsigErrorName(int error) {
  switch (error) {
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 19:
      return "BADMODE";
    case 20:
      return "BADNAME";
    case 21:
      return "BADALG";
    case 22:
      return "BADTRUNC";
    default:
      return rcodeName(error);
  }
}

Result<Endpoint> endpointOf(const ZonePrimary& primary) {
  Endpoint end;
  end.text = primary.address + " port " + std::to_string(primary.port);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&end.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&end.address);
  if (::inet_pton(AF_INET, primary.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(primary.port);
    end.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, primary.address.c_str(), &v6->sin6_addr) ==
             1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(primary.port);
    end.length = sizeof(sockaddr_in6);
  } else {
    return Result<Endpoint>::failure("the primary's address \"" +
                                     primary.address +
                                     "\" is not a numeric IP address");
  }
  return {std::move(end), std::nullopt};
}

Owned<ldns_rdf> dname(std::string_view name) {
  return Owned<ldns_rdf>(ldns_dname_new_frm_str(absolute(name).c_str()));
}

std::uint16_t randomID() {
  std::uint16_t id = 0;
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
  }
  return id;
}

// A new message with one entry in its question (zone) section and no flags:
// ldns_pkt_query_new sets none when given none, while ldns's update builder
// would set RD, which RFC 2136 2.2 leaves zero.
Result<Owned<ldns_pkt>> newMessage(std::string_view name, ldns_rr_type type,
                                   ldns_pkt_opcode opcode) {
  Owned<ldns_rdf> owner = dname(name);
  if (!owner) {
    return Result<Owned<ldns_pkt>>::failure("\"" + std::string(name) +
                                            "\" is not a DNS name");
  }
  // ldns_pkt_query_new takes the name.
  Owned<ldns_pkt> packet(
      ldns_pkt_query_new(owner.release(), type, LDNS_RR_CLASS_IN, 0));
  if (!packet) return Result<Owned<ldns_pkt>>::failure("out of memory");
  ldns_pkt_set_opcode(packet.get(), opcode);
  ldns_pkt_set_rd(packet.get(), false);
  return {std::move(packet), std::nullopt};
}

Result<Request> sign(Owned<ldns_pkt> packet, const TsigKey& key) {
  Request request;
  request.id = randomID();
  request.opcode = ldns_pkt_get_opcode(packet.get());
  ldns_pkt_set_id(packet.get(), request.id);
  ldns_status status =
      ldns_pkt_tsig_sign(packet.get(), key.name.c_str(), key.secret.c_str(),
                         kFudge, ldnsAlgorithm(key.algorithm).c_str(), nullptr);
  if (status != LDNS_STATUS_OK) {
    return Result<Request>::failure(std::string("cannot sign with the key \"") +
                                    key.name +
                                    "\": " + ldns_get_errorstr_by_id(status));
  }
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&bytes, packet.get(), &size) != LDNS_STATUS_OK) {
    std::free(bytes);
    return Result<Request>::failure("cannot encode the message");
  }
  Owned<std::uint8_t> owned(bytes);
  request.wire.assign(bytes, bytes + size);
  request.mac.reset(
      ldns_rdf_clone(ldns_rr_rdf(ldns_pkt_tsig(packet.get()), 3)));
  request.packet = std::move(packet);
  return {std::move(request), std::nullopt};
}

int millisecondsUntil(steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
  return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
}

// Waits for `events` on `fd` until `end`; false when the time ran out.
bool waitFor(int fd, short events, steady_clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, millisecondsUntil(end));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The reply to `request` when `wire` is one: its ID, QR, opcode and question
// (zone) section match. Anything else arriving is not ours.
Owned<ldns_pkt> matchReply(const Request& request, const std::uint8_t* wire,
                           std::size_t size) {
  if (size < LDNS_HEADER_SIZE || LDNS_ID_WIRE(wire) != request.id ||
      !LDNS_QR_WIRE(wire)) {
    return nullptr;
  }
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, wire, size) != LDNS_STATUS_OK) {
    ldns_pkt_free(parsed);
    return nullptr;
  }
  Owned<ldns_pkt> reply(parsed);
  if (ldns_pkt_get_opcode(reply.get()) != request.opcode) return nullptr;
  const ldns_rr_list* asked = ldns_pkt_question(request.packet.get());
  const ldns_rr_list* echoed = ldns_pkt_question(reply.get());
  // A server may leave the question out of an error reply (RFC 1035 4.1.1
  // does not oblige it); such a reply can only fail the request.
  if (ldns_rr_list_rr_count(echoed) == 0) {
    return ldns_pkt_get_rcode(reply.get()) != LDNS_RCODE_NOERROR
               ? std::move(reply)
               : nullptr;
  }
  if (ldns_rr_list_rr_count(echoed) != 1) return nullptr;
  const ldns_rr* a = ldns_rr_list_rr(asked, 0);
  const ldns_rr* b = ldns_rr_list_rr(echoed, 0);
  if (ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) != 0 ||
      ldns_rr_get_type(a) != ldns_rr_get_type(b) ||
      ldns_rr_get_class(a) != ldns_rr_get_class(b)) {
    return nullptr;
  }
  return reply;
}

int openSocket(const Endpoint& to, int type) {
  return ::socket(to.address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// One exchange over UDP. The socket is connected, so the kernel hands it only
// datagrams from the primary's address and port; the ID and question then
// tell this request's reply from a stray one.
Result<Reply> exchangeUDP(const Endpoint& to, const Request& request,
                          const Bound& bound) {
  const auto end = bound.end;
  Socket socket(openSocket(to, SOCK_DGRAM));
  if (socket.fd() < 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to.address),
                to.length) != 0) {
    return Result<Reply>::failure("cannot reach the primary " + to.text + ": " +
                                  std::strerror(errno));
  }
  auto sendOnce = [&]() {
    return ::send(socket.fd(), request.wire.data(), request.wire.size(), 0) ==
           static_cast<ssize_t>(request.wire.size());
  };
  if (!sendOnce()) {
    return Result<Reply>::failure("cannot send to the primary " + to.text +
                                  ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> buffer(LDNS_MAX_PACKETLEN);
  auto resend = steady_clock::now();
  std::size_t sent = 0;
  for (;;) {
    auto wake = end;
    if (sent < kResendAfter.size()) {
      wake = std::min(end, resend + kResendAfter[sent]);
    }
    if (!waitFor(socket.fd(), POLLIN, wake)) {
      if (steady_clock::now() >= end) break;
      if (sent < kResendAfter.size() && steady_clock::now() >= wake) {
        resend = steady_clock::now();
        ++sent;
        sendOnce();
      }
      continue;
    }
    ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // ECONNREFUSED: the primary's host said nothing listens there.
      return Result<Reply>::failure("cannot reach the primary " + to.text +
                                    ": " + std::strerror(errno));
    }
    auto size = static_cast<std::size_t>(n);
    if (Owned<ldns_pkt> reply = matchReply(request, buffer.data(), size)) {
      Reply got;
      got.truncated = ldns_pkt_tc(reply.get());
      got.packet = std::move(reply);
      got.wire.assign(buffer.begin(), buffer.begin() + n);
      return {std::move(got), std::nullopt};
    }
  }
  return Result<Reply>::failure("no answer from the primary " + to.text + " " +
                                bound.text);
}

enum class Transfer { kDone, kTimedOut, kClosed, kFailed };

// Reads or writes all of `size` bytes before `end`.
Transfer transfer(int fd, std::uint8_t* data, std::size_t size, bool writing,
                  steady_clock::time_point end) {
  std::size_t done = 0;
  while (done < size) {
    if (!waitFor(fd, writing ? POLLOUT : POLLIN, end)) {
      return Transfer::kTimedOut;
    }
    ssize_t n = writing ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                        : ::recv(fd, data + done, size - done, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0) return Transfer::kClosed;
    if (n < 0) return Transfer::kFailed;
    done += static_cast<std::size_t>(n);
  }
  return Transfer::kDone;
}

// One exchange over TCP (RFC 1035 4.2.2: each message after its length in
// two bytes).
Result<Reply> exchangeTCP(const Endpoint& to, const Request& request,
                          const Bound& bound) {
  const std::string primary = "the primary " + to.text;
  auto failure = [](std::string text) {
    return Result<Reply>::failure(std::move(text));
  };
  auto cause = [&](const char* what) {
    return failure(std::string(what) + " " + primary +
                   " over TCP: " + std::strerror(errno));
  };
  Socket socket(openSocket(to, SOCK_STREAM));
  if (socket.fd() < 0) return cause("cannot reach");
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to.address),
                to.length) != 0 &&
      errno != EINPROGRESS) {
    return cause("cannot reach");
  }
  if (!waitFor(socket.fd(), POLLOUT, bound.end)) {
    return failure("no TCP connection to " + primary + " " + bound.text);
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    errno = error;
    return cause("cannot reach");
  }
  std::vector<std::uint8_t> message(request.wire.size() + 2);
  message[0] = static_cast<std::uint8_t>(request.wire.size() >> 8);
  message[1] = static_cast<std::uint8_t>(request.wire.size() & 0xff);
  std::copy(request.wire.begin(), request.wire.end(), message.begin() + 2);
  switch (
      transfer(socket.fd(), message.data(), message.size(), true, bound.end)) {
    case Transfer::kDone:
      break;
    case Transfer::kTimedOut:
      return failure("cannot send to " + primary + " over TCP " + bound.text);
    case Transfer::kClosed:
    case Transfer::kFailed:
      return cause("cannot send to");
  }
  auto receive = [&](std::uint8_t* data,
                     std::size_t size) -> std::optional<Result<Reply>> {
    switch (transfer(socket.fd(), data, size, false, bound.end)) {
      case Transfer::kDone:
        return std::nullopt;
      case Transfer::kTimedOut:
        return failure("no answer from " + primary + " over TCP " + bound.text);
      case Transfer::kClosed:
        return failure(primary +
                       " closed the TCP connection before its answer");
      case Transfer::kFailed:
        return cause("no answer from");
    }
    return std::nullopt;
  };
  std::uint8_t prefix[2];
  if (auto failed = receive(prefix, sizeof prefix)) return std::move(*failed);
  std::vector<std::uint8_t> wire(static_cast<std::size_t>(prefix[0]) << 8 |
                                 prefix[1]);
  if (auto failed = receive(wire.data(), wire.size())) {
    return std::move(*failed);
  }
  Owned<ldns_pkt> reply = matchReply(request, wire.data(), wire.size());
  if (!reply) {
    return failure(primary + " answered another question over TCP");
  }
  Reply got;
  got.packet = std::move(reply);
  got.wire = std::move(wire);
  return {std::move(got), std::nullopt};
}

// UDP first, TCP when the answer did not fit; each exchange bounded on its
// own and both by `deadline`.
Result<Reply> exchange(const ZonePrimary& primary, const Request& request,
                       Deadline deadline) {
  auto to = endpointOf(primary);
  if (to.error) return Result<Reply>::failure(to.error->text);
  auto bound = [&]() {
    auto own = steady_clock::now() + kExchangeBound;
    if (deadline < own) return Bound{deadline, "before the request's deadline"};
    return Bound{own,
                 "within " + std::to_string(kExchangeBound.count()) + " s"};
  };
  if (steady_clock::now() >= deadline) {
    return Result<Reply>::failure("no time left to ask the primary " +
                                  to.value.text);
  }
  auto reply = exchangeUDP(to.value, request, bound());
  if (reply.error || !reply.value.truncated) return reply;
  if (steady_clock::now() >= deadline) {
    return Result<Reply>::failure("no time left to ask the primary " +
                                  to.value.text + " over TCP");
  }
  return exchangeTCP(to.value, request, bound());
}

// RFC 8945 5.3 and 5.4: the reply's TSIG must be ours and its MAC cover the
// request's. An error reply is failure whether or not it is signed (a forged
// one can deny an update but never fake one), so only a reply taken as
// success must pass this check. On failure the text says why.
std::optional<std::string> checkSignature(Reply& reply, const Request& request,
                                          const TsigKey& key) {
  ldns_rr* tsig = ldns_pkt_tsig(reply.packet.get());
  if (tsig == nullptr) return "the reply is not signed";
  if (ldns_rr_rd_count(tsig) < 7) return "the reply's TSIG is malformed";
  Owned<ldns_rdf> name = dname(key.name);
  Owned<ldns_rdf> algorithm = dname(ldnsAlgorithm(key.algorithm));
  if (!name || !algorithm ||
      ldns_dname_compare(ldns_rr_owner(tsig), name.get()) != 0 ||
      ldns_dname_compare(ldns_rr_rdf(tsig, 0), algorithm.get()) != 0) {
    return "the reply is signed with another key";
  }
  bool verified = ldns_pkt_tsig_verify(reply.packet.get(), reply.wire.data(),
                                       reply.wire.size(), key.name.c_str(),
                                       key.secret.c_str(), request.mac.get());
  // When it fails before computing the MAC, ldns leaves the TSIG detached
  // from the packet; put it back so that freeing the packet frees it.
  if (ldns_pkt_tsig(reply.packet.get()) == nullptr) {
    ldns_pkt_set_tsig(reply.packet.get(), tsig);
  }
  if (!verified) return "the reply's TSIG does not verify";
  // ldns checks the MAC only; RFC 8945 5.4.3 wants the time checked too.
  const ldns_rdf* signedAt = ldns_rr_rdf(tsig, 1);
  if (ldns_rdf_size(signedAt) != 6) return "the reply's TSIG is malformed";
  const std::uint8_t* t = ldns_rdf_data(signedAt);
  std::int64_t when = 0;
  for (int i = 0; i < 6; ++i) when = when << 8 | t[i];
  std::int64_t fudge = ldns_rdf2native_int16(ldns_rr_rdf(tsig, 2));
  std::int64_t off = static_cast<std::int64_t>(std::time(nullptr)) - when;
  if (off > fudge || -off > fudge) {
    return "the reply's TSIG time is " + std::to_string(off < 0 ? -off : off) +
           " s off this machine's clock";
  }
  return std::nullopt;
}

// The error a reply names, or nothing when it succeeded: its RCODE is one of
// `fine` and its signature verifies.
std::optional<std::string> replyError(Reply& reply, const Request& request,
                                      const TsigKey& key,
                                      std::initializer_list<int> fine,
                                      const char* what) {
  ldns_pkt* packet = reply.packet.get();
  int rcode = ldns_pkt_get_rcode(packet);
  ldns_rr* tsig = ldns_pkt_tsig(packet);
  int tsigError = tsig != nullptr && ldns_rr_rd_count(tsig) >= 7
                      ? ldns_rdf2native_int16(ldns_rr_rdf(tsig, 5))
                      : 0;
  std::string refused = std::string("the primary refused the ") + what + ": ";
  if (tsigError != 0) {
    return refused + rcodeName(rcode) + " (TSIG error " +
           tsigErrorName(tsigError) + ")";
  }
  if (std::find(fine.begin(), fine.end(), rcode) == fine.end()) {
    return refused + rcodeName(rcode);
  }
  if (auto problem = checkSignature(reply, request, key)) {
    return "the primary's answer to the " + std::string(what) +
           " fails its check: " + *problem;
  }
  return std::nullopt;
}

std::string addressText(const ldns_rdf* rdf) {
  char text[INET6_ADDRSTRLEN] = "";
  int family = ldns_rdf_size(rdf) == 4 ? AF_INET : AF_INET6;
  ::inet_ntop(family, ldns_rdf_data(rdf), text, sizeof text);
  return text;
}

}  // namespace

Result<std::vector<std::string>> currentAddresses(const ZonePrimary& primary,
                                                  std::string_view host,
                                                  RecordType type,
                                                  Deadline deadline) {
  using R = Result<std::vector<std::string>>;
  auto message = newMessage(host, ldnsType(type), LDNS_PACKET_QUERY);
  if (message.error) return R::failure(message.error->text);
  auto request = sign(std::move(message.value), primary.key);
  if (request.error) return R::failure(request.error->text);
  auto reply = exchange(primary, request.value, deadline);
  if (reply.error) return R::failure(reply.error->text);
  if (auto problem =
          replyError(reply.value, request.value, primary.key,
                     {LDNS_RCODE_NOERROR, LDNS_RCODE_NXDOMAIN}, "query")) {
    return R::failure(*problem);
  }
  ldns_pkt* answer = reply.value.packet.get();
  if (!ldns_pkt_aa(answer)) {
    return R::failure("the primary does not answer for " + absolute(host) +
                      " with authority: is the zone loaded there?");
  }
  std::vector<std::string> addresses;
  Owned<ldns_rdf> owner = dname(host);
  const ldns_rr_list* records = ldns_pkt_answer(answer);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(records, i);
    if (ldns_rr_get_type(rr) != ldnsType(type) ||
        ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN ||
        ldns_dname_compare(ldns_rr_owner(rr), owner.get()) != 0 ||
        ldns_rr_rd_count(rr) != 1) {
      continue;
    }
    addresses.push_back(addressText(ldns_rr_rdf(rr, 0)));
  }
  std::sort(addresses.begin(), addresses.end());
  return {std::move(addresses), std::nullopt};
}

Result<bool> replaceRecord(const ZonePrimary& primary, std::string_view host,
                           RecordType type, std::string_view address,
                           std::uint32_t ttl, Deadline deadline) {
  using R = Result<bool>;
  const ldns_rr_type rrType = ldnsType(type);
  Owned<ldns_rdf> data(ldns_rdf_new_frm_str(
      type == RecordType::kA ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA,
      std::string(address).c_str()));
  if (!data) {
    return R::failure("\"" + std::string(address) + "\" is not an " +
                      (type == RecordType::kA ? "IPv4" : "IPv6") + " address");
  }
  Owned<ldns_rdf> owner = dname(host);
  if (!owner)
    return R::failure("\"" + std::string(host) + "\" is not a DNS name");
  auto message = newMessage(primary.zone, LDNS_RR_TYPE_SOA, LDNS_PACKET_UPDATE);
  if (message.error) return R::failure(message.error->text);
  ldns_pkt* packet = message.value.get();
  // RFC 2136 2.5.2: class ANY, TTL 0 and no data delete the whole RRset.
  Owned<ldns_rr> remove(ldns_rr_new());
  Owned<ldns_rr> add(ldns_rr_new());
  if (!remove || !add) return R::failure("out of memory");
  ldns_rr_set_owner(remove.get(), ldns_rdf_clone(owner.get()));
  ldns_rr_set_type(remove.get(), rrType);
  ldns_rr_set_class(remove.get(), LDNS_RR_CLASS_ANY);
  ldns_rr_set_ttl(remove.get(), 0);
  // RFC 2136 2.5.1: then the one record the RRset holds from now on.
  ldns_rr_set_owner(add.get(), owner.release());
  ldns_rr_set_type(add.get(), rrType);
  ldns_rr_set_class(add.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(add.get(), ttl);
  ldns_rr_push_rdf(add.get(), data.release());
  // The packet takes each record it is given.
  ldns_pkt_push_rr(packet, LDNS_SECTION_AUTHORITY, remove.release());
  ldns_pkt_push_rr(packet, LDNS_SECTION_AUTHORITY, add.release());
  auto request = sign(std::move(message.value), primary.key);
  if (request.error) return R::failure(request.error->text);
  auto reply = exchange(primary, request.value, deadline);
  if (reply.error) return R::failure(reply.error->text);
  if (auto problem = replyError(reply.value, request.value, primary.key,
                                {LDNS_RCODE_NOERROR}, "update")) {
    return R::failure(*problem);
  }
  return {true, std::nullopt};
}

}  // namespace ddns::server
