/*
 * Builds netlink datagrams byte by byte, as a kernel's address dump would send them, and checks
 * what parseAddressDump makes of them. newAddress and done produce single messages, which the
 * tests join, damage or pass on as they are; parse hands them over in a buffer of exactly their
 * size. The addresses found are turned into short texts by describe, so that a case can state
 * address and flags in one string. The returned chunk tells whether more is to come, the dump is
 * done or it failed, and whether it was interrupted.
 */
#include "platform/linux/netlink_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address_discovery.h"

namespace ddns::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pads the whole buffer with zeros to a multiple of 4, the alignment of netlink messages and
// attributes: 5 bytes become (5 + 3) & ~3 = 8. This works because each buffer starts where a
// message or its body starts.
void append(Bytes& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
  out.resize((out.size() + 3) & ~std::size_t{3});
}

void appendAttribute(Bytes& out, unsigned short type, const void* data,
                     std::size_t size) {
  // The length covers header and data but not the padding: 4 + 16 = 20 for an IPv6 address, 4 + 4
  // = 8 for an IPv4 one.
  rtattr header{static_cast<unsigned short>(sizeof(rtattr) + size), type};
  append(out, &header, sizeof header);
  append(out, data, size);
}

struct Message {
  Message(const char* a, unsigned header = 0,
          std::optional<std::uint32_t> attribute = std::nullopt,
          const char* l = nullptr)
      : address(a),
        ifaFlags(static_cast<std::uint8_t>(header)),
        flags(attribute),
        local(l) {}
  const char* address;                 // IPv4 or IPv6 text
  std::uint8_t ifaFlags;               // the 8 bits of the header
  std::optional<std::uint32_t> flags;  // the IFA_FLAGS attribute
  const char* local;                   // IFA_LOCAL, if any
};

// One RTM_NEWADDR message as the kernel writes it.
Bytes newAddress(const Message& m) {
  Bytes body;
  ifaddrmsg header{};
  std::uint8_t address[16] = {};
  std::size_t size = 16;
  header.ifa_family = AF_INET6;
  // IPv4 text is not valid IPv6 text, so a failed first try means IPv4, with 4 bytes of address in
  // place of 16.
  if (inet_pton(AF_INET6, m.address, address) != 1) {
    inet_pton(AF_INET, m.address, address);
    header.ifa_family = AF_INET;
    size = 4;
  }
  header.ifa_flags = m.ifaFlags;
  header.ifa_prefixlen = size == 4 ? 24 : 64;
  append(body, &header, sizeof header);
  std::uint8_t local[16] = {};
  // IFA_LOCAL goes in ahead of IFA_ADDRESS, so a parser that simply kept the last address it saw
  // would report the peer, 2001:db8::99, and fail the point-to-point cases.
  if (m.local != nullptr) {
    inet_pton(size == 4 ? AF_INET : AF_INET6, m.local, local);
    appendAttribute(body, IFA_LOCAL, local, size);
  }
  appendAttribute(body, IFA_ADDRESS, address, size);
  if (m.flags) appendAttribute(body, IFA_FLAGS, &*m.flags, sizeof *m.flags);

  nlmsghdr nl{};
  // The body is padded already, so the length is a multiple of 4 and messages can be joined end to
  // end. An IPv6 address with IFA_FLAGS gives 16 + 8 + 20 + 8 = 52.
  nl.nlmsg_len = static_cast<std::uint32_t>(sizeof nl + body.size());
  nl.nlmsg_type = RTM_NEWADDR;
  nl.nlmsg_flags = NLM_F_MULTI;
  Bytes out;
  append(out, &nl, sizeof nl);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The end of a dump carries an int after its header, 0 for success; a test below overwrites it
// with an error.
Bytes done() {
  nlmsghdr nl{};
  int error = 0;
  nl.nlmsg_len = sizeof nl + sizeof error;
  nl.nlmsg_type = NLMSG_DONE;
  Bytes out;
  append(out, &nl, sizeof nl);
  append(out, &error, sizeof error);
  return out;
}

// Parses an exact-size heap copy, so that AddressSanitizer sees any read past
// its end.
DumpChunk parse(const Bytes& datagram, std::vector<InterfaceAddress>& out) {
  auto copy = std::make_unique<std::uint8_t[]>(datagram.size());
  // The data pointer of an empty vector may be null, which memcpy must not be given even for zero
  // bytes.
  if (!datagram.empty()) {
    std::memcpy(copy.get(), datagram.data(), datagram.size());
  }
  return parseAddressDump({copy.get(), datagram.size()}, out);
}

// Only an unusable address is marked as to use, so a bare address in a table means usable, not
// temporary and not deprecated.
std::string describe(const InterfaceAddress& a) {
  std::string text = a.isIPv6 ? formatIPv6(a.bytes)
                              : std::to_string(a.bytes[0]) + "." +
                                    std::to_string(a.bytes[1]) + "." +
                                    std::to_string(a.bytes[2]) + "." +
                                    std::to_string(a.bytes[3]);
  if (!a.usable) text += " unusable";
  if (a.temporary) text += " temporary";
  if (a.deprecated) text += " deprecated";
  return text;
}

TEST(ParseAddressDump, StatesFromTheKernelsFlags) {
  struct Case {
    const char* name;
    Message message;
    const char* want;
  };
  // IFA_F_SECONDARY and IFA_F_TEMPORARY are the same bit, so only the family tells them apart. The
  // attribute replaces the header's flags and is not merged with them: a deprecated header with an
  // attribute lacking that bit gives an address that is not deprecated.
  const Case cases[] = {
      {"permanent", {"2001:db8::5", IFA_F_PERMANENT}, "2001:db8::5"},
      {"tentative", {"2001:db8::5", IFA_F_TENTATIVE}, "2001:db8::5 unusable"},
      {"optimistic (also tentative) is usable",
       {"2001:db8::5", IFA_F_TENTATIVE | IFA_F_OPTIMISTIC},
       "2001:db8::5"},
      {"DAD failed (also tentative)",
       {"2001:db8::5", IFA_F_TENTATIVE | IFA_F_DADFAILED},
       "2001:db8::5 unusable"},
      {"DAD failed on an optimistic address",
       {"2001:db8::5", IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED},
       "2001:db8::5 unusable"},
      {"deprecated",
       {"2001:db8::5", IFA_F_DEPRECATED},
       "2001:db8::5 deprecated"},
      {"temporary", {"2001:db8::5", IFA_F_TEMPORARY}, "2001:db8::5 temporary"},
      {"temporary and deprecated",
       {"2001:db8::5", IFA_F_TEMPORARY | IFA_F_DEPRECATED},
       "2001:db8::5 temporary deprecated"},
      {"IFA_FLAGS holds the whole set",
       {"2001:db8::5", 0, IFA_F_TENTATIVE | IFA_F_DADFAILED},
       "2001:db8::5 unusable"},
      {"IFA_FLAGS wins over the header",
       {"2001:db8::5", IFA_F_DEPRECATED,
        IFA_F_PERMANENT | IFA_F_STABLE_PRIVACY},
       "2001:db8::5"},
      {"IPv4 secondary is not temporary",
       {"192.0.2.2", IFA_F_SECONDARY},
       "192.0.2.2"},
      {"IFA_LOCAL is the address on a point-to-point link",
       {"2001:db8::99", 0, std::nullopt, "2001:db8::5"},
       "2001:db8::5"},
      {"IPv4 point-to-point",
       {"192.0.2.99", 0, std::nullopt, "192.0.2.1"},
       "192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InterfaceAddress> out;
    DumpChunk chunk = parse(newAddress(c.message), out);
    // No NLMSG_DONE is in the datagram, so the reader has to go on receiving.
    EXPECT_EQ(chunk.status, DumpStatus::kMore);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(describe(out[0]), c.want);
  }
}

TEST(ParseAddressDump, MessagesInOrderThenDone) {
  Bytes datagram;
  for (const char* address : {"2001:db8::aaaa", "127.0.0.1", "2001:db8::5"}) {
    Bytes m = newAddress({address});
    datagram.insert(datagram.end(), m.begin(), m.end());
  }
  std::vector<InterfaceAddress> out;
  EXPECT_EQ(parse(datagram, out).status, DumpStatus::kMore);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(describe(out[0]), "2001:db8::aaaa");
  EXPECT_EQ(describe(out[1]), "127.0.0.1");
  EXPECT_EQ(describe(out[2]), "2001:db8::5");

  // The same vector is passed again: results add up over the datagrams of one dump, and the
  // closing message neither adds to them nor clears them.
  EXPECT_EQ(parse(done(), out).status, DumpStatus::kDone);
  EXPECT_EQ(out.size(), 3u);
}

TEST(ParseAddressDump, FaultsAreReportedNotRead) {
  const Bytes whole = newAddress({"2001:db8::5", 0, IFA_F_TEMPORARY});
  struct Case {
    const char* name;
    Bytes datagram;
    DumpStatus want;
  };
  // nlmsg_len is the first field of the message. The true value is 52, so 4096 runs past the
  // datagram, and 8 is less than the 16 bytes of the header itself.
  auto withLength = [&](std::uint32_t length) {
    Bytes b = whole;
    std::memcpy(b.data(), &length, sizeof length);
    return b;
  };
  auto withAttributeLength = [&](std::uint16_t length) {
    Bytes b = whole;
    // The first attribute starts at 16 + 8 = 24 with its length field. 28 bytes are left from
    // there, so 200 overruns the message, while 2 is below the 4 bytes of an attribute's header.
    std::memcpy(b.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)),
                &length, sizeof length);
    return b;
  };
  Bytes error = done();
  // Byte 4 is the low byte of nlmsg_type on a little-endian machine. The error code stays 0, so it
  // is the type alone that must make the parse fail.
  error[4] = NLMSG_ERROR;
  Bytes doneWithError = done();
  const int noMemory = -ENOMEM;
  // The int after the header is where a dump's final status stands; a negative errno there means
  // the dump failed although its type says done.
  std::memcpy(doneWithError.data() + NLMSG_HDRLEN, &noMemory, sizeof noMemory);
  const Case cases[] = {
      {"cut inside the message", Bytes(whole.begin(), whole.end() - 4),
       DumpStatus::kFailed},
      {"length past the datagram", withLength(4096), DumpStatus::kFailed},
      {"length shorter than a header", withLength(8), DumpStatus::kFailed},
      {"attribute past its message", withAttributeLength(200),
       DumpStatus::kFailed},
      {"attribute shorter than its header", withAttributeLength(2),
       DumpStatus::kFailed},
      {"trailing bytes",
       [&] {
         // The message itself is whole; the single byte after it is too short to be another header
         // and must not be ignored.
         Bytes b = whole;
         b.push_back(0);
         return b;
       }(),
       DumpStatus::kFailed},
      {"an error message", error, DumpStatus::kFailed},
      {"done with an error", doneWithError, DumpStatus::kFailed},
      {"done", done(), DumpStatus::kDone},
      {"empty", {}, DumpStatus::kMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InterfaceAddress> out;
    EXPECT_EQ(parse(c.datagram, out).status, c.want);
  }
}

TEST(ParseAddressDump, InterruptedDumpIsFlagged) {
  Bytes m = newAddress({"2001:db8::5"});
  std::uint16_t flags = NLM_F_MULTI | NLM_F_DUMP_INTR;
  // nlmsg_flags lies at offset 6, after the 4-byte length and the 2-byte type. The kernel sets
  // NLM_F_DUMP_INTR when the addresses changed during the dump, so that the list may be
  // inconsistent.
  std::memcpy(m.data() + 6, &flags, sizeof flags);
  std::vector<InterfaceAddress> out;
  EXPECT_TRUE(parse(m, out).interrupted);
  // The flag belongs to the chunk just parsed: a clean message after an interrupted one does not
  // carry it over, though both fill the same vector.
  EXPECT_FALSE(parse(newAddress({"2001:db8::5"}), out).interrupted);
}

}  // namespace
}  // namespace ddns::platform
