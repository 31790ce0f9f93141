// WSAAsyncSelect on the window messages of the Qt half: a selection of the
// close alone posts nothing for data left unread, and one FD_CLOSE (with the
// reset's error) when the peer goes.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "user32/window.h"

namespace {

// Numbers from WM_APP up are left to applications, so this one does not collide with a system
// message.
constexpr UINT socketMessage = WM_APP + 1;

// Creates the application object on the first call and shares it between the tests.
// QCoreApplication keeps referring to argc and argv, so they are static and live as long as it
// does.
QCoreApplication& application() {
  static int argc = 1;
  static char program[] = "test";
  static char* argv[] = {program, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the Qt event loop while waiting, because messages reach the window procedure only when
// events are processed. The condition is tested before the clock, so one that already holds
// succeeds at once. The tests use it both ways: a long limit where a message must come, 300 ms
// where none may.
bool waitFor(const std::function<bool()>& condition, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(1000);
  }
  return true;
}

// A connected loopback pair: the accepted end and the client end.
void connectedPair(int& server, int& client) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  // The port stays 0 from the initialisation, which lets the system choose a free one; getsockname
  // below reads it back for the client to connect to.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connecting first and accepting afterwards works in a single thread, because the system
  // completes the connection in the listener's backlog.
  server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(server, 0);
}

// One posted notification taken apart: the socket from wParam, the event and the error from the
// two halves of lParam.
struct message {
  WPARAM socket;
  int event;
  int error;
};

TEST(AsyncSelect, CloseAloneIsPostedOnceAndDataIsNot) {
  application();
  struct {
    const char* name;
    bool reset;
    int error;
  } cases[] = {{"graceful", false, 0}, {"reset", true, WSAECONNRESET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<message> seen;
    // The procedure holds seen by reference, so the window is destroyed at the end of the pass,
    // before seen goes away.
    HWND window = pb::user::createWindow(nullptr,
                                         [&](UINT m, WPARAM w, LPARAM l) -> LRESULT {
                                           if (m == socketMessage)
                                             seen.push_back({w, WSAGETSELECTEVENT(l), WSAGETSELECTERROR(l)});
                                           return 0;
                                         },
                                         nullptr, 0);
    ASSERT_NE(window, nullptr);
    int server = -1, client = -1;
    connectedPair(server, client);
    ASSERT_EQ(WSAAsyncSelect(server, window, socketMessage, FD_CLOSE), 0);
    ASSERT_EQ(::send(client, "unread", 6, 0), 6);
    // Here the full 300 ms have to pass, since only the elapsed time shows that nothing was
    // posted.
    EXPECT_FALSE(waitFor([&] { return !seen.empty(); }, 300)) << "data is not a close";
    if (c.reset) {
      // Lingering switched on with a time of zero makes close reset the connection instead of
      // ending it in order, which the other side sees as WSAECONNRESET.
      linger hard = {1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(client);
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }, 2000));
    EXPECT_EQ(seen[0].socket, static_cast<WPARAM>(server));
    EXPECT_EQ(seen[0].event, FD_CLOSE);
    EXPECT_EQ(seen[0].error, c.error);
    EXPECT_FALSE(waitFor([&] { return seen.size() > 1; }, 300)) << "told once";
    // The data is still there for whoever reads it after all.
    char buffer[16];
    // Only the orderly close is checked for the six bytes of "unread"; after a reset the receiver
    // cannot count on pending data.
    if (!c.reset) EXPECT_EQ(::recv(server, buffer, sizeof buffer, 0), 6);
    // An event mask of 0 cancels the selection, and it must do so while the socket and the window
    // still exist.
    WSAAsyncSelect(server, window, 0, 0);
    ::close(server);
    pb::user::destroyWindow(window);
  }
}

// Beside reading, data is posted as FD_READ as before.
TEST(AsyncSelect, ReadingSelectionPostsData) {
  application();
  std::vector<message> seen;
  HWND window = pb::user::createWindow(nullptr,
                                       [&](UINT m, WPARAM w, LPARAM l) -> LRESULT {
                                         if (m == socketMessage)
                                           seen.push_back({w, WSAGETSELECTEVENT(l), WSAGETSELECTERROR(l)});
                                         return 0;
                                       },
                                       nullptr, 0);
  int server = -1, client = -1;
  connectedPair(server, client);
  // With FD_READ selected too, the one byte sent below must be posted, where the close-only
  // selection stayed silent.
  ASSERT_EQ(WSAAsyncSelect(server, window, socketMessage, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  ASSERT_TRUE(waitFor([&] { return !seen.empty(); }, 2000));
  EXPECT_EQ(seen[0].event, FD_READ);
  WSAAsyncSelect(server, window, 0, 0);
  ::close(server);
  ::close(client);
  pb::user::destroyWindow(window);
}

}  // namespace
