/*
 * Tests how WSAEventSelect ties a socket's network events to an event object, with real sockets on
 * loopback. The fixture opens a listener and an event; a test selects a socket for that event,
 * makes something happen at the other end, waits, and reads the record with WSAEnumNetworkEvents.
 * Enumerating clears both the record and the event, so what a later wait sees was recorded
 * afterwards or is still pending on the socket. Several tests also measure processor time, since a
 * wait that polls in a loop would give the right result and still be wrong.
 */
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

namespace {

// User and system time of the calling thread alone, so other threads do not disturb the measure.
// With 1.2 s user and 0.3 s system it gives 1 * 1000 + 500000 / 1000 = 1500.
long threadCpuMs() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Port 0 lets bind pick a free port, which getsockname then tells.
sockaddr_in loopback(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Each test gets its own listener, port and event. The sockets in `opened` belong to the fixture,
// which closes them in TearDown.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 5), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
  }
  void TearDown() override {
    // The sockets go before the event, so no selection is left on it when it closes.
    for (SOCKET s : opened) closesocket(s);
    closesocket(listener);
    WSACloseEvent(event);
  }

  SOCKET track(SOCKET s) {
    opened.push_back(s);
    return s;
  }
  // The connection completes in the listener's backlog, before anyone accepts it, so one thread
  // can play both ends.
  SOCKET connectBlocking() {
    SOCKET s = track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(port);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
  }
  SOCKET acceptOne() { return track(accept(listener, nullptr, nullptr)); }
  // A connected pair: the accepted end and the client end.
  void pair(SOCKET& server, SOCKET& client) {
    // The client must come first: the listener blocks, and accept would wait for a connection this
    // same thread has yet to make.
    client = connectBlocking();
    server = acceptOne();
    ASSERT_NE(server, INVALID_SOCKET);
  }
  WSANETWORKEVENTS take(SOCKET s, WSAEVENT e) {
    WSANETWORKEVENTS events;
    // Filled with a pattern so that a field the call leaves unwritten cannot pass for a zero.
    memset(&events, 0xAB, sizeof events);
    EXPECT_EQ(WSAEnumNetworkEvents(s, e, &events), 0);
    return events;
  }
  DWORD waitOn(DWORD ms) { return WaitForSingleObject(event, ms); }
  // Closes one of the opened sockets before the test ends.
  void closeEarly(SOCKET s) {
    closesocket(s);
    // The socket must be a tracked one. Forgetting it here keeps TearDown from closing its number
    // a second time, when another socket may have it.
    opened.erase(std::find(opened.begin(), opened.end(), s));
  }
  // The event stays unsignalled for ms and the wait does not spin meanwhile.
  void expectQuietWait(DWORD ms) {
    // A wait of 300 ms that sleeps costs next to nothing; one that spins would use up most of the
    // 300 ms, far over the limit of 50.
    long cpu = threadCpuMs();
    EXPECT_EQ(waitOn(ms), DWORD(WAIT_TIMEOUT));
    EXPECT_LT(threadCpuMs() - cpu, 50);
  }

  SOCKET listener = INVALID_SOCKET;
  int port = 0;
  WSAEVENT event = WSA_INVALID_EVENT;
  std::vector<SOCKET> opened;
};

}  // namespace

TEST_F(Sockets, AcceptIsSignalledAndStaysSoUntilEnumerated) {
  ASSERT_EQ(WSAEventSelect(listener, event, FD_ACCEPT | FD_CLOSE), 0);
  EXPECT_EQ(waitOn(0), DWORD(WAIT_TIMEOUT));
  connectBlocking();
  ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
  // The event is a manual-reset one, so a successful wait does not use up the signal.
  EXPECT_EQ(waitOn(0), WAIT_OBJECT_0);  // still signalled
  EXPECT_EQ(waitOn(0), WAIT_OBJECT_0);
  WSANETWORKEVENTS events = take(listener, event);
  EXPECT_EQ(events.lNetworkEvents, FD_ACCEPT);
  EXPECT_EQ(events.iErrorCode[FD_ACCEPT_BIT], 0);
  // Not accepted yet: the pending connection is recorded again.
  EXPECT_EQ(waitOn(1000), WAIT_OBJECT_0);
  take(listener, event);
  ASSERT_NE(acceptOne(), INVALID_SOCKET);
  // The connection was still pending at the take before, which may have recorded FD_ACCEPT once
  // more. This clears it ahead of the quiet check.
  take(listener, event);
  EXPECT_EQ(waitOn(100), DWORD(WAIT_TIMEOUT));
}

TEST_F(Sockets, ConnectCompletesWithConnectAndOneWrite) {
  SOCKET client = track(socket(AF_INET, SOCK_STREAM, 0));
  // Selecting comes before connect and makes the socket non-blocking, which is why connect may
  // return before it is done.
  ASSERT_EQ(WSAEventSelect(client, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
  EXPECT_EQ(waitOn(50), DWORD(WAIT_TIMEOUT));  // nothing before connect
  sockaddr_in address = loopback(port);
  int result = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result != 0) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);  // selected sockets do not block
  }
  ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
  WSANETWORKEVENTS events = take(client, event);
  EXPECT_EQ(events.lNetworkEvents, FD_CONNECT | FD_WRITE);
  EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], 0);
  // Writable from now on, but FD_WRITE is not recorded again.
  expectQuietWait(300);
  EXPECT_EQ(take(client, event).lNetworkEvents, 0);
}

TEST_F(Sockets, RefusedConnectReportsItsError) {
  // Binding and closing a socket finds a port that was free a moment ago.
  SOCKET unused = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ASSERT_EQ(bind(unused, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(unused, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(unused);  // nobody listens on that port now

  SOCKET client = track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(WSAEventSelect(client, event, FD_CONNECT | FD_WRITE), 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
  WSANETWORKEVENTS events = take(client, event);
  // FD_WRITE was selected too but must not come, as the socket never got connected. The reason is
  // in the error slot of FD_CONNECT.
  EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
  EXPECT_EQ(waitOn(100), DWORD(WAIT_TIMEOUT));
}

TEST_F(Sockets, ReadThenGracefulClose) {
  SOCKET server, client;
  pair(server, client);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  EXPECT_EQ(waitOn(50), DWORD(WAIT_TIMEOUT));
  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
  WSANETWORKEVENTS events = take(server, event);
  EXPECT_EQ(events.lNetworkEvents, FD_READ);
  u_long pending = 0;
  EXPECT_EQ(ioctlsocket(server, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
  char buffer[16];
  EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), 5);
  // All 5 bytes were read, so FD_READ is not recorded again.
  EXPECT_EQ(waitOn(100), DWORD(WAIT_TIMEOUT));

  ASSERT_EQ(send(client, "bye", 3, 0), 3);
  closeEarly(client);
  ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
  events = take(server, event);
  EXPECT_TRUE(events.lNetworkEvents & FD_CLOSE);
  EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], 0);
  // The data and the close may be noticed together or one after the other. If the close came
  // alone, the read must still follow.
  if (!(events.lNetworkEvents & FD_READ)) {
    ASSERT_EQ(waitOn(1000), WAIT_OBJECT_0);
    EXPECT_EQ(take(server, event).lNetworkEvents, FD_READ);
  }
  // The data left behind the close is still reported as readable...
  EXPECT_EQ(waitOn(0), WAIT_OBJECT_0);
  // The take above cleared the record but nobody has received the 3 bytes, so FD_READ returns.
  // FD_CLOSE does not: it is reported once.
  EXPECT_EQ(take(server, event).lNetworkEvents, FD_READ);
  EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), 0);
  // ...and once it is read, the closed socket records nothing more and the
  // wait does not spin on its end of stream.
  expectQuietWait(300);
}

TEST_F(Sockets, ResetReportsCloseWithConnReset) {
  SOCKET server, client;
  pair(server, client);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  // Lingering on with a timeout of zero makes closesocket abort the connection instead of ending
  // it in order.
  linger hard = {1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  closeEarly(client);  // sends RST
  ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
  WSANETWORKEVENTS events = take(server, event);
  EXPECT_TRUE(events.lNetworkEvents & FD_CLOSE);
  EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
  expectQuietWait(300);
}

// A selection of the close alone: data waiting unread signals nothing, the
// peer's end of stream or reset does, once, and nothing spins after it.
TEST_F(Sockets, CloseAloneIsSeenWhileDataWaitsUnread) {
  struct {
    const char* name;
    bool reset;
    int error;
  } cases[] = {{"graceful", false, 0}, {"reset", true, WSAECONNRESET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET server, client;
    pair(server, client);
    ASSERT_EQ(WSAEventSelect(server, event, FD_CLOSE), 0);
    ASSERT_EQ(send(client, "unread", 6, 0), 6);
    EXPECT_EQ(waitOn(200), DWORD(WAIT_TIMEOUT)) << "data is not a close";
    if (c.reset) {
      linger hard = {1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    closeEarly(client);
    ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
    WSANETWORKEVENTS events = take(server, event);
    EXPECT_EQ(events.lNetworkEvents, FD_CLOSE) << "no FD_READ for a selection without it";
    EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], c.error);
    expectQuietWait(300);
    // This server end stays open until TearDown, and the next pass needs the event for another
    // socket. An event still selected for one socket is refused for a second (see
    // BadSelectionsFail).
    WSAEventSelect(server, nullptr, 0);
  }
}

TEST_F(Sockets, WriteOnlyAfterASendThatWouldBlock) {
  SOCKET server, client;
  pair(server, client);
  // Small buffers let the send loop fill the connection after little data.
  int small = 4096;
  setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
  // A connected socket has its first FD_WRITE due at selection.
  ASSERT_EQ(waitOn(1000), WAIT_OBJECT_0);
  EXPECT_EQ(take(server, event).lNetworkEvents, FD_WRITE);
  EXPECT_EQ(waitOn(100), DWORD(WAIT_TIMEOUT));

  // Someone already waits when the send blocks; the wait must notice.
  DWORD waited = 0;
  // Waits with the event unsignalled and FD_WRITE already taken, so only the room made by the
  // drain below can wake it.
  std::thread waiter([&] { waited = WaitForSingleObject(event, 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it be in its poll
  std::vector<char> chunk(65536, 'x');
  long sent = 0;
  for (;;) {
    ssize_t n = send(server, chunk.data(), chunk.size(), 0);
    if (n < 0) break;
    // A non-blocking send may take only part of the chunk, so what it took is counted and the
    // drain knows exactly how much to expect.
    sent += n;
  }
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(GetLastError(), DWORD(WSAEWOULDBLOCK));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));  // still full
  // Drain the client.
  std::vector<char> sink(65536);
  // The client was never selected and blocks in recv, so the loop must stop at the last byte sent.
  // Reading makes room again, which brings the one FD_WRITE.
  while (sent > 0) {
    ssize_t n = recv(client, sink.data(), sink.size(), 0);
    ASSERT_GT(n, 0);
    sent -= n;
  }
  waiter.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(take(server, event).lNetworkEvents, FD_WRITE);
  EXPECT_EQ(waitOn(100), DWORD(WAIT_TIMEOUT));
}

TEST_F(Sockets, SelectionMakesTheSocketNonBlockingUntilCancelled) {
  SOCKET server, client;
  pair(server, client);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  EXPECT_TRUE(fcntl(server, F_GETFL) & O_NONBLOCK);
  char buffer[4];
  EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  u_long blocking = 0;
  // Blocking mode is refused as long as a selection stands. Cancelling it does not restore the
  // mode but makes this same call succeed.
  EXPECT_EQ(ioctlsocket(server, FIONBIO, &blocking), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  ASSERT_EQ(WSAEventSelect(server, nullptr, 0), 0);
  EXPECT_TRUE(fcntl(server, F_GETFL) & O_NONBLOCK);  // cancelling keeps it so
  EXPECT_EQ(ioctlsocket(server, FIONBIO, &blocking), 0);
  EXPECT_FALSE(fcntl(server, F_GETFL) & O_NONBLOCK);
  // The event no longer follows the socket.
  send(client, "x", 1, 0);
  EXPECT_EQ(waitOn(100), DWORD(WAIT_TIMEOUT));
}

TEST_F(Sockets, ClosedSocketNoLongerFeedsTheEvent) {
  SOCKET server, client;
  pair(server, client);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  closeEarly(server);
  send(client, "x", 1, 0);
  expectQuietWait(200);
}

// closesocket ends the selection before the number can be reused: the next
// socket on that number feeds only the event selected for it.
TEST_F(Sockets, AReusedNumberFeedsOnlyItsOwnSelection) {
  SOCKET server, client;
  pair(server, client);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_WRITE | FD_CLOSE), 0);
  ASSERT_EQ(waitOn(1000), WAIT_OBJECT_0);  // its first FD_WRITE
  const SOCKET number = server;
  // Connects before the server end closes. Accept takes the lowest free number: were 9 the
  // server's, a client opened after the close would get 9 itself, and accept another.
  SOCKET nextClient = connectBlocking();
  closeEarly(server);
  // The first FD_WRITE was waited for but never enumerated, so the event is still signalled and
  // would spoil the quiet check.
  WSAResetEvent(event);
  SOCKET reused = acceptOne();
  ASSERT_EQ(reused, number);
  send(nextClient, "x", 1, 0);
  // The reused number has data waiting but no selection of its own yet, so the old event must not
  // stir.
  expectQuietWait(200);
  WSAEVENT own = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(reused, own, FD_READ | FD_WRITE), 0);
  EXPECT_EQ(WaitForSingleObject(own, 1000), WAIT_OBJECT_0);
  // The byte had arrived before the selection and the socket is writable, so both are due at once.
  EXPECT_EQ(take(reused, own).lNetworkEvents, FD_READ | FD_WRITE);
  expectQuietWait(100);
  WSACloseEvent(own);
}

TEST_F(Sockets, LowestIndexWinsOverASocketEvent) {
  SOCKET server, client;
  pair(server, client);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  // An auto-reset event: the first wait reports index 0 and uses it up, which leaves the socket's
  // event at index 1 for the second.
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  send(client, "x", 1, 0);
  SetEvent(wake);
  HANDLE handles[2] = {wake, event};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 1000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(take(server, event).lNetworkEvents, FD_READ);
  CloseHandle(wake);
}

TEST_F(Sockets, BadSelectionsFail) {
  SOCKET server, client;
  pair(server, client);
  // A pipe end is an open descriptor but no socket, which sets it apart from the invalid one.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  WSAEVENT other = WSACreateEvent();
  // Ties `other` to the client, so that selecting it for the server is refused below.
  ASSERT_EQ(WSAEventSelect(client, other, FD_READ), 0);
  HANDLE closed = WSACreateEvent();
  WSACloseEvent(closed);
  WSANETWORKEVENTS events;
  // Each call's error is read right after it.
  struct Call {
    const char* name;
    // Run from the loop, not while the table is built, so that no later call can overwrite the
    // error.
    std::function<int()> call;
    int error;
  } calls[] = {
      {"not a socket", [&] { return WSAEventSelect(pipeEnds[0], event, FD_READ); }, WSAENOTSOCK},
      {"closed descriptor", [&] { return WSAEventSelect(INVALID_SOCKET, event, FD_READ); }, WSAENOTSOCK},
      {"closed event", [&] { return WSAEventSelect(server, closed, FD_READ); }, WSAEINVAL},
      {"event of another socket", [&] { return WSAEventSelect(server, other, FD_READ); }, WSAEINVAL},
      {"enumerate a non-socket", [&] { return WSAEnumNetworkEvents(pipeEnds[0], event, &events); }, WSAENOTSOCK},
      {"enumerate into nothing", [&] { return WSAEnumNetworkEvents(server, event, nullptr); }, WSAEFAULT},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.error);
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  WSAEventSelect(client, nullptr, 0);
  WSACloseEvent(other);
}

TEST_F(Sockets, DatagramReadNeedsNoConnection) {
  SOCKET receiver = track(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address = loopback(0);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // The address now holds the port bind picked and serves as the destination of sendto below.
  getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(WSAEventSelect(receiver, event, FD_READ), 0);
  EXPECT_EQ(waitOn(50), DWORD(WAIT_TIMEOUT));
  SOCKET sender = track(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
  ASSERT_EQ(waitOn(2000), WAIT_OBJECT_0);
  EXPECT_EQ(take(receiver, event).lNetworkEvents, FD_READ);
}
