#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/interfaces.h"
#include "platform/linux/netlink_addresses.h"

namespace ddns::platform {
namespace {

// getifaddrs carries no address states: the fallback where netlink cannot be
// used, every address then taken as usable, stable and preferred.
std::optional<std::vector<InterfaceAddress>> listWithGetifaddrs() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(first, freeifaddrs);

  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr;
       entry = entry->ifa_next) {
    // Entries without a netmask are not an interface's own address.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    InterfaceAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      address.isIPv6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Dump { kDone, kInterrupted, kFailed };

// One RTM_GETADDR dump of every family over `fd`.
Dump dumpAddresses(int fd, std::uint32_t sequence,
                   std::vector<InterfaceAddress>& out) {
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0,
               reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return Dump::kFailed;
  }

  // The kernel fills a datagram up to about a page; this is room to spare.
  alignas(nlmsghdr) std::uint8_t buffer[32 * 1024];
  bool interrupted = false;
  for (;;) {
    sockaddr_nl from{};
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0) return Dump::kFailed;
    // Only the kernel speaks for the interfaces.
    if (message.msg_namelen != sizeof from || from.nl_pid != 0) continue;
    DumpChunk chunk = parseAddressDump(
        std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
        out);
    interrupted = interrupted || chunk.interrupted;
    switch (chunk.status) {
      case DumpStatus::kMore:
        break;
      case DumpStatus::kDone:
        return interrupted ? Dump::kInterrupted : Dump::kDone;
      case DumpStatus::kFailed:
        return Dump::kFailed;
    }
  }
}

std::optional<std::vector<InterfaceAddress>> listWithNetlink() {
  FileDescriptor socket{
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (socket.fd < 0) return std::nullopt;
  // The kernel answers a dump at once; this only bounds a wait that should
  // never happen.
  timeval bound{1, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  std::vector<InterfaceAddress> addresses;
  // A dump that raced with a change of addresses may have skipped or repeated
  // some: ask again a few times, then take the last one.
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    addresses.clear();
    switch (dumpAddresses(socket.fd, attempt, addresses)) {
      case Dump::kDone:
        return addresses;
      case Dump::kInterrupted:
        break;
      case Dump::kFailed:
        return std::nullopt;
    }
  }
  return addresses;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  if (auto addresses = listWithNetlink()) return addresses;
  return listWithGetifaddrs();
}

}  // namespace ddns::platform
