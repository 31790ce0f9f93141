// The local account behind the other end of a loopback TCP connection: the
// kernel knows who made each socket. Asked by the exact connection through
// sock_diag; /proc/net/tcp{,6} only where that query is not to be had.
#include <iphlpapi.h>
#include <arpa/inet.h>
#include <cerrno>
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
#include "iphlpapi/tcp_owner.h"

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

}  // namespace

namespace pb_iphlpapi {

// The socket whose own end is `peer` and whose other end is `self`, asked
// of the kernel for that one socket.
diag_answer askSockDiag(const sockaddr* local, const sockaddr* remote, ULONG& uid) {
  endpoint self, peer;
  if (!endpointOf(local, self) || !endpointOf(remote, peer) || self.family != peer.family)
    return diag_answer::unavailable;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return diag_answer::unavailable;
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
  diag_answer answer = diag_answer::unavailable;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = ::recv(fd, reply, sizeof reply, 0);
    if (length > 0) answer = readDiagReply(reply, static_cast<size_t>(length), peer.port, self.port, uid);
  }
  ::close(fd);
  return answer;
}

diag_answer readDiagReply(const void* data, size_t length, unsigned short peerPort, unsigned short selfPort,
                          ULONG& uid) {
  auto* header = static_cast<const nlmsghdr*>(data);
  int left = static_cast<int>(length);
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return diag_answer::unavailable;
      // ENOENT: no socket of this computer is that end, which is final: the
      // tables would say no more. Anything else (a kernel without the
      // query, a refusal) leaves the question open.
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      return error->error == -ENOENT ? diag_answer::absent : diag_answer::unavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (ntohs(entry->id.idiag_sport) != peerPort || ntohs(entry->id.idiag_dport) != selfPort) continue;
    // A socket whose program has closed it (or one in TIME_WAIT) has no
    // inode and the kernel names root as its owner: nobody is there.
    if (entry->idiag_inode == 0) return diag_answer::absent;
    uid = entry->idiag_uid;
    return diag_answer::found;
  }
  return diag_answer::unavailable;
}

}  // namespace pb_iphlpapi

namespace {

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

// One row of /proc/net/tcp{,6}: the fields the lookups read.
struct procRow {
  std::string own, other, state;
  unsigned long owner = 0, inode = 0;
};

// Calls `row` for each row of the table until it returns false.
template <typename Visit>
void readProcRows(const char* path, Visit row) {
  std::ifstream table(path);
  if (!table) return;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char slot[16], own[64], other[64], state[8], queues[40], timer[40], retransmits[16];
    procRow r;
    unsigned long timeouts = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu %lu %lu", slot, own, other, state, queues,
                    timer, retransmits, &r.owner, &timeouts, &r.inode) != 10)
      continue;
    r.own = own;
    r.other = other;
    r.state = state;
    if (!row(r)) return;
  }
}

bool readProc(const endpoint& self, const endpoint& peer, ULONG& uid) {
  const std::string local = procText(peer), remote = procText(self);
  bool found = false;
  readProcRows(peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", [&](const procRow& r) {
    if (local != r.own || remote != r.other) return true;
    // Closed by its program: root is named, nobody is there.
    found = r.inode != 0;
    if (found) uid = static_cast<ULONG>(r.owner);
    return false;
  });
  return found;
}

// The owners of the listeners on `port` at one of `addresses` in one table;
// false when they are of several accounts.
bool readProcListeners(const char* path, const std::string* addresses, int count, unsigned short port, bool& found,
                       ULONG& uid) {
  char portText[8];
  std::snprintf(portText, sizeof portText, ":%04X", port);
  bool alone = true;
  readProcRows(path, [&](const procRow& r) {
    if (r.state != "0A" || r.inode == 0) return true;  // 0A: listening
    bool matches = false;
    for (int i = 0; i < count; ++i) matches = matches || addresses[i] + portText == r.own;
    if (!matches) return true;
    if (found && uid != static_cast<ULONG>(r.owner)) return alone = false;
    found = true;
    uid = static_cast<ULONG>(r.owner);
    return true;
  });
  return alone;
}

}  // namespace

DWORD PbGetTcpListenerAccount(const sockaddr* address, PULONG uid) {
  endpoint e;
  if (uid == nullptr || !endpointOf(address, e)) return ERROR_INVALID_PARAMETER;
  const std::string own = procText(e);
  const std::string exact = own.substr(0, own.size() - 5);
  const std::string any4 = "00000000", any6 = "00000000000000000000000000000000";
  bool found = false;
  ULONG owner = 0;
  bool alone = true;
  if (e.family == AF_INET) {
    const std::string four[] = {exact, any4};
    alone = readProcListeners("/proc/net/tcp", four, 2, e.port, found, owner);
    const std::string six[] = {any6};
    alone = alone && readProcListeners("/proc/net/tcp6", six, 1, e.port, found, owner);
  } else {
    const std::string six[] = {exact, any6};
    alone = readProcListeners("/proc/net/tcp6", six, 2, e.port, found, owner);
  }
  if (!alone || !found) return ERROR_NOT_FOUND;
  *uid = owner;
  return NO_ERROR;
}

DWORD PbGetTcpPeerAccount(const sockaddr* local, const sockaddr* remote, PULONG uid) {
  endpoint self, peer;
  if (uid == nullptr || !endpointOf(local, self) || !endpointOf(remote, peer) || self.family != peer.family)
    return ERROR_INVALID_PARAMETER;
  // The tables are read only where the kernel cannot be asked: a scan costs
  // a line per socket of the computer.
  switch (pb_iphlpapi::askSockDiag(local, remote, *uid)) {
    case pb_iphlpapi::diag_answer::found:
      return NO_ERROR;
    case pb_iphlpapi::diag_answer::absent:
      return ERROR_NOT_FOUND;
    case pb_iphlpapi::diag_answer::unavailable:
      break;
  }
  return readProc(self, peer, *uid) ? NO_ERROR : ERROR_NOT_FOUND;
}
