// IP helper: the peer's Ethernet address, from the kernel's neighbour tables
// (/proc/net/arp for IPv4, netlink for IPv6), and this computer's own
// addresses. Nothing is sent on the network: a peer that has just talked to
// this computer is in the table already.
#pragma once
#include <netinet/in.h>
#include <windef.h>
#include <winerror.h>

typedef ULONG IPAddr;  // IPv4 address in network byte order

#define MAXLEN_PHYSADDR 8

// dwType values.
#define MIB_IPNET_TYPE_OTHER 1
#define MIB_IPNET_TYPE_INVALID 2
#define MIB_IPNET_TYPE_DYNAMIC 3
#define MIB_IPNET_TYPE_STATIC 4

typedef struct _MIB_IPNETROW {
  DWORD dwIndex;  // interface index
  DWORD dwPhysAddrLen;  // 0 for an entry still being resolved
  BYTE bPhysAddr[MAXLEN_PHYSADDR];
  DWORD dwAddr;  // network byte order
  DWORD dwType;
} MIB_IPNETROW, *PMIB_IPNETROW;

typedef struct _MIB_IPNETTABLE {
  DWORD dwNumEntries;
  MIB_IPNETROW table[1];
} MIB_IPNETTABLE, *PMIB_IPNETTABLE;

// The hardware address of destination into macAddress (*physAddrLen bytes of
// room; set to the bytes written). NO_ERROR; ERROR_BAD_NET_NAME when the
// address is not known (this computer's own addresses never are);
// ERROR_BUFFER_OVERFLOW when the room is too small; ERROR_INVALID_PARAMETER.
DWORD SendARP(IPAddr destination, IPAddr source, PVOID macAddress, PULONG physAddrLen);

// The IPv4 neighbour table. With a null or too small table:
// ERROR_INSUFFICIENT_BUFFER and *size set to the bytes needed. ERROR_NO_DATA
// when the table is empty; ERROR_INVALID_PARAMETER without size. order: sort
// by address (ascending, as numbers in host order).
ULONG GetIpNetTable(PMIB_IPNETTABLE table, PULONG size, BOOL order);

// The layer's own addition (Windows finds a connection's owning process
// instead): the account that owns the socket at the other end of a TCP
// connection on this computer, given the connection's local and remote
// address, asked of the kernel for that one socket. NO_ERROR with *uid set;
// ERROR_NOT_FOUND when no open socket of this computer is that end (a peer
// on another computer, or one that has closed it); ERROR_INVALID_PARAMETER.
struct sockaddr;
DWORD PbGetTcpPeerAccount(const struct sockaddr* local, const struct sockaddr* remote, PULONG uid);
// The account that owns the listening socket that takes connections to
// `address` (its own address or a wildcard one of its family, or the IPv6
// wildcard for an IPv4 address): for a connection that is still waiting in
// that listener's queue, whose own end has no owner yet. NO_ERROR with *uid
// set; ERROR_NOT_FOUND when no listener, or listeners of several accounts.
DWORD PbGetTcpListenerAccount(const struct sockaddr* address, PULONG uid);

// Both families' tables, as the newer calls have them (only the fields the
// system reads).
typedef USHORT ADDRESS_FAMILY;
typedef ULONG NET_IFINDEX;

typedef union _SOCKADDR_INET {
  struct sockaddr_in Ipv4;
  struct sockaddr_in6 Ipv6;  // sin6_scope_id: the interface of a link-local address
  ADDRESS_FAMILY si_family;
} SOCKADDR_INET, *PSOCKADDR_INET;

#define IF_MAX_PHYS_ADDRESS_LENGTH 32

typedef enum _NL_NEIGHBOR_STATE {
  NlnsUnreachable,
  NlnsIncomplete,
  NlnsProbe,
  NlnsDelay,
  NlnsStale,
  NlnsReachable,
  NlnsPermanent,
  NlnsMaximum
} NL_NEIGHBOR_STATE;

typedef struct _MIB_IPNET_ROW2 {
  SOCKADDR_INET Address;
  NET_IFINDEX InterfaceIndex;
  UCHAR PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  NL_NEIGHBOR_STATE State;
} MIB_IPNET_ROW2, *PMIB_IPNET_ROW2;

typedef struct _MIB_IPNET_TABLE2 {
  ULONG NumEntries;
  MIB_IPNET_ROW2 Table[1];
} MIB_IPNET_TABLE2, *PMIB_IPNET_TABLE2;

typedef struct _MIB_UNICASTIPADDRESS_ROW {
  SOCKADDR_INET Address;
  NET_IFINDEX InterfaceIndex;
  UCHAR OnLinkPrefixLength;
} MIB_UNICASTIPADDRESS_ROW, *PMIB_UNICASTIPADDRESS_ROW;

typedef struct _MIB_UNICASTIPADDRESS_TABLE {
  ULONG NumEntries;
  MIB_UNICASTIPADDRESS_ROW Table[1];
} MIB_UNICASTIPADDRESS_TABLE, *PMIB_UNICASTIPADDRESS_TABLE;

// The neighbours of AF_INET, AF_INET6 or AF_UNSPEC (both), read afresh, whose
// link-layer address is known or being checked, into a table freed with
// FreeMibTable.
// NO_ERROR (also for an empty table); ERROR_INVALID_PARAMETER; ERROR_NOT_FOUND
// when the kernel's table cannot be read.
DWORD GetIpNetTable2(ADDRESS_FAMILY family, PMIB_IPNET_TABLE2* table);
// This computer's own unicast addresses of a family (or both) with their
// on-link prefix lengths, into a table freed with FreeMibTable.
DWORD GetUnicastIpAddressTable(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table);
void FreeMibTable(PVOID memory);
