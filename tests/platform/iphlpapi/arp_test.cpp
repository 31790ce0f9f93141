/*
 * Tests the neighbour-table layer in stages: parsers fed hand-made text and netlink bytes, the
 * cache between reader and callers, and then the Windows calls on the running system. The parser
 * and cache tests bring their own data, so their results can be fixed in advance. The live tests
 * can't know the machine's neighbours, so they skip, accept an empty table or compare with what
 * /proc/net/arp says. IPv4 addresses travel as DWORDs in network byte order throughout, and the
 * helper for text addresses produces that form.
 */
#include <iphlpapi.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "iphlpapi/arp_table.h"

namespace {

DWORD address(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The first complete IPv4 entry of the running system's table, if any.
bool firstKnownNeighbour(std::string& ip, std::string& mac) {
  std::ifstream in("/proc/net/arp");
  std::string line;
  // The first line holds the column titles and would otherwise be read as an entry.
  std::getline(in, line);
  std::string type, flags, mask, device;
  // Each row overwrites ip and mac, so they mean something only when the result is true. The flags
  // are hexadecimal and bit 0x2 marks a complete entry: 0x6 passes, 0x0 does not.
  while (in >> ip >> type >> flags >> mac >> mask >> device)
    if (std::stoul(flags, nullptr, 16) & 0x2) return true;
  return false;
}

}  // namespace

// Six lines go in and three rows come out. The titles, the garbage line and the row whose hardware
// address can't be read are dropped without spoiling the rows around them.
TEST(ArpTable, ParsesTheKernelsText) {
  const std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         aa:bb:cc:0d:ee:ff     *        lo\n"
      "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        lo\n"
      "10.0.0.9         0x1         0x6         02:00:00:00:00:01     *        nosuchdevice\n"
      "garbage line\n"
      "10.0.0.10        0x1         0x2         not-a-mac             *        lo\n";
  std::vector<MIB_IPNETROW> rows = pb_iphlpapi::parseArpTable(text);
  ASSERT_EQ(rows.size(), 3u);

  EXPECT_EQ(rows[0].dwAddr, address("192.168.1.1"));
  EXPECT_EQ(rows[0].dwType, static_cast<DWORD>(MIB_IPNET_TYPE_DYNAMIC));
  ASSERT_EQ(rows[0].dwPhysAddrLen, 6u);
  const BYTE expected[6] = {0xaa, 0xbb, 0xcc, 0x0d, 0xee, 0xff};
  EXPECT_EQ(std::memcmp(rows[0].bPhysAddr, expected, 6), 0);
  // Zero is what an unknown interface gives, so any other value shows that the name was looked up.
  EXPECT_NE(rows[0].dwIndex, 0u) << "the interface index of lo";

  // Flags 0x0 lack the complete bit. The zeros in the text are then no address at all, which the
  // length 0 tells the caller.
  EXPECT_EQ(rows[1].dwType, static_cast<DWORD>(MIB_IPNET_TYPE_INVALID)) << "an entry still being resolved";
  EXPECT_EQ(rows[1].dwPhysAddrLen, 0u);

  // 0x6 is complete (0x2) together with permanent (0x4), hence static. The device name belongs to
  // no interface; that costs the row its index, not its place in the result.
  EXPECT_EQ(rows[2].dwType, static_cast<DWORD>(MIB_IPNET_TYPE_STATIC));
  EXPECT_EQ(rows[2].dwIndex, 0u);
}

// Follows the usual two calls: one with no buffer to learn the size, one to fill a buffer of that
// size. A machine without neighbours answers ERROR_NO_DATA to the first, and there is nothing
// further to test.
TEST(GetIpNetTable, AsksForItsSizeFirst) {
  ULONG size = 0;
  ULONG result = GetIpNetTable(nullptr, &size, TRUE);
  if (result == ERROR_NO_DATA) GTEST_SKIP() << "the neighbour table is empty here";
  ASSERT_EQ(result, static_cast<ULONG>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GE(size, sizeof(MIB_IPNETTABLE));
  // Room for a few more rows, in case the table grows in between.
  size += 8 * sizeof(MIB_IPNETROW);
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<PMIB_IPNETTABLE>(buffer.data());
  ASSERT_EQ(GetIpNetTable(table, &size, TRUE), static_cast<ULONG>(NO_ERROR));
  ASSERT_GE(table->dwNumEntries, 1u);
  const MIB_IPNETROW* rows = table->table;
  for (DWORD i = 1; i < table->dwNumEntries; ++i)
    EXPECT_LE(ntohl(rows[i - 1].dwAddr), ntohl(rows[i].dwAddr)) << "sorted by address";
  // The buffer is good here, so the error can only come from the missing size pointer.
  EXPECT_EQ(GetIpNetTable(table, nullptr, FALSE), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

// The layer's cache of the table, over a counted reader and a clock of the
// test's own.
TEST(ArpTableCache, ReadsAgainOnlyWhenOldOrLackingTheWantedNeighbour) {
  MIB_IPNETROW phone{};
  phone.dwAddr = address("192.168.1.20");
  phone.dwPhysAddrLen = 6;
  std::vector<MIB_IPNETROW> table;
  int reads = 0;
  uint64_t clock = 1000;
  // Both lambdas capture by reference, so later changes to table and clock reach the cache. The
  // variables are declared before it and therefore outlive it.
  pb_iphlpapi::ArpTableCache cache([&] { ++reads; return table; }, [&] { return clock; });
  struct Step {
    const char* name;
    uint64_t advance;
    const char* wanted;  // null: the whole table
    bool phoneArrives;
    int reads;  // in all, after the step
    size_t rows;
  } steps[] = {
      {"first look", 0, nullptr, false, 1, 0},
      {"the whole table again at once", 500, nullptr, false, 1, 0},
      {"a neighbour it lacks", 100, "192.168.1.20", true, 2, 1},
      {"the same neighbour again", 100, "192.168.1.20", false, 2, 1},
      {"a second later, the whole table", 1000, nullptr, false, 2, 1},
      {"two seconds after the read", 900, "192.168.1.20", false, 3, 1},
  };
  // The clock stands at 1000, 1500, 1600, 1700, 2700 and 3600. Reads come at 1000, at 1600 because
  // the empty copy lacks the neighbour, and at 3600, when the copy is 2000 old. At 2700 it is 1100
  // old and still serves.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock += s.advance;
    // The row joins what the reader will return, not the cache's copy, so it shows up only after
    // another read.
    if (s.phoneArrives) table.push_back(phone);
    EXPECT_EQ(cache.rows(s.wanted ? address(s.wanted) : 0).size(), s.rows);
    EXPECT_EQ(reads, s.reads);
  }
}

TEST(SendARP, FindsANeighbourOfTheTable) {
  std::string ip, mac;
  if (!firstKnownNeighbour(ip, mac)) GTEST_SKIP() << "no resolved neighbour here";
  BYTE found[512];
  ULONG length = sizeof found;
  ASSERT_EQ(SendARP(address(ip.c_str()), 0, found, &length), static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(length, 6u);
  char text[32];
  // Two lower-case digits for each byte, as the kernel prints them, so that the texts can be
  // compared directly.
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", found[0], found[1], found[2], found[3], found[4],
                found[5]);
  EXPECT_EQ(text, mac);

  // Four bytes can't hold the six of the address, and the call must say so instead of cutting it.
  ULONG small = 4;
  EXPECT_EQ(SendARP(address(ip.c_str()), 0, found, &small), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
}

// The loopback address has no hardware address behind it. The length must fall from 512 to 0, so
// that a caller who looks at it finds no bytes to use.
TEST(SendARP, KnowsNoAddressForThisComputer) {
  BYTE found[512];
  ULONG length = sizeof found;
  EXPECT_EQ(SendARP(address("127.0.0.1"), 0, found, &length), static_cast<DWORD>(ERROR_BAD_NET_NAME));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(SendARP(address("127.0.0.1"), 0, nullptr, &length), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

namespace {

// One RTM_NEWNEIGH message as the kernel writes it.
void appendNeighbour(std::string& reply, const char* address, int interfaceIndex, unsigned char state,
                     const std::vector<unsigned char>& mac) {
  std::string attributes;
  // The header carries the length without padding, while the space taken is rounded up to four
  // bytes so that the next attribute starts aligned. A 6-byte hardware address has length 10 and
  // takes 12.
  auto attribute = [&attributes](unsigned short type, const void* data, size_t size) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    std::string bytes(RTA_SPACE(size), '\0');
    std::memcpy(&bytes[0], &a, sizeof a);
    std::memcpy(&bytes[RTA_LENGTH(0)], data, size);
    attributes += bytes;
  };
  in6_addr ip;
  inet_pton(AF_INET6, address, &ip);
  attribute(NDA_DST, &ip, sizeof ip);
  // With an empty mac the attribute is left out altogether, not sent with length 0.
  if (!mac.empty()) attribute(NDA_LLADDR, mac.data(), mac.size());
  ndmsg entry{};
  entry.ndm_family = AF_INET6;
  entry.ndm_ifindex = interfaceIndex;
  entry.ndm_state = state;
  nlmsghdr header{};
  header.nlmsg_type = RTM_NEWNEIGH;
  // For an entry with a hardware address this is 16 for the header, 12 for ndmsg, 20 for the IPv6
  // address and 12 for the hardware address: 60 bytes.
  header.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof entry) + attributes.size()));
  // Padded to the netlink alignment, so that messages can be strung together in one reply and the
  // parser can step from one to the next.
  std::string message(NLMSG_ALIGN(header.nlmsg_len), '\0');
  std::memcpy(&message[0], &header, sizeof header);
  std::memcpy(&message[NLMSG_LENGTH(0)], &entry, sizeof entry);
  std::memcpy(&message[NLMSG_LENGTH(NLMSG_ALIGN(sizeof entry))], attributes.data(), attributes.size());
  reply += message;
}

}  // namespace

TEST(NeighbourReply, GivesKnownAddressesAndNoneForUnresolvedOnes) {
  std::string reply;
  appendNeighbour(reply, "2001:db8::a1", 3, NUD_REACHABLE, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  appendNeighbour(reply, "fe80::b1", 4, NUD_STALE, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
  appendNeighbour(reply, "2001:db8::c1", 3, NUD_INCOMPLETE, {});
  // This failed entry does carry a hardware address, so the parser must go by the state and not by
  // the attribute being there.
  appendNeighbour(reply, "2001:db8::d1", 3, NUD_FAILED, {0x02, 0, 0, 0, 0, 1});
  std::vector<MIB_IPNET_ROW2> rows;
  // True means that the dump has not ended; the done message further down gives false.
  EXPECT_TRUE(pb_iphlpapi::parseNeighbourReply(reply.data(), reply.size(), rows));
  ASSERT_EQ(rows.size(), 4u);
  const struct {
    const char* address;
    ULONG interfaceIndex;
    ULONG length;
    unsigned char last;
  } expected[] = {{"2001:db8::a1", 3, 6, 0x55}, {"fe80::b1", 4, 6, 0xEE}, {"2001:db8::c1", 3, 0, 0}, {"2001:db8::d1", 3, 0, 0}};
  for (size_t i = 0; i < rows.size(); ++i) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &rows[i].Address.Ipv6.sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, expected[i].address);
    EXPECT_EQ(rows[i].InterfaceIndex, expected[i].interfaceIndex);
    // The scope is the interface index for global addresses too, not just for the link-local
    // fe80::b1.
    EXPECT_EQ(rows[i].Address.Ipv6.sin6_scope_id, expected[i].interfaceIndex);
    EXPECT_EQ(rows[i].PhysicalAddressLength, expected[i].length) << text;
    if (expected[i].length != 0) EXPECT_EQ(rows[i].PhysicalAddress[5], expected[i].last);
  }
  // The end of a dump.
  nlmsghdr done{};
  done.nlmsg_type = NLMSG_DONE;
  done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
  std::string end(NLMSG_SPACE(sizeof(int)), '\0');
  std::memcpy(&end[0], &done, sizeof done);
  EXPECT_FALSE(pb_iphlpapi::parseNeighbourReply(end.data(), end.size(), rows));
}

TEST(GetIpNetTable2, ReadsTheKernelsTablesOfBothFamilies) {
  PMIB_IPNET_TABLE2 table = nullptr;
  EXPECT_EQ(GetIpNetTable2(AF_INET6, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetIpNetTable2(12345, &table), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // AF_UNSPEC asks for both families at once, so its rows are not held to one. NO_ERROR is
  // required even when there are no neighbours, unlike the older call's ERROR_NO_DATA.
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6, AF_UNSPEC}) {
    ASSERT_EQ(GetIpNetTable2(family, &table), static_cast<DWORD>(NO_ERROR)) << family;
    for (ULONG i = 0; i < table->NumEntries; ++i)
      if (family != AF_UNSPEC) EXPECT_EQ(table->Table[i].Address.si_family, family);
    // The call allocates the table, and the next round overwrites the pointer, so it is freed
    // here.
    FreeMibTable(table);
  }
}

TEST(GetUnicastIpAddressTable, HoldsTheLoopbackAddressWithItsPrefix) {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  ASSERT_EQ(GetUnicastIpAddressTable(AF_INET, &table), static_cast<DWORD>(NO_ERROR));
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    EXPECT_EQ(table->Table[i].Address.si_family, AF_INET);
    if (table->Table[i].Address.Ipv4.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found = true;
      EXPECT_EQ(table->Table[i].OnLinkPrefixLength, 8);
      EXPECT_NE(table->Table[i].InterfaceIndex, 0u);
    }
  }
  FreeMibTable(table);
  EXPECT_TRUE(found);
}
