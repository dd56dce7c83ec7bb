// The connections libcurl keeps for the client, seen through their sockets,
// and what happens to a kept connection: the kernel watches it while it
// idles, it is dropped before a request once its local address has left the
// machine, and a request it lost before any reply byte goes out once more.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace ddns::platform {

class KeptConnections {
 public:
  struct Socket {
    std::uint64_t received = 0;  // bytes received when the hop began
    std::uint64_t sent = 0;      // bytes sent when the hop began
    bool userTimeoutSet = false;
    // Set by noteRequest: the socket was there when the request went out,
    // with these counts of segments with data received and bytes sent.
    bool atRequest = false;
    std::uint32_t dataSegmentsAtRequest = 0;
    std::uint64_t sentAtRequest = 0;
    bool http2 = false;      // a reply came on it over HTTP/2
    bool newThisHop = true;  // opened in the hop under way
  };

  // What the connection a request went out on showed since: whether it
  // wrote the request (or any of it), whether any byte came back, whether it
  // spoke HTTP/2, where what comes back is framed, and whether it was opened
  // for this hop rather than kept.
  struct RequestFate {
    bool written = false;
    bool replyByte = false;
    bool http2 = false;
    bool newConnection = false;
  };

  KeptConnections() = default;
  ~KeptConnections();

  // Opens a socket for libcurl and records it; returns -1 on failure.
  int openSocket(int family, int type, int protocol);
  // Closes `fd` and forgets it; returns close()'s result. When `fd` was kept
  // and lost this hop's request to a silent path (the kernel ended it after
  // the whole user timeout without a word from the peer), shuts down every
  // other kept socket as well.
  int closeSocket(int fd);
  // Starts a hop: shuts down each kept socket whose local address is no
  // longer the machine's, so that libcurl does not reuse it; no socket is the
  // hop's own yet; each socket's byte counts are the hop's baseline.
  void beginHop();
  // Ends a hop: every connection that is up from now on gives up on data
  // that goes unacknowledged, or probes that go unanswered, for 15 seconds.
  void endHop();
  // A request is about to be written: each socket's byte counts from now
  // on tell whether a reply to it began.
  void noteRequest();
  // What the sockets there at the last noteRequest of this hop showed since,
  // those closed meanwhile included.
  RequestFate requestFate();
  // The sockets a reply came in on this hop spoke HTTP/2.
  void noteHttp2Reply();
  // Whether a socket this hop opened ever heard from its peer (a SYN-ACK, a
  // reset): false when every connect it tried went unanswered or could not
  // start.
  bool openedHeardFromPeer();

  // Shuts down the kept sockets the hop wrote to, so that a connection that
  // lost a request is closed rather than kept.
  void dropThoseUsedThisHop();
  // Shuts down the sockets a reply came in on this hop, so that libcurl
  // closes their connections rather than reusing them.
  void dropThoseThatAnsweredThisHop();

  // Guards the members below. A socket is closed under it, so that a thread
  // holding it never acts on a number that has been reused.
  std::mutex mutex;
  // Every socket libcurl holds open.
  std::map<int, Socket> open;
  // The sockets this hop opened, while they are open.
  std::vector<int> opened;

 private:
  // True when `fd` is bound to an address the machine no longer has.
  bool localAddressGone(int fd);

  // One socket per family (IPv4, IPv6), bound in turn to each address
  // looked at.
  int probes_[2] = {-1, -1};
  std::chrono::steady_clock::time_point hopBegan_;
  // What the sockets closed since the last noteRequest showed.
  RequestFate closedFate_;
  bool openedHeard_ = false;  // by a socket of this hop's, since closed

  // Adds what `socket`, open as `fd`, showed since the request to `fate`.
  static void addFate(int fd, const Socket& socket, RequestFate& fate);
};

// Sets TCP keepalive on `handle`, libcurl's easy handle, for every
// connection it opens from then on.
void keepConnectionsAlive(void* handle);

// True when a request that ended with libcurl's `code` is sent once more on
// a new connection: it went out on a `reused` connection and failed, as a
// connection that died while kept fails, and the server cannot have acted on
// it (`serverCannotHaveActed`).
bool diedWhileKept(int code, bool reused, bool serverCannotHaveActed);

// True when the server cannot have acted on a request whose connection
// showed `fate` and that failed with `failure`, the first error libcurl
// reported for it ("" when none): no byte came back since it was written;
// or, over HTTP/2, where frames are bytes, the stream was refused (a
// REFUSED_STREAM reset, or a GOAWAY whose last stream is below it), which
// libcurl reports with no error of its own.
bool serverCannotHaveActed(const KeptConnections::RequestFate& fate,
                           const char* failure);

// The bytes `fd` has received over its life; 0 when unknown.
std::uint64_t bytesReceived(int fd);

}  // namespace ddns::platform
