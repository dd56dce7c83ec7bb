/*
 * Sends one DNS request to a zone's primary and returns the reply that matches it, or an error
 * naming the step that failed. It asks over UDP first, sending again when nothing comes, and turns
 * to TCP only when the UDP reply is marked truncated. Both ways put their replies through
 * matchReply. The sockets are non-blocking and waiting is done in waitFor, which is what holds an
 * exchange to its bound: 5 s or the caller's deadline, whichever comes first.
 */
#include "dns/exchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace ddns::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kExchangeBound = std::chrono::seconds(5);
// A lost datagram is sent again after 1 s, then after 2 s more; the same
// message each time, so whichever copy is answered matches.
constexpr std::array<milliseconds, 2> kResendAfter = {milliseconds(1000),
                                                      milliseconds(2000)};

// Owns the descriptor, so that each early return below closes it. It may hold the -1 of a failed
// open, which is not closed; it cannot be copied, as two owners would close the same number twice.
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

// When an exchange gives up, and how its error says so.
struct Bound {
  steady_clock::time_point end;
  std::string text;  // "within 5 s"
};

Result<Endpoint> endpointOf(const ZonePrimary& primary) {
  Endpoint end;
  end.text = primary.address + " port " + std::to_string(primary.port);
  // Both pointers look at the same storage; the family set below says which layout holds.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&end.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&end.address);
  // Accepts numeric addresses only, so no name lookup can block outside the time bound.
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

int millisecondsUntil(steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
  // A time already past becomes 0, since a negative timeout would make poll wait without end.
  // Fractions are cut off: with 0.4 ms left this gives 0, so a wait may end just before its time.
  return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
}

// Waits for `events` on `fd` until `end`; false when the time ran out.
bool waitFor(int fd, short events, steady_clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so that signals interrupting poll do not
    // lengthen the wait.
    int ready = ::poll(&p, 1, millisecondsUntil(end));
    // Errors and hang-ups on the socket make poll return too, whatever was asked for; the caller's
    // next call on the socket then finds out.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The reply to `request` when `wire` is one: its ID, QR, opcode and question
// (zone) section match. Anything else arriving is not ours.
Owned<ldns_pkt> matchReply(const DnsRequest& request, const std::uint8_t* wire,
                           std::size_t size) {
  // The size comes first: the two macros read header bytes that a shorter message does not have.
  if (size < LDNS_HEADER_SIZE || LDNS_ID_WIRE(wire) != request.id ||
      !LDNS_QR_WIRE(wire)) {
    return nullptr;
  }
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, wire, size) != LDNS_STATUS_OK) {
    ldns_pkt_free(parsed);
    return nullptr;
  }
  // From here the packet is freed on every return that does not hand it on.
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
  // Reads the request's first question entry, so the request must have been built with one.
  const ldns_rr* a = ldns_rr_list_rr(asked, 0);
  const ldns_rr* b = ldns_rr_list_rr(echoed, 0);
  // ldns compares names without regard to case, so a reply that changes the case of the zone's
  // name still matches.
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
Result<DnsReply> exchangeUDP(const Endpoint& to, const DnsRequest& request,
                             const Bound& bound) {
  const auto end = bound.end;
  Socket socket(openSocket(to, SOCK_DGRAM));
  if (socket.fd() < 0 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to.address),
                to.length) != 0) {
    return Result<DnsReply>::failure("cannot reach the primary " + to.text +
                                     ": " + std::strerror(errno));
  }
  auto sendOnce = [&]() {
    return ::send(socket.fd(), request.wire.data(), request.wire.size(), 0) ==
           static_cast<ssize_t>(request.wire.size());
  };
  if (!sendOnce()) {
    return Result<DnsReply>::failure("cannot send to the primary " + to.text +
                                     ": " + std::strerror(errno));
  }
  // Room for the largest DNS message, so that recv does not cut a datagram short.
  std::vector<std::uint8_t> buffer(LDNS_MAX_PACKETLEN);
  // The time of the latest send. `sent` counts the repeats, not the first send, and so is the
  // index of the next pause: the message goes out at 0, 1 and 3 s, and the rest of a 5 s bound is
  // spent waiting.
  auto resend = steady_clock::now();
  std::size_t sent = 0;
  for (;;) {
    auto wake = end;
    if (sent < kResendAfter.size()) {
      wake = std::min(end, resend + kResendAfter[sent]);
    }
    if (!waitFor(socket.fd(), POLLIN, wake)) {
      // The clock is asked again because waitFor can return up to a millisecond early; then
      // neither test holds and the loop waits once more.
      if (steady_clock::now() >= end) break;
      if (sent < kResendAfter.size() && steady_clock::now() >= wake) {
        resend = steady_clock::now();
        ++sent;
        // The result is left aside: a repeat that fails to go out is like a lost datagram, and an
        // earlier copy may still be answered.
        sendOnce();
      }
      continue;
    }
    ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // A datagram that poll announced can be gone by the time it is read, for example when its
      // checksum is wrong.
      if (errno == EAGAIN || errno == EINTR) continue;
      // ECONNREFUSED: the primary's host said nothing listens there.
      return Result<DnsReply>::failure("cannot reach the primary " + to.text +
                                       ": " + std::strerror(errno));
    }
    auto size = static_cast<std::size_t>(n);
    // A datagram that does not match is dropped and the wait goes on with its times unchanged, so
    // stray ones neither end nor prolong the exchange.
    if (Owned<ldns_pkt> reply = matchReply(request, buffer.data(), size)) {
      DnsReply got;
      got.truncated = ldns_pkt_tc(reply.get());
      got.packet = std::move(reply);
      // Keeps the bytes as they arrived beside the parsed packet; only the n received, not the
      // whole buffer.
      got.wire.assign(buffer.begin(), buffer.begin() + n);
      return {std::move(got), std::nullopt};
    }
  }
  return Result<DnsReply>::failure("no answer from the primary " + to.text +
                                   " " + bound.text);
}

enum class Transfer { kDone, kTimedOut, kClosed, kFailed };

// Reads or writes all of `size` bytes before `end`.
Transfer transfer(int fd, std::uint8_t* data, std::size_t size, bool writing,
                  steady_clock::time_point end) {
  // A stream may take or give fewer bytes than asked, so the count moves on until all are through.
  // A size of 0 is done at once, without touching the socket.
  std::size_t done = 0;
  while (done < size) {
    if (!waitFor(fd, writing ? POLLOUT : POLLIN, end)) {
      return Transfer::kTimedOut;
    }
    // MSG_NOSIGNAL turns writing to a connection the peer has closed into an error; otherwise
    // SIGPIPE could end the process.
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
Result<DnsReply> exchangeTCP(const Endpoint& to, const DnsRequest& request,
                             const Bound& bound) {
  const std::string primary = "the primary " + to.text;
  auto failure = [](std::string text) {
    return Result<DnsReply>::failure(std::move(text));
  };
  // Reads errno, so it must be called before another call can change it.
  auto cause = [&](const char* what) {
    return failure(std::string(what) + " " + primary +
                   " over TCP: " + std::strerror(errno));
  };
  Socket socket(openSocket(to, SOCK_STREAM));
  if (socket.fd() < 0) return cause("cannot reach");
  // On a non-blocking socket connect usually returns at once with EINPROGRESS; the wait for
  // POLLOUT below sees the connection finished.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to.address),
                to.length) != 0 &&
      errno != EINPROGRESS) {
    return cause("cannot reach");
  }
  if (!waitFor(socket.fd(), POLLOUT, bound.end)) {
    return failure("no TCP connection to " + primary + " " + bound.text);
  }
  // The socket becomes writable when connecting failed as well; SO_ERROR tells which it was. The
  // error goes into errno because that is where `cause` looks.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    errno = error;
    return cause("cannot reach");
  }
  // Length and message go out from one buffer. The length has its high byte first: 300 bytes are
  // announced as 1 and 44.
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
  // An empty optional means that all bytes came; otherwise it holds the error the exchange
  // returns.
  auto receive = [&](std::uint8_t* data,
                     std::size_t size) -> std::optional<Result<DnsReply>> {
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
  // The reverse of the length sent: 1 and 44 give 256 + 44 = 300 bytes, and two bytes can ask for
  // at most 65,535. A length of 0 reads nothing, and matchReply then refuses the empty message.
  std::vector<std::uint8_t> wire(static_cast<std::size_t>(prefix[0]) << 8 |
                                 prefix[1]);
  if (auto failed = receive(wire.data(), wire.size())) {
    return std::move(*failed);
  }
  Owned<ldns_pkt> reply = matchReply(request, wire.data(), wire.size());
  // Unlike over UDP, a reply that does not match ends the exchange: this connection carried just
  // the one request.
  if (!reply) {
    return failure(primary + " answered another question over TCP");
  }
  DnsReply got;
  got.packet = std::move(reply);
  got.wire = std::move(wire);
  return {std::move(got), std::nullopt};
}

}  // namespace

Result<DnsReply> exchange(const ZonePrimary& primary, const DnsRequest& request,
                          Deadline deadline) {
  auto to = endpointOf(primary);
  if (to.error) return Result<DnsReply>::failure(to.error->text);
  // Worked out at each call, so TCP gets 5 s of its own after UDP. With a deadline 8 s away and 4
  // s spent on UDP, 4 s are left, and the deadline becomes the bound.
  auto bound = [&]() {
    auto own = steady_clock::now() + kExchangeBound;
    if (deadline < own) return Bound{deadline, "before the request's deadline"};
    return Bound{own,
                 "within " + std::to_string(kExchangeBound.count()) + " s"};
  };
  // Checked before a socket is opened, so that with no time left nothing is sent.
  if (steady_clock::now() >= deadline) {
    return Result<DnsReply>::failure("no time left to ask the primary " +
                                     to.value.text);
  }
  auto reply = exchangeUDP(to.value, request, bound());
  // A failed UDP exchange is returned as it is; only a truncated reply leads on to TCP.
  if (reply.error || !reply.value.truncated) return reply;
  if (steady_clock::now() >= deadline) {
    return Result<DnsReply>::failure("no time left to ask the primary " +
                                     to.value.text + " over TCP");
  }
  return exchangeTCP(to.value, request, bound());
}

}  // namespace ddns::server
