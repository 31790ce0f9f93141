// IP helper: the peer's Ethernet address, from the kernel's neighbour table
// (/proc/net/arp). Nothing is sent on the network: a peer that has just
// talked to this computer is in the table already.
#pragma once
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
// address. NO_ERROR with *uid set; ERROR_NOT_FOUND when no socket of this
// computer is that end (a peer on another computer); ERROR_INVALID_PARAMETER.
struct sockaddr;
DWORD PbGetTcpPeerAccount(const struct sockaddr* local, const struct sockaddr* remote, PULONG uid);
