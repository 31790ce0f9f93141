// Peer keys: the local account, the link-layer address of a neighbour, or
// the IPv4 address or IPv6 /64 of a peer beyond the links.
#include "core/peer_identity.h"

#include <ws2tcpip.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace pressbridge {

namespace {

// The peer as an address of one family: IPv4-mapped IPv6 becomes IPv4.
struct address {
  // Stays 0 for a peer that is neither IPv4 nor IPv6; peerIdentity answers "other" for it before
  // reading any bytes.
  int family = 0;
  // In network order; IPv4 fills the first 4 bytes and leaves the rest zero.
  unsigned char bytes[16] = {};
  uint32_t scope = 0;
};

address normalised(const sockaddr_storage& peer) {
  address a;
  if (peer.ss_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      a.family = AF_INET;
      std::memcpy(a.bytes, v6.sin6_addr.s6_addr + 12, 4);
    } else {
      a.family = AF_INET6;
      std::memcpy(a.bytes, v6.sin6_addr.s6_addr, 16);
      a.scope = v6.sin6_scope_id;
    }
  }
  return a;
}

address fromRow(const SOCKADDR_INET& row) {
  // The row's union is smaller than sockaddr_storage but begins with the same family field; the
  // rest stays zero.
  sockaddr_storage s = {};
  std::memcpy(&s, &row, sizeof row);
  return normalised(s);
}

bool samePrefix(const unsigned char* a, const unsigned char* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Must come before a[whole] is read: for 128 bits that index is 16, one past the array.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string text(const address& a) {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family, a.bytes, out, sizeof out);
  return out;
}

// A failed read gives an empty list, which the caller can't tell from a computer without
// addresses.
std::vector<MIB_UNICASTIPADDRESS_ROW> systemAddresses() {
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  if (GetUnicastIpAddressTable(AF_UNSPEC, &table) != NO_ERROR) return rows;
  // Copied because the table's memory goes back to the system on the next line.
  rows.assign(table->Table, table->Table + table->NumEntries);
  FreeMibTable(table);
  return rows;
}

std::vector<MIB_IPNET_ROW2> systemNeighbours(ADDRESS_FAMILY family) {
  std::vector<MIB_IPNET_ROW2> rows;
  PMIB_IPNET_TABLE2 table = nullptr;
  if (GetIpNetTable2(family, &table) != NO_ERROR) return rows;
  rows.assign(table->Table, table->Table + table->NumEntries);
  FreeMibTable(table);
  return rows;
}

}  // namespace

const peer_tables& peer_tables::system() {
  // Only the pair of functions is kept; each call through them reads the system's table afresh.
  static const peer_tables tables{systemAddresses, systemNeighbours};
  return tables;
}

peer_tables peer_tables::once(const peer_tables& from) {
  struct kept {
    peer_tables from;
    bool haveOwn = false;
    std::vector<MIB_UNICASTIPADDRESS_ROW> own;
    std::map<ADDRESS_FAMILY, std::vector<MIB_IPNET_ROW2>> neighbours;
  };
  // Shared by both closures and their copies, so a read through one copy serves the others. It has
  // no lock: the copies belong on one thread.
  auto state = std::make_shared<kept>();
  state->from = from;
  peer_tables tables;
  // A missing function stays missing, so that peerIdentity still skips that table.
  if (from.ownAddresses)
    tables.ownAddresses = [state] {
      if (!state->haveOwn) {
        state->own = state->from.ownAddresses();
        // A flag rather than a test for an empty list, so that an empty or failed read isn't
        // repeated.
        state->haveOwn = true;
      }
      return state->own;
    };
  if (from.neighbours)
    tables.neighbours = [state](ADDRESS_FAMILY family) {
      auto found = state->neighbours.find(family);
      // Each family is read on its first request; an empty answer is kept too.
      if (found == state->neighbours.end()) found = state->neighbours.emplace(family, state->from.neighbours(family)).first;
      return found->second;
    };
  return tables;
}

std::string peerIdentity(const sockaddr_storage& peer, peer_use use, const std::function<long long()>& account,
                         const peer_tables& tables) {
  const address a = normalised(peer);
  if (a.family == 0) return "other";
  const size_t size = a.family == AF_INET ? 4 : 16;

  bool local = a.family == AF_INET ? a.bytes[0] == 127 : IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(a.bytes));
  bool onLink = a.family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(a.bytes));
  // A loopback address is already decided, so no table is read for it.
  if (!local && tables.ownAddresses) {
    for (const MIB_UNICASTIPADDRESS_ROW& row : tables.ownAddresses()) {
      const address own = fromRow(row.Address);
      if (own.family != a.family) continue;
      if (std::memcmp(own.bytes, a.bytes, size) == 0) {
        // Being one of our own addresses outranks any on-link match found in earlier rows, since
        // local is tested first below.
        local = true;
        break;
      }
      // A prefix of every address (a default route's) says nothing of a link.
      if (row.OnLinkPrefixLength > 0 && row.OnLinkPrefixLength <= size * 8 &&
          samePrefix(own.bytes, a.bytes, row.OnLinkPrefixLength))
        onLink = true;
    }
  }
  if (local) {
    if (use == peer_use::logons) return "loopback";
    // Without an account function the peer counts as unknown, like a negative answer.
    const long long uid = account ? account() : -1;
    return uid >= 0 ? "account " + std::to_string(uid) : "loopback";
  }

  if (onLink && tables.neighbours) {
    for (const MIB_IPNET_ROW2& row : tables.neighbours(static_cast<ADDRESS_FAMILY>(a.family))) {
      const address n = fromRow(row.Address);
      // An entry with no link-layer address is unresolved and can't name a device; the search goes
      // on.
      if (n.family != a.family || std::memcmp(n.bytes, a.bytes, size) != 0 || row.PhysicalAddressLength == 0)
        continue;
      // A link-local address names a device only on its own link.
      if (a.family == AF_INET6 && a.scope != 0 && row.InterfaceIndex != 0 && row.InterfaceIndex != a.scope &&
          IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(a.bytes)))
        continue;
      std::string key = "link ";
      // Room for the longest piece, a colon and two digits, with its terminator.
      char pair[4];
      // Bounded by the array as well as by the row's length. Bytes 02 00 5E give "link 02:00:5E".
      for (ULONG i = 0; i < row.PhysicalAddressLength && i < IF_MAX_PHYS_ADDRESS_LENGTH; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", row.PhysicalAddress[i]);
        key += pair;
      }
      return key;
    }
  }
  // A neighbour not (yet) in the table: its own address, never its whole
  // network, so that nobody else's tries count for it.
  if (a.family == AF_INET || onLink) return text(a);

  address prefix = a;
  // Clears the lower 64 bits, so that hosts of one /64 share a key: 2001:db8:1:2:3:4:5:6 becomes
  // "2001:db8:1:2::/64".
  std::memset(prefix.bytes + 8, 0, 8);
  return text(prefix) + "/64";
}

}  // namespace pressbridge
