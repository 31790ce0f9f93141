/*
 * Checks Winsock calls carried out on POSIX descriptors, with errno feeding WSAGetLastError. The
 * socket tests build a connected AF_UNIX pair, provoke a failure and read its code straight
 * afterwards, before another call can replace it.
 */
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>

TEST(Winsock, StartupReportsVersionTwoTwo) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 1), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(Winsock, LastErrorMapsErrno) {
  // Several errno values share one code, so the mapping can't be reversed: EPIPE and ECONNRESET
  // both give WSAECONNRESET. EINPROGRESS becomes WSAEWOULDBLOCK, which Winsock reports for a
  // non-blocking connect under way.
  struct Case {
    int error;
    int code;
  } cases[] = {
      {EWOULDBLOCK, WSAEWOULDBLOCK}, {EINPROGRESS, WSAEWOULDBLOCK}, {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNRESET, WSAECONNRESET},   {EPIPE, WSAECONNRESET},        {ENOTSOCK, WSAENOTSOCK},
      {EBADF, WSAENOTSOCK},          {EADDRINUSE, WSAEADDRINUSE},   {ETIMEDOUT, WSAETIMEDOUT},
      {ENOTCONN, WSAENOTCONN},       {EINTR, WSAEINTR},             {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Set after the trace message is built, since that work may itself change errno.
    errno = c.error;
    EXPECT_EQ(WSAGetLastError(), c.code);
  }
  WSASetLastError(WSAEWOULDBLOCK);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(GetLastError(), DWORD(WSAEWOULDBLOCK));
  WSASetLastError(WSANOTINITIALISED);  // no errno of its own
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Winsock, SendToAGonePeerFailsWithoutSignal) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  // With its peer closed, the send below meets EPIPE, hence WSAECONNRESET.
  closesocket(ends[1]);
  struct sigaction old;
  // A null new action only reads the current disposition.
  sigaction(SIGPIPE, nullptr, &old);
  ASSERT_EQ(old.sa_handler, SIG_DFL);  // a SIGPIPE would end this test
  EXPECT_EQ(send(ends[0], "x", 1, 0), -1);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(GetLastError(), DWORD(WSAECONNRESET));
  closesocket(ends[0]);
}

TEST(Winsock, IoctlsocketAndClosesocketErrors) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  u_long on = 1;
  EXPECT_EQ(ioctlsocket(ends[0], FIONBIO, &on), 0);
  EXPECT_TRUE(fcntl(ends[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(send(ends[1], "abc", 3, 0), 3);
  u_long pending = 0;
  EXPECT_EQ(ioctlsocket(ends[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 3u);
  EXPECT_EQ(ioctlsocket(ends[0], FIONREAD, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(ioctlsocket(ends[0], 0x7777, &on), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(closesocket(ends[0]), 0);
  // The descriptor is already closed, so EBADF becomes WSAENOTSOCK. Open nothing between the two
  // closes: the number could be reused.
  EXPECT_EQ(closesocket(ends[0]), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  closesocket(ends[1]);
}
