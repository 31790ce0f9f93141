// GetIpNetTable2 and GetUnicastIpAddressTable: the kernel's neighbour tables
// of both families and this computer's own addresses with their prefixes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <windows.h>
#include "iphlpapi/arp_table.h"

namespace pb_iphlpapi {

namespace {

// The bits are tested in this order and the first match decides. An entry that needs no resolution
// (NUD_NOARP) counts as reachable; a failed one, or one with no state bit, falls through to
// unreachable.
NL_NEIGHBOR_STATE stateOf(unsigned state) {
  if (state & NUD_PERMANENT) return NlnsPermanent;
  if (state & (NUD_REACHABLE | NUD_NOARP)) return NlnsReachable;
  if (state & NUD_STALE) return NlnsStale;
  if (state & NUD_DELAY) return NlnsDelay;
  if (state & NUD_PROBE) return NlnsProbe;
  if (state & NUD_INCOMPLETE) return NlnsIncomplete;
  return NlnsUnreachable;
}

// The IPv6 rows of the running system: one RTM_GETNEIGH dump.
bool readNeighbours6(std::vector<MIB_IPNET_ROW2>& rows) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // One second for each recv, not for the dump as a whole.
  timeval bound = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  struct {
    nlmsghdr header;
    ndmsg request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = RTM_GETNEIGH;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  // Limits the dump to IPv6; the IPv4 rows come from readArpTable.
  message.request.ndm_family = AF_INET6;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof message);
  // A dump is bounded by the kernel's table; the time-out bounds a kernel
  // that never ends it.
  for (int parts = 0; ok && parts < 4096; ++parts) {
    // Aligned because the parser reads netlink headers straight out of this buffer.
    alignas(nlmsghdr) char reply[32768];
    const ssize_t length = ::recv(fd, reply, sizeof reply, 0);
    // A time-out or an error ends the read with false, but rows from earlier replies stay in the
    // vector.
    if (length <= 0) {
      ok = false;
      break;
    }
    // False from the parser means that the dump has ended, so the loop stops with ok still true.
    if (!parseNeighbourReply(reply, static_cast<size_t>(length), rows)) break;
  }
  ::close(fd);
  return ok;
}

UCHAR prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes;
  size_t size;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  } else {
    return 0;
  }
  UCHAR bits = 0;
  for (size_t i = 0; i < size; ++i) bits = static_cast<UCHAR>(bits + __builtin_popcount(bytes[i]));
  return bits;
}

// Copies the rows into one zeroed block with the count in front. The block passes to the caller,
// who releases it with FreeMibTable; null means that memory ran out.
template <typename T, typename Row>
T* makeTable(const std::vector<Row>& rows) {
  // An empty result still gets room for one row, so the caller receives a valid table with
  // NumEntries 0 and not a null pointer.
  const size_t size = offsetof(T, Table) + (rows.empty() ? 1 : rows.size()) * sizeof(Row);
  auto* table = static_cast<T*>(std::calloc(1, size));
  if (table == nullptr) return nullptr;
  table->NumEntries = static_cast<ULONG>(rows.size());
  if (!rows.empty()) std::memcpy(table->Table, rows.data(), rows.size() * sizeof(Row));
  return table;
}

}  // namespace

bool parseNeighbourReply(const void* data, size_t length, std::vector<MIB_IPNET_ROW2>& rows) {
  auto* header = static_cast<const nlmsghdr*>(data);
  // Signed, because the netlink macros subtract each message's aligned length from it and the
  // remainder may drop below zero.
  int left = static_cast<int>(length);
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return false;
    // The length test has to come before the ndmsg is read and before its size is subtracted for
    // attributesLeft, which a shorter message would make negative.
    if (header->nlmsg_type != RTM_NEWNEIGH || header->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
    const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(header));
    if (entry->ndm_family != AF_INET6) continue;
    MIB_IPNET_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.InterfaceIndex = static_cast<NET_IFINDEX>(entry->ndm_ifindex);
    row.State = stateOf(entry->ndm_state);
    bool addressed = false;
    int attributesLeft = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
      const size_t payload = RTA_PAYLOAD(a);
      // Only a full 16-byte address is taken, as the copy below has a fixed size.
      if (a->rta_type == NDA_DST && payload == 16) {
        row.Address.Ipv6.sin6_family = AF_INET6;
        std::memcpy(&row.Address.Ipv6.sin6_addr, RTA_DATA(a), 16);
        // A link-local address is unique only on its own link, so the interface index goes with it
        // as the scope.
        row.Address.Ipv6.sin6_scope_id = static_cast<uint32_t>(entry->ndm_ifindex);
        addressed = true;
      } else if (a->rta_type == NDA_LLADDR && payload <= IF_MAX_PHYS_ADDRESS_LENGTH) {
        // The test above keeps the payload within PhysicalAddress.
        std::memcpy(row.PhysicalAddress, RTA_DATA(a), payload);
        row.PhysicalAddressLength = static_cast<ULONG>(payload);
      }
    }
    // Without a destination the row would carry an all-zero address, so it is left out.
    if (!addressed) continue;
    // Being resolved, or failed: no link-layer address to give.
    if (row.State == NlnsIncomplete || row.State == NlnsUnreachable) row.PhysicalAddressLength = 0;
    rows.push_back(row);
  }
  return true;
}

}  // namespace pb_iphlpapi

// The result pointer is cleared once the arguments pass, so a later failure leaves null there.
// With AF_UNSPEC the IPv4 rows come first, then the IPv6 ones.
DWORD GetIpNetTable2(ADDRESS_FAMILY family, PMIB_IPNET_TABLE2* table) {
  if (table == nullptr || (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC))
    return ERROR_INVALID_PARAMETER;
  *table = nullptr;
  std::vector<MIB_IPNET_ROW2> rows;
  if (family != AF_INET6) {
    // Read afresh: a neighbour that has just arrived is the one asked about.
    for (const MIB_IPNETROW& v4 : pb_iphlpapi::readArpTable()) {
      MIB_IPNET_ROW2 row;
      std::memset(&row, 0, sizeof row);
      row.Address.Ipv4.sin_family = AF_INET;
      row.Address.Ipv4.sin_addr.s_addr = v4.dwAddr;
      row.InterfaceIndex = v4.dwIndex;
      row.PhysicalAddressLength = v4.dwPhysAddrLen;
      std::memcpy(row.PhysicalAddress, v4.bPhysAddr, v4.dwPhysAddrLen);
      // The text table tells only three cases apart: no address is incomplete, a static row
      // permanent, and any other row reachable, even one the kernel may hold as stale.
      row.State = v4.dwPhysAddrLen == 0 ? NlnsIncomplete
                  : v4.dwType == MIB_IPNET_TYPE_STATIC ? NlnsPermanent
                                                       : NlnsReachable;
      rows.push_back(row);
    }
  }
  // The order of the tests matters: AF_INET never opens the netlink socket, and a failed IPv6 read
  // is an error only when IPv6 alone was asked for. With AF_UNSPEC the rows gathered so far are
  // still returned.
  if (family != AF_INET && !pb_iphlpapi::readNeighbours6(rows) && family == AF_INET6) return ERROR_NOT_FOUND;
  *table = pb_iphlpapi::makeTable<MIB_IPNET_TABLE2>(rows);
  return *table != nullptr ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD GetUnicastIpAddressTable(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table) {
  if (table == nullptr || (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC))
    return ERROR_INVALID_PARAMETER;
  *table = nullptr;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ERROR_NOT_FOUND;
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (a->ifa_addr == nullptr) continue;
    const int f = a->ifa_addr->sa_family;
    // Drops link-layer entries, which Linux lists beside the IP ones, and the family that was not
    // asked for.
    if ((f != AF_INET && f != AF_INET6) || (family != AF_UNSPEC && family != f)) continue;
    MIB_UNICASTIPADDRESS_ROW row;
    std::memset(&row, 0, sizeof row);
    // The size follows the family, since an IPv4 entry is shorter than a sockaddr_in6 and copying
    // the larger size would read past it.
    std::memcpy(&row.Address, a->ifa_addr, f == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    row.InterfaceIndex = if_nametoindex(a->ifa_name);
    row.OnLinkPrefixLength = pb_iphlpapi::prefixLength(a->ifa_netmask);
    rows.push_back(row);
  }
  // Released only after the loop, as the addresses, names and masks belong to the list; the rows
  // hold copies.
  freeifaddrs(list);
  *table = pb_iphlpapi::makeTable<MIB_UNICASTIPADDRESS_TABLE>(rows);
  return *table != nullptr ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

// Pairs with the calloc in makeTable, so it serves both kinds of table; null is allowed, as free
// ignores it.
void FreeMibTable(PVOID memory) { std::free(memory); }
