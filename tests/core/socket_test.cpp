/*
 * Runs the socket class against real loopback connections: peer addresses, queued sending,
 * disconnection of stalled peers, takeover, close and connect. Most tests open a listener and take
 * a connected pair from it, with the class under test on the server side and plain reads and
 * writes on the client side. Queued output and time-outs make progress only while the test's own
 * thread is inside runUntil, so a blocking client read there needs a second thread.
 */
#include "core/socket.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include "core/net_fixture.h"
#include "core/stderr_capture.h"

using net_fixture::listener;
using net_fixture::pair;
using pressbridge::smart_ptr;
// ::socket is the system call; the class gets a name of its own here.
using tcp_socket = pressbridge::socket;

namespace {

void makeNonBlocking(SOCKET fd) {
  u_long on = 1;
  ioctlsocket(fd, FIONBIO, &on);
}

}  // namespace

TEST(Socket, AcceptedConnectionsKnowTheirPeer) {
  struct {
    int family;
    const char* addressText;
    const char* hardwareAddressText;
  } cases[] = {
      {AF_INET, "127.0.0.1", "localhost"},  // this computer has no Ethernet address for itself
      {AF_INET6, "::1", ""},                // none looked up for IPv6 peers
  };
  for (auto& c : cases) {
    listener l(c.family);
    pair p(l);
    ASSERT_TRUE(p.server) << c.addressText;
    EXPECT_EQ(p.server->addressText, c.addressText) << "the address alone, without the port";
    EXPECT_EQ(p.server->hardwareAddressText, c.hardwareAddressText);
    EXPECT_EQ(p.server->peerAddress.ss_family, c.family);
    EXPECT_GT(p.server->peerAddressLength, 0);
  }
}

TEST(Socket, AcceptFailureGivesNull) {
  // A stream socket on which listen was never called: the system's accept fails on it, and the
  // wrapper turns that failure into a null pointer.
  tcp_socket notListening(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(notListening.accept());
}

TEST(Socket, HardwareAddressOfANeighbourIsUpperCaseHex) {
  // A peer on the network is looked up in the kernel's neighbour table.
  std::ifstream in("/proc/net/arp");
  std::string line, ip, type, flags, mac, mask, device;
  std::getline(in, line);
  bool found = false;
  // The getline above dropped the heading row. Flags are hexadecimal text and bit 0x2 marks a
  // completed entry: "0x6" passes, "0x0" does not. Leaving the loop at the first match keeps its
  // ip and mac for the checks below.
  while (in >> ip >> type >> flags >> mac >> mask >> device)
    if (std::stoul(flags, nullptr, 16) & 0x2) {
      found = true;
      break;
    }
  if (!found) GTEST_SKIP() << "no resolved neighbour here";

  // No connection is needed: the lookup works from peerAddress alone, filled in by hand here.
  tcp_socket s(INVALID_SOCKET);
  auto* address = reinterpret_cast<sockaddr_in*>(&s.peerAddress);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &address->sin_addr);
  s.peerHardwareAddress();
  // The kernel prints the address in lower case. The cast matters because toupper is undefined for
  // negative char values.
  for (auto& ch : mac) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(s.hardwareAddressText, mac);
}

TEST(Socket, SendOfNothingReturnsZero) {
  tcp_socket closed(INVALID_SOCKET);
  // A length of zero gives 0 even without a descriptor, whereas sending one byte on a closed
  // socket gives -1.
  EXPECT_EQ(closed.send("x", 0, 0), 0);
}

// The send never waits: what the peer cannot take yet is queued and goes
// out, in order, as the peer reads.
TEST(Socket, SendToASlowReaderQueuesAndDeliversInOrder) {
  listener l;
  pair p(l);
  net_fixture::watched w(p.server);
  std::string data;
  // Running numbers ("0,1,2,...") make each stretch of the text differ, so a lost, repeated or
  // swapped block shows in the final comparison.
  for (int i = 0; data.size() < 4 * 1024 * 1024; ++i) data += std::to_string(i) + ",";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.server->send(data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
  EXPECT_EQ(p.server->send("end", 3, 0), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_GT(p.server->queuedOutput(), 0u) << "more than the socket buffers";
  std::atomic<bool> done{false};
  std::string got;
  // Only this thread touches got until the join. An empty read ends the loop and still sets done,
  // so a broken connection fails the comparison instead of using up the 30 seconds.
  std::thread reader([&] {
    while (got.size() < data.size() + 3) {
      std::string part = p.read(std::min<size_t>(64 * 1024, data.size() + 3 - got.size()), 20000);
      if (part.empty()) break;
      got += part;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  EXPECT_TRUE(net_fixture::runUntil([&] { return done.load(); }, 30000));
  reader.join();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of over 4 MiB.
  EXPECT_TRUE(got == data + "end");
  EXPECT_EQ(p.server->queuedOutput(), 0u);
}

TEST(Socket, APeerThatNeverReadsIsDisconnected) {
  const int saved = tcp_socket::sendTimeout;
  // The time-out is static and so applies to every socket in the process; the old value is put
  // back at the end.
  tcp_socket::sendTimeout = 1000;
  // Over the cap at once: refused and closed, nothing half sent.
  {
    listener l;
    pair p(l);
    net_fixture::watched w(p.server);
    // The kernel's buffers take the first megabytes.
    const std::string chunk(1024 * 1024, 'z');
    // Stops at the first chunk that leaves something queued. The bound of 64 chunks keeps the loop
    // finite if the queue stays empty.
    for (int i = 0; i < 64 && p.server->queuedOutput() == 0; ++i)
      ASSERT_EQ(p.server->send(chunk.data(), static_cast<int>(chunk.size()), 0), static_cast<int>(chunk.size()));
    ASSERT_GT(p.server->queuedOutput(), 0u);
    // At least one byte is already queued, so outputCap more bytes must exceed the cap.
    const std::string data(tcp_socket::outputCap, 'z');
    EXPECT_EQ(p.server->send(data.data(), static_cast<int>(data.size()), 0), -1);
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    EXPECT_EQ(p.server->sock, INVALID_SOCKET);
    EXPECT_EQ(p.server->send("x", 1, 0), -1);
  }
  // Under the cap but never taken: closed once nothing moved for the time-out.
  {
    listener l;
    pair p(l);
    net_fixture::watched w(p.server);
    const std::string data(4 * 1024 * 1024, 'z');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.server->send(data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
    EXPECT_TRUE(net_fixture::runUntil([&] { return w.closed(); }, 5000));
    const auto waited = std::chrono::steady_clock::now() - start;
    // With a time-out of 1000 ms, 900 leaves room for timer granularity and 3000 for a slow
    // machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
  }
  tcp_socket::sendTimeout = saved;
}

TEST(Socket, TakeoverKeepsTheConnection) {
  listener l;
  pair p(l);
  smart_ptr<tcp_socket> taken;
  SOCKET handle = p.server->sock;
  {
    // Clearing p.server makes old the last reference, so the object is destroyed at the closing
    // brace.
    smart_ptr<tcp_socket> old = p.server;
    p.server = nullptr;
    // This constructor takes over rather than copies: the source is left with INVALID_SOCKET, and
    // its destructor has no descriptor to close.
    taken = new tcp_socket(*old);
    EXPECT_EQ(old->sock, INVALID_SOCKET);
    EXPECT_EQ(taken->sock, handle);
    EXPECT_EQ(taken->addressText, "127.0.0.1");
    EXPECT_EQ(taken->hardwareAddressText, "localhost");
  }  // the old object is gone and must not have closed anything
  p.write("ping");
  // Zeroed and larger than the message, so the four bytes received are followed by a terminator
  // for the string comparison.
  char buffer[8] = {};
  EXPECT_EQ(taken->recv(buffer, sizeof buffer, 0), 4);
  EXPECT_STREQ(buffer, "ping");
  EXPECT_EQ(taken->send("pong", 4, 0), 4);
  EXPECT_EQ(p.read(4), "pong");
}

TEST(Socket, CloseEndsTheConnectionOnce) {
  listener l;
  pair p(l);
  EXPECT_EQ(p.server->close(), 0);
  EXPECT_EQ(p.server->sock, INVALID_SOCKET);
  EXPECT_EQ(p.server->close(), 0);
  EXPECT_EQ(p.read(1, 2000), "") << "the client sees the end of the stream";
}

TEST(Socket, ConnectReachesAListenerAndReportsFailure) {
  listener l;
  tcp_socket client;
  ASSERT_NE(client.sock, INVALID_SOCKET) << "a new IPv4 stream socket";
  EXPECT_EQ(client.connect(reinterpret_cast<const sockaddr*>(&l.bound), l.boundLength), 0);
  // The connect above could finish first because the kernel completes connections into the listen
  // queue before accept is called.
  EXPECT_TRUE(l.socket->accept());

  // A port nobody listens on: the listener's own port once it is closed.
  sockaddr_storage gone = l.bound;
  socklen_t goneLength = l.boundLength;
  l.socket->close();
  tcp_socket refused(INVALID_SOCKET);
  stderrCapture capture;
  EXPECT_EQ(refused.connect(reinterpret_cast<const sockaddr*>(&gone), goneLength), -1);
  // Standard error is restored before the checks; the capture's destructor then finds nothing left
  // to do.
  const std::string logged = capture.finish();
  EXPECT_NE(refused.sock, INVALID_SOCKET) << "made on demand";
  EXPECT_NE(logged.find("pressbridge::socket::connect:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("connect failed: 10061"), std::string::npos) << logged;  // WSAECONNREFUSED
}
