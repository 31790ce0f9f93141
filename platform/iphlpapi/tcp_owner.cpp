// The local account behind the other end of a loopback TCP connection: the
// kernel knows who made each socket. Asked by the exact connection through
// sock_diag, else read from /proc/net/tcp{,6}.
#include <iphlpapi.h>
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct endpoint {
  int family = 0;
  unsigned char address[16] = {};
  unsigned short port = 0;  // host order
};

bool endpointOf(const sockaddr* address, endpoint& out) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    out.family = AF_INET;
    std::memcpy(out.address, &a->sin_addr, 4);
    out.port = ntohs(a->sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    out.family = AF_INET6;
    std::memcpy(out.address, &a->sin6_addr, 16);
    out.port = ntohs(a->sin6_port);
    return true;
  }
  return false;
}

// The socket whose own end is `peer` and whose other end is `self`.
bool askSockDiag(const endpoint& self, const endpoint& peer, ULONG& uid) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  timeval bound = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(peer.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(self.port);
  std::memcpy(message.request.id.idiag_src, peer.address, peer.family == AF_INET ? 4 : 16);
  std::memcpy(message.request.id.idiag_dst, self.address, self.family == AF_INET ? 4 : 16);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = ::recv(fd, reply, sizeof reply, 0);
    if (length > 0) {
      auto* header = reinterpret_cast<nlmsghdr*>(reply);
      int left = static_cast<int>(length);
      for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // NLMSG_ERROR: not found or not allowed
        const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (ntohs(answer->id.idiag_sport) != peer.port || ntohs(answer->id.idiag_dport) != self.port) continue;
        uid = answer->idiag_uid;
        found = true;
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

// "0100007F:1F4F": the address words as the kernel holds them, the port in hex.
std::string procText(const endpoint& e) {
  std::string text;
  char word[16];
  const int words = e.family == AF_INET ? 1 : 4;
  for (int i = 0; i < words; ++i) {
    uint32_t value;
    std::memcpy(&value, e.address + 4 * i, 4);
    std::snprintf(word, sizeof word, "%08X", value);
    text += word;
  }
  std::snprintf(word, sizeof word, ":%04X", e.port);
  return text + word;
}

bool readProc(const endpoint& self, const endpoint& peer, ULONG& uid) {
  std::ifstream table(peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return false;
  const std::string local = procText(peer), remote = procText(self);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char slot[16], own[64], other[64], state[8], queues[40], timer[40], retransmits[16];
    unsigned long owner = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", slot, own, other, state, queues, timer,
                    retransmits, &owner) != 8)
      continue;
    if (local == own && remote == other) {
      uid = static_cast<ULONG>(owner);
      return true;
    }
  }
  return false;
}

}  // namespace

DWORD PbGetTcpPeerAccount(const sockaddr* local, const sockaddr* remote, PULONG uid) {
  endpoint self, peer;
  if (uid == nullptr || !endpointOf(local, self) || !endpointOf(remote, peer) || self.family != peer.family)
    return ERROR_INVALID_PARAMETER;
  if (askSockDiag(self, peer, *uid) || readProc(self, peer, *uid)) return NO_ERROR;
  return ERROR_NOT_FOUND;
}
