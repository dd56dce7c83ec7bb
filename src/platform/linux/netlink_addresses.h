// Reads the kernel's answer to a netlink RTM_GETADDR dump (rtnetlink(7)):
// the interface addresses in the kernel's order, with each IPv6 address's
// state. Linux only; kept apart from the socket so that it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/interfaces.h"

namespace ddns::platform {

enum class DumpStatus {
  kMore,    // the dump goes on in a later datagram
  kDone,    // NLMSG_DONE arrived, with no error
  kFailed,  // an error message, NLMSG_DONE with an error, or a message that
            // does not fit its lengths
};

struct DumpChunk {
  DumpStatus status = DumpStatus::kMore;
  // The kernel marked the dump as changed while it ran (NLM_F_DUMP_INTR).
  bool interrupted = false;
};

// Appends to `out` the IPv4 and IPv6 addresses of the RTM_NEWADDR messages
// in `datagram`, one datagram of the dump, in the order they come. Every
// length is checked against the bytes given before it is used; on kFailed
// `out` may hold the addresses read before the fault.
DumpChunk parseAddressDump(std::span<const std::uint8_t> datagram,
                           std::vector<InterfaceAddress>& out);

}  // namespace ddns::platform
