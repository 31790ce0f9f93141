// Who a peer is, for the connection caps and the logon locks alike: a
// device is one key however many addresses it takes.
#pragma once
#include <winsock2.h>
#include <iphlpapi.h>

#include <functional>
#include <string>
#include <vector>

namespace pressbridge {

enum class peer_use {
  connections,  // a loopback peer is its local account
  logons,       // every loopback peer is one key
};

// What the key is found from; the system's own tables unless a test gives
// others.
struct peer_tables {
  // This computer's unicast addresses with their on-link prefix lengths.
  std::function<std::vector<MIB_UNICASTIPADDRESS_ROW>()> ownAddresses;
  // The neighbours of one family (AF_INET or AF_INET6).
  std::function<std::vector<MIB_IPNET_ROW2>(ADDRESS_FAMILY)> neighbours;
  static const peer_tables& system();
  // The same tables, each read at most once over the life of the result
  // (and its copies): what one turn of the accept loop asks of them for all
  // its new connections.
  static peer_tables once(const peer_tables& from = system());
};

// The key of a peer:
// - on this computer (loopback, or one of its own addresses): "account N"
//   for connections (account() gives N, -1 when unknown: "loopback"),
//   "loopback" for logons;
// - on one of this computer's links (an IPv4 neighbour, an IPv6 link-local
//   or on-link address): "link " and its link-layer address, or the address
//   itself while the neighbour table has none for it;
// - any other peer: its IPv4 address, or its IPv6 /64 as "prefix::/64".
// account() is asked only for a peer on this computer.
std::string peerIdentity(const sockaddr_storage& peer, peer_use use, const std::function<long long()>& account,
                         const peer_tables& tables = peer_tables::system());

}  // namespace pressbridge
