#include "platform/linux/netlink_addresses.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace ddns::platform {
namespace {

constexpr std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// The message's own state flags, as the kernel keeps them: the 32-bit
// IFA_FLAGS attribute when present, else the 8 bits of ifa_flags.
void setState(std::uint32_t flags, InterfaceAddress& address) {
  // The kernel sets "tentative" on optimistic and on DAD-failed addresses
  // too, so the combination decides.
  const bool dadFailed = (flags & IFA_F_DADFAILED) != 0;
  const bool optimistic = (flags & IFA_F_OPTIMISTIC) != 0;
  const bool tentative = (flags & IFA_F_TENTATIVE) != 0;
  address.usable = !dadFailed && (!tentative || optimistic);
  address.temporary = (flags & IFA_F_TEMPORARY) != 0;
  address.deprecated = (flags & IFA_F_DEPRECATED) != 0;
}

// One RTM_NEWADDR message's body (after its nlmsghdr). Returns false when
// it does not fit its own lengths.
bool parseNewAddress(std::span<const std::uint8_t> body,
                     std::vector<InterfaceAddress>& out) {
  ifaddrmsg header;
  if (body.size() < sizeof header) return false;
  std::memcpy(&header, body.data(), sizeof header);
  std::size_t addressSize = 0;
  if (header.ifa_family == AF_INET) {
    addressSize = 4;
  } else if (header.ifa_family == AF_INET6) {
    addressSize = 16;
  }

  std::span<const std::uint8_t> local;
  std::span<const std::uint8_t> address;
  std::uint32_t flags = header.ifa_flags;
  std::size_t offset = align4(sizeof header);
  while (offset + sizeof(rtattr) <= body.size()) {
    rtattr attribute;
    std::memcpy(&attribute, body.data() + offset, sizeof attribute);
    const std::size_t length = attribute.rta_len;
    if (length < sizeof attribute || length > body.size() - offset) {
      return false;
    }
    auto payload =
        body.subspan(offset + sizeof attribute, length - sizeof attribute);
    switch (attribute.rta_type) {
      case IFA_LOCAL:
        local = payload;
        break;
      case IFA_ADDRESS:
        address = payload;
        break;
      case IFA_FLAGS:
        if (payload.size() >= sizeof flags) {
          std::memcpy(&flags, payload.data(), sizeof flags);
        }
        break;
      default:
        break;
    }
    offset += std::min(align4(length), body.size() - offset);
  }
  if (addressSize == 0) return true;

  // On a point-to-point link IFA_ADDRESS is the peer's and IFA_LOCAL ours;
  // elsewhere IFA_ADDRESS alone is ours.
  auto own = local.empty() ? address : local;
  if (own.size() < addressSize) return true;
  InterfaceAddress entry;
  std::memcpy(entry.bytes.data(), own.data(), addressSize);
  if (addressSize == 16) {
    entry.isIPv6 = true;
    // IPv4 reuses the temporary bit for "secondary".
    setState(flags, entry);
  }
  out.push_back(entry);
  return true;
}

}  // namespace

DumpChunk parseAddressDump(std::span<const std::uint8_t> datagram,
                           std::vector<InterfaceAddress>& out) {
  DumpChunk chunk;
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    const std::size_t length = header.nlmsg_len;
    if (length < sizeof header || length > datagram.size() - offset) {
      chunk.status = DumpStatus::kFailed;
      return chunk;
    }
    if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) chunk.interrupted = true;
    auto body =
        datagram.subspan(offset + sizeof header, length - sizeof header);
    switch (header.nlmsg_type) {
      case NLMSG_DONE: {
        // The dump's own outcome follows the header (netlink(7)): an error
        // there (the kernel ran out of memory mid-dump, say) means what came
        // before is not the whole list.
        int error = 0;
        if (body.size() >= sizeof error) {
          std::memcpy(&error, body.data(), sizeof error);
        }
        chunk.status = error == 0 ? DumpStatus::kDone : DumpStatus::kFailed;
        return chunk;
      }
      case NLMSG_ERROR:
        chunk.status = DumpStatus::kFailed;
        return chunk;
      case RTM_NEWADDR:
        if (!parseNewAddress(body, out)) {
          chunk.status = DumpStatus::kFailed;
          return chunk;
        }
        break;
      default:
        break;
    }
    offset += std::min(align4(length), datagram.size() - offset);
  }
  if (offset != datagram.size()) chunk.status = DumpStatus::kFailed;
  return chunk;
}

}  // namespace ddns::platform
