#include <iphlpapi.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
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
  std::getline(in, line);
  std::string type, flags, mask, device;
  while (in >> ip >> type >> flags >> mac >> mask >> device)
    if (std::stoul(flags, nullptr, 16) & 0x2) return true;
  return false;
}

}  // namespace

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
  EXPECT_NE(rows[0].dwIndex, 0u) << "the interface index of lo";

  EXPECT_EQ(rows[1].dwType, static_cast<DWORD>(MIB_IPNET_TYPE_INVALID)) << "an entry still being resolved";
  EXPECT_EQ(rows[1].dwPhysAddrLen, 0u);

  EXPECT_EQ(rows[2].dwType, static_cast<DWORD>(MIB_IPNET_TYPE_STATIC));
  EXPECT_EQ(rows[2].dwIndex, 0u);
}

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
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock += s.advance;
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
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", found[0], found[1], found[2], found[3], found[4],
                found[5]);
  EXPECT_EQ(text, mac);

  ULONG small = 4;
  EXPECT_EQ(SendARP(address(ip.c_str()), 0, found, &small), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
}

TEST(SendARP, KnowsNoAddressForThisComputer) {
  BYTE found[512];
  ULONG length = sizeof found;
  EXPECT_EQ(SendARP(address("127.0.0.1"), 0, found, &length), static_cast<DWORD>(ERROR_BAD_NET_NAME));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(SendARP(address("127.0.0.1"), 0, nullptr, &length), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
