// The kernel's answer for one TCP socket (sock_diag), apart from the call
// that falls back to the tables, so that its three outcomes can be told.
#pragma once
#include <cstddef>
#include <iphlpapi.h>

struct sockaddr;

namespace pb_iphlpapi {

enum class diag_answer {
  found,        // uid set
  absent,       // the kernel has no such socket: nothing else will know it
  unavailable,  // no answer (no such query here, refused, or unreadable)
};

// The owner of the socket whose own end is `remote` and whose other end is
// `local` (as the accepting side sees the connection).
diag_answer askSockDiag(const sockaddr* local, const sockaddr* remote, ULONG& uid);

// One reply of that query, for the socket with these ports (host order).
diag_answer readDiagReply(const void* data, size_t length, unsigned short peerPort, unsigned short selfPort,
                          ULONG& uid);

}  // namespace pb_iphlpapi
