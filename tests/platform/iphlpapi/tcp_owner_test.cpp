// The account behind the other end of a loopback connection, from the
// kernel's answer for that one socket; a closed end names nobody.
#include <iphlpapi.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "iphlpapi/tcp_owner.h"

namespace {

// The loopback address of the family, port 0; its length.
socklen_t loopbackAddress(int family, sockaddr_storage& address) {
  // The port is not set here: callers pass zeroed storage, and bind takes port 0 as a request for
  // any free port.
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(address);
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return sizeof(sockaddr_in6);
}

// A listener and one accepted connection to it on a loopback address; the
// client's socket is made under `account` (its thread's file-system uid).
struct loopbackPair {
  // -1 marks a descriptor that was never opened, and the destructor skips it. The constructor
  // returns early on failure, so accepted >= 0 tells a test that the whole setup worked.
  int listener = -1, client = -1, accepted = -1;
  sockaddr_storage local{}, remote{};  // as the accepting side sees them

  loopbackPair(int family, int account) {
    sockaddr_storage any{};
    socklen_t length = loopbackAddress(family, any);
    listener = ::socket(family, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&any), length) != 0 || ::listen(listener, 4) != 0) return;
    // Reads back the port that the kernel chose, which connect needs below.
    getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
    // setfsuid returns the previous id, not an error code, and changes the calling thread alone.
    // The socket takes its owner at creation, so the id is switched for that one call and put back
    // before connect.
    const int previous = setfsuid(static_cast<uid_t>(account));
    client = ::socket(family, SOCK_STREAM, 0);
    setfsuid(static_cast<uid_t>(previous));
    // The kernel completes the handshake for a listening socket by itself, so connect returns
    // before accept is called and one thread can play both ends.
    if (::connect(client, reinterpret_cast<sockaddr*>(&any), length) != 0) return;
    socklen_t remoteLength = sizeof remote;
    accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&remote), &remoteLength);
    socklen_t localLength = sizeof local;
    getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength);
  }
  ~loopbackPair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  // Asks from the accepting side: local is its own end and remote is the client's, so the account
  // given back is the client's.
  DWORD owner(ULONG& uid) const {
    return PbGetTcpPeerAccount(reinterpret_cast<const sockaddr*>(&local), reinterpret_cast<const sockaddr*>(&remote),
                               &uid);
  }
};

}  // namespace

TEST(TcpPeerAccount, NamesTheAccountOfAnOpenEndOnlyWhileItIsOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "a socket of another account needs root";
  const struct {
    const char* name;
    int family;
    bool closeClient;  // its program closes it: the kernel names root then
    DWORD result;
  } cases[] = {
      {"IPv4, open", AF_INET, false, NO_ERROR},
      {"IPv6, open", AF_INET6, false, NO_ERROR},
      {"IPv4, closed by its program", AF_INET, true, ERROR_NOT_FOUND},
      {"IPv6, closed by its program", AF_INET6, true, ERROR_NOT_FOUND},
  };
  // Differs from root's 0 and from the 99 that uid starts with, so neither a default nor an
  // untouched output can pass for the answer.
  constexpr int account = 61234;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loopbackPair pair(c.family, account);
    ASSERT_GE(pair.accepted, 0);
    // The accepted end stays open, so the kernel still knows the connection, but no program holds
    // the client's end any more.
    if (c.closeClient) {
      ::close(pair.client);
      // Keeps the destructor from closing the number a second time, when it might already belong
      // to another descriptor.
      pair.client = -1;
    }
    ULONG uid = 99;
    EXPECT_EQ(pair.owner(uid), c.result);
    if (c.result == NO_ERROR) {
      EXPECT_EQ(uid, static_cast<ULONG>(account));
    }
  }
}

// The kernel's "no such socket" is final: the tables, a line per socket of
// the computer, are not read after it.
TEST(TcpPeerAccount, TheKernelsNoIsFinal) {
  // Uses the test's own account, so setfsuid changes nothing and root is not needed.
  loopbackPair pair(AF_INET, static_cast<int>(geteuid()));
  ASSERT_GE(pair.accepted, 0);
  // A copy, so pair.remote stays as the kernel gave it.
  auto made = reinterpret_cast<sockaddr_in&>(pair.remote);
  // XOR with a value other than zero always gives a different port: 40000 (0x9C40) becomes 50714
  // (0xC61A). The rest still matches the real connection.
  made.sin_port = htons(static_cast<unsigned short>(ntohs(made.sin_port) ^ 0x5a5a));
  ULONG uid = 0;
  // The query itself must say absent, and not unavailable; the public call then turns that into
  // ERROR_NOT_FOUND.
  EXPECT_EQ(pb_iphlpapi::askSockDiag(reinterpret_cast<const sockaddr*>(&pair.local),
                                     reinterpret_cast<const sockaddr*>(&made), uid),
            pb_iphlpapi::diag_answer::absent);
  EXPECT_EQ(PbGetTcpPeerAccount(reinterpret_cast<const sockaddr*>(&pair.local),
                                reinterpret_cast<const sockaddr*>(&made), &uid),
            static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(PbGetTcpPeerAccount(reinterpret_cast<const sockaddr*>(&pair.local), nullptr, &uid),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TcpPeerAccount, ReadsTheKernelsReply) {
  // After the header comes either an error or a socket entry, so the two share their place as they
  // do in a real reply.
  struct {
    nlmsghdr header;
    union {
      nlmsgerr error;
      inet_diag_msg entry;
    };
  } reply{};
  // The kernel sends errno values negated: ENOENT goes out as -ENOENT. Clearing reply first
  // removes what the previous case left.
  auto errorReply = [&](int error) {
    reply = {};
    reply.header.nlmsg_type = NLMSG_ERROR;
    reply.header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
    reply.error.error = -error;
  };
  // Ports travel in network byte order. Inode 0 marks a socket that no program holds, which is how
  // an orphan differs from a socket that root really owns.
  auto entryReply = [&](unsigned short sport, unsigned short dport, unsigned uid, unsigned inode) {
    reply = {};
    reply.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    reply.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
    reply.entry.id.idiag_sport = htons(sport);
    reply.entry.id.idiag_dport = htons(dport);
    reply.entry.idiag_uid = uid;
    reply.entry.idiag_inode = inode;
  };
  using pb_iphlpapi::diag_answer;
  // The cases share one reply, so each builds it by calling make just before it is read. An answer
  // about other ports proves nothing about the socket asked for, hence unavailable and not absent.
  const struct {
    const char* name;
    std::function<void()> make;
    diag_answer answer;
    ULONG uid;
  } cases[] = {
      {"the socket with an owner", [&] { entryReply(40000, 6631, 1000, 777); }, diag_answer::found, 1000},
      {"no such socket", [&] { errorReply(ENOENT); }, diag_answer::absent, 5},
      {"an orphan, which names root", [&] { entryReply(40000, 6631, 0, 0); }, diag_answer::absent, 5},
      {"another socket's ports", [&] { entryReply(40001, 6631, 1000, 777); }, diag_answer::unavailable, 5},
      {"a kernel without the query", [&] { errorReply(EOPNOTSUPP); }, diag_answer::unavailable, 5},
      {"a refusal", [&] { errorReply(EPERM); }, diag_answer::unavailable, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The cases that find no owner expect this 5 back: uid is written only when the answer is
    // found.
    ULONG uid = 5;
    EXPECT_EQ(pb_iphlpapi::readDiagReply(&reply, reply.header.nlmsg_len, 40000, 6631, uid), c.answer);
    EXPECT_EQ(uid, c.uid);
  }
}

// A connection still in its listener's queue has no owner of its own; the
// desktop program then asks who listens there.
TEST(TcpListenerAccount, NamesWhoListensWhileAConnectionWaitsInTheQueue) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int listener = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length = loopbackAddress(family, address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(family, SOCK_STREAM, 0);
    // Succeeds without any accept: the kernel finishes the handshake and keeps the connection in
    // the listener's queue.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    // The client's own address serves as the near end and the listener's as the far end, so the
    // question is who holds the queued end.
    getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength);
    ULONG uid = 5;
    // Not accepted: the queued end is nobody's yet.
    EXPECT_EQ(PbGetTcpPeerAccount(reinterpret_cast<sockaddr*>(&own), reinterpret_cast<sockaddr*>(&address), &uid),
              static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(PbGetTcpListenerAccount(reinterpret_cast<sockaddr*>(&address), &uid), static_cast<DWORD>(NO_ERROR));
    // This process made the listener, so its own account is the answer.
    EXPECT_EQ(uid, static_cast<ULONG>(getuid()));
    ::close(listener);
    // With the listener closed nobody listens at that address, although the client's socket is
    // still open.
    EXPECT_EQ(PbGetTcpListenerAccount(reinterpret_cast<sockaddr*>(&address), &uid),
              static_cast<DWORD>(ERROR_NOT_FOUND));
    ::close(client);
  }
}
