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
  tcp_socket notListening(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(notListening.accept());
}

TEST(Socket, HardwareAddressOfANeighbourIsUpperCaseHex) {
  // A peer on the network is looked up in the kernel's neighbour table.
  std::ifstream in("/proc/net/arp");
  std::string line, ip, type, flags, mac, mask, device;
  std::getline(in, line);
  bool found = false;
  while (in >> ip >> type >> flags >> mac >> mask >> device)
    if (std::stoul(flags, nullptr, 16) & 0x2) {
      found = true;
      break;
    }
  if (!found) GTEST_SKIP() << "no resolved neighbour here";

  tcp_socket s(INVALID_SOCKET);
  auto* address = reinterpret_cast<sockaddr_in*>(&s.peerAddress);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &address->sin_addr);
  s.peerHardwareAddress();
  for (auto& ch : mac) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(s.hardwareAddressText, mac);
}

TEST(Socket, SendOfNothingReturnsZero) {
  tcp_socket closed(INVALID_SOCKET);
  EXPECT_EQ(closed.send("x", 0, 0), 0);
}

TEST(Socket, SendToASlowReaderWritesEverything) {
  listener l;
  pair p(l);
  makeNonBlocking(p.server->sock);
  const std::string data(4 * 1024 * 1024, 'z');
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    std::string got = p.read(data.size(), 20000);
    received = got.size();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.server->send(data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
  reader.join();
  EXPECT_EQ(received.load(), data.size());
}

TEST(Socket, SendToAPeerThatNeverReadsGivesUp) {
  listener l;
  pair p(l);
  makeNonBlocking(p.server->sock);
  const std::string data(64 * 1024 * 1024, 'z');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.server->send(data.data(), static_cast<int>(data.size()), 0), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT) << "not a would-block, which callers would retry";
  EXPECT_GE(waited, std::chrono::milliseconds(tcp_socket::sendTimeout - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(tcp_socket::sendTimeout + 5000));
}

TEST(Socket, TakeoverKeepsTheConnection) {
  listener l;
  pair p(l);
  smart_ptr<tcp_socket> taken;
  SOCKET handle = p.server->sock;
  {
    smart_ptr<tcp_socket> old = p.server;
    p.server = nullptr;
    taken = new tcp_socket(*old);
    EXPECT_EQ(old->sock, INVALID_SOCKET);
    EXPECT_EQ(taken->sock, handle);
    EXPECT_EQ(taken->addressText, "127.0.0.1");
    EXPECT_EQ(taken->hardwareAddressText, "localhost");
  }  // the old object is gone and must not have closed anything
  p.write("ping");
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
  EXPECT_TRUE(l.socket->accept());

  // A port nobody listens on: the listener's own port once it is closed.
  sockaddr_storage gone = l.bound;
  socklen_t goneLength = l.boundLength;
  l.socket->close();
  tcp_socket refused(INVALID_SOCKET);
  stderrCapture capture;
  EXPECT_EQ(refused.connect(reinterpret_cast<const sockaddr*>(&gone), goneLength), -1);
  const std::string logged = capture.finish();
  EXPECT_NE(refused.sock, INVALID_SOCKET) << "made on demand";
  EXPECT_NE(logged.find("pressbridge::socket::connect:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("connect failed: 10061"), std::string::npos) << logged;  // WSAECONNREFUSED
}
