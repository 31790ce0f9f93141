// The key a peer is counted under, with neighbour and address tables given
// by the test: a device is one key however many addresses it takes, and
// peers beyond the links are grouped by address or /64.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>
#include "core/peer_identity.h"

using pressbridge::peer_tables;
using pressbridge::peer_use;
using pressbridge::peerIdentity;

namespace {

SOCKADDR_INET inet(const char* text, ULONG scope = 0) {
  SOCKADDR_INET a;
  std::memset(&a, 0, sizeof a);
  if (inet_pton(AF_INET, text, &a.Ipv4.sin_addr) == 1) {
    a.Ipv4.sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.Ipv6.sin6_addr), 1) << text;
    a.Ipv6.sin6_family = AF_INET6;
    a.Ipv6.sin6_scope_id = scope;
  }
  return a;
}

sockaddr_storage peer(const char* text, ULONG scope = 0) {
  sockaddr_storage s = {};
  const SOCKADDR_INET a = inet(text, scope);
  std::memcpy(&s, &a, sizeof a);
  return s;
}

MIB_IPNET_ROW2 neighbour(const char* address, ULONG interfaceIndex, std::vector<unsigned char> mac) {
  MIB_IPNET_ROW2 row;
  std::memset(&row, 0, sizeof row);
  row.Address = inet(address, interfaceIndex);
  row.InterfaceIndex = interfaceIndex;
  if (!mac.empty()) std::memcpy(row.PhysicalAddress, mac.data(), mac.size());
  row.PhysicalAddressLength = static_cast<ULONG>(mac.size());
  row.State = mac.empty() ? NlnsIncomplete : NlnsReachable;
  return row;
}

MIB_UNICASTIPADDRESS_ROW own(const char* address, UCHAR prefix, ULONG interfaceIndex) {
  MIB_UNICASTIPADDRESS_ROW row;
  std::memset(&row, 0, sizeof row);
  row.Address = inet(address, interfaceIndex);
  row.InterfaceIndex = interfaceIndex;
  row.OnLinkPrefixLength = prefix;
  return row;
}

const std::vector<unsigned char> phone = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<unsigned char> tablet = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// This computer: 192.168.1.10/24 and 2001:db8:1:2::10/64 on interface 2,
// a default route's 0.0.0.0/0 entry that marks nothing as on-link.
peer_tables tables() {
  peer_tables t;
  t.ownAddresses = [] {
    return std::vector<MIB_UNICASTIPADDRESS_ROW>{own("127.0.0.1", 8, 1), own("::1", 128, 1),
                                                 own("192.168.1.10", 24, 2), own("2001:db8:1:2::10", 64, 2),
                                                 own("fe80::10", 64, 2), own("10.9.9.9", 0, 3)};
  };
  t.neighbours = [](ADDRESS_FAMILY family) {
    std::vector<MIB_IPNET_ROW2> rows{
        neighbour("192.168.1.20", 2, phone),         neighbour("192.168.1.21", 2, phone),
        neighbour("2001:db8:1:2::a1", 2, phone),     neighbour("2001:db8:1:2::a2", 2, phone),
        neighbour("fe80::a1", 2, phone),             neighbour("2001:db8:1:2::b1", 2, tablet),
        neighbour("2001:db8:1:2::c1", 2, {}),        neighbour("fe80::b1", 5, tablet),
    };
    std::vector<MIB_IPNET_ROW2> wanted;
    for (const auto& r : rows)
      if (r.Address.si_family == family) wanted.push_back(r);
    return wanted;
  };
  return t;
}

TEST(PeerIdentity, OneKeyPerDevice) {
  const struct {
    const char* address;
    ULONG scope;
    const char* connections;
    const char* logons;
  } cases[] = {
      // On this computer: the account for the caps, all one for logons.
      {"127.0.0.1", 0, "account 1000", "loopback"},
      {"127.8.9.10", 0, "account 1000", "loopback"},
      {"::1", 0, "account 1000", "loopback"},
      {"::ffff:127.0.0.2", 0, "account 1000", "loopback"},
      {"192.168.1.10", 0, "account 1000", "loopback"},
      {"2001:db8:1:2::10", 0, "account 1000", "loopback"},
      // Neighbours: the phone is one key over IPv4, IPv6 and link-local.
      {"192.168.1.20", 0, "link 02:11:22:33:44:55", "link 02:11:22:33:44:55"},
      {"::ffff:192.168.1.21", 0, "link 02:11:22:33:44:55", "link 02:11:22:33:44:55"},
      {"2001:db8:1:2::a1", 0, "link 02:11:22:33:44:55", "link 02:11:22:33:44:55"},
      {"2001:db8:1:2::a2", 0, "link 02:11:22:33:44:55", "link 02:11:22:33:44:55"},
      {"fe80::a1", 2, "link 02:11:22:33:44:55", "link 02:11:22:33:44:55"},
      // Another device of the same /64 is another key.
      {"2001:db8:1:2::b1", 0, "link 02:AA:BB:CC:DD:EE", "link 02:AA:BB:CC:DD:EE"},
      // On the link but not (yet) resolved: its own address, never the /64.
      {"2001:db8:1:2::c1", 0, "2001:db8:1:2::c1", "2001:db8:1:2::c1"},
      {"192.168.1.30", 0, "192.168.1.30", "192.168.1.30"},
      // A link-local address found only on another interface.
      {"fe80::b1", 2, "fe80::b1", "fe80::b1"},
      // Beyond the links: the IPv4 address, the IPv6 /64.
      {"198.51.100.7", 0, "198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", 0, "198.51.100.7", "198.51.100.7"},
      {"2001:db8:7:8:aaaa:bbbb:cccc:dddd", 0, "2001:db8:7:8::/64", "2001:db8:7:8::/64"},
      {"2001:db8:7:8::1", 0, "2001:db8:7:8::/64", "2001:db8:7:8::/64"},
      {"2001:db8:7:9::1", 0, "2001:db8:7:9::/64", "2001:db8:7:9::/64"},
  };
  const peer_tables t = tables();
  for (const auto& c : cases) {
    int asked = 0;
    auto account = [&asked] {
      ++asked;
      return 1000LL;
    };
    EXPECT_EQ(peerIdentity(peer(c.address, c.scope), peer_use::connections, account, t), c.connections)
        << c.address;
    EXPECT_EQ(peerIdentity(peer(c.address, c.scope), peer_use::logons, account, t), c.logons) << c.address;
    // The kernel is asked for an account only where one is behind the peer.
    EXPECT_EQ(asked, std::string(c.connections).rfind("account", 0) == 0 ? 1 : 0) << c.address;
  }
}

// One turn of the accept loop reads each table once for all its peers, and
// the keys are those the tables give read afresh.
TEST(PeerIdentity, TablesReadOnceGiveTheSameKeys) {
  int ownReads = 0, neighbourReads = 0;
  peer_tables counted = tables();
  const peer_tables plain = tables();
  counted.ownAddresses = [&] {
    ++ownReads;
    return plain.ownAddresses();
  };
  counted.neighbours = [&](ADDRESS_FAMILY family) {
    ++neighbourReads;
    return plain.neighbours(family);
  };
  const peer_tables turn = peer_tables::once(counted);
  for (const char* address : {"192.168.1.20", "192.168.1.21", "2001:db8:1:2::b1", "198.51.100.7", "192.168.1.30"})
    EXPECT_EQ(peerIdentity(peer(address), peer_use::connections, nullptr, turn),
              peerIdentity(peer(address), peer_use::connections, nullptr, plain))
        << address;
  EXPECT_EQ(ownReads, 1);
  EXPECT_EQ(neighbourReads, 2);  // one per family
}

TEST(PeerIdentity, ALocalPeerWhoseAccountIsUnknownIsTheLocalKey) {
  EXPECT_EQ(peerIdentity(peer("127.0.0.1"), peer_use::connections, [] { return -1LL; }, tables()), "loopback");
  EXPECT_EQ(peerIdentity(peer("127.0.0.1"), peer_use::connections, nullptr, tables()), "loopback");
}

TEST(PeerIdentity, WithoutTablesPeersAreTheirAddressOrPrefix) {
  const peer_tables none;
  EXPECT_EQ(peerIdentity(peer("192.168.1.20"), peer_use::logons, nullptr, none), "192.168.1.20");
  EXPECT_EQ(peerIdentity(peer("2001:db8:1:2::a1"), peer_use::logons, nullptr, none), "2001:db8:1:2::/64");
  EXPECT_EQ(peerIdentity(peer("fe80::a1", 2), peer_use::logons, nullptr, none), "fe80::a1");
}

}  // namespace
