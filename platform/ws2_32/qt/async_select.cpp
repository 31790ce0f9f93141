// WSAAsyncSelect over QSocketNotifiers: readiness to read (the end of the
// stream included) becomes one posted message, and the socket is watched
// again only after the window has handled it, so one readiness is one
// message. FD_WRITE comes once when the selection starts and then once
// after each send that would have blocked, as soon as the socket takes
// bytes again. FD_CLOSE without FD_READ watches the peer's end alone (its
// FIN or a reset, through an epoll set that holds the socket for that
// only), so that data left unread raises no message; it comes once.
#include <winsock2.h>
#include <windows.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <memory>

#include "user32/window.h"
#include "ws2_32/selection.h"

namespace {

struct selection {
  selection() = default;
  selection(const selection&) = delete;
  selection& operator=(const selection&) = delete;
  ~selection() {
    closing.reset();
    if (closeWatch >= 0) ::close(closeWatch);
  }
  std::unique_ptr<QSocketNotifier> reading;
  std::unique_ptr<QSocketNotifier> writing;  // null without FD_WRITE
  std::unique_ptr<QSocketNotifier> closing;  // FD_CLOSE without FD_READ
  int closeWatch = -1;                       // the epoll set `closing` watches
  HWND window;
  UINT message;
  unsigned generation;
};
std::map<SOCKET, selection> selections;
unsigned generations = 0;

void rearm(SOCKET s, unsigned generation) {
  auto found = selections.find(s);
  if (found != selections.end() && found->second.generation == generation) found->second.reading->setEnabled(true);
}

// Sockets selected here are written on the window's thread only; a send
// elsewhere is not ours to look at.
void wouldBlock(SOCKET s) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return;
  auto found = selections.find(s);
  if (found != selections.end() && found->second.writing) found->second.writing->setEnabled(true);
}

}  // namespace

int WSAAsyncSelect(SOCKET s, HWND window, unsigned int message, long events) {
  pb::ws::asyncWouldBlock = wouldBlock;
  selections.erase(s);
  if (events == 0) return 0;
  if (s == INVALID_SOCKET || !pb::user::find(window)) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  int flags = fcntl(static_cast<int>(s), F_GETFL);
  if (flags < 0) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK);
  selection& sel = selections[s];
  sel.window = window;
  sel.message = message;
  sel.generation = ++generations;
  const unsigned generation = sel.generation;
  if (events & (FD_READ | FD_ACCEPT)) {
    sel.reading = std::make_unique<QSocketNotifier>(static_cast<qintptr>(s), QSocketNotifier::Read);
    QObject::connect(sel.reading.get(), &QSocketNotifier::activated, [s, generation] {
      auto found = selections.find(s);
      if (found == selections.end() || found->second.generation != generation) return;
      found->second.reading->setEnabled(false);
      if (!pb::user::postMessage(found->second.window, found->second.message, s, WSAMAKESELECTREPLY(FD_READ, 0),
                                 [s, generation] { rearm(s, generation); }))
        selections.erase(s);
    });
  }
  if ((events & FD_CLOSE) && !(events & (FD_READ | FD_ACCEPT))) {
    sel.closeWatch = epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest = {};
    interest.events = EPOLLRDHUP;  // and, always, EPOLLHUP and EPOLLERR
    if (sel.closeWatch < 0 || epoll_ctl(sel.closeWatch, EPOLL_CTL_ADD, static_cast<int>(s), &interest) != 0) {
      selections.erase(s);
      WSASetLastError(WSAENOBUFS);
      return SOCKET_ERROR;
    }
    sel.closing = std::make_unique<QSocketNotifier>(static_cast<qintptr>(sel.closeWatch), QSocketNotifier::Read);
    QObject::connect(sel.closing.get(), &QSocketNotifier::activated, [s, generation] {
      auto found = selections.find(s);
      if (found == selections.end() || found->second.generation != generation) return;
      epoll_event seen = {};
      if (epoll_wait(found->second.closeWatch, &seen, 1, 0) != 1) return;
      found->second.closing->setEnabled(false);  // a close is told once
      int error = 0;
      socklen_t length = sizeof error;
      if ((seen.events & EPOLLERR) && getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = 0;
      const int code = error != 0 ? pb::ws::wsaFromErrno(error) : 0;
      if (!pb::user::postMessage(found->second.window, found->second.message, s, WSAMAKESELECTREPLY(FD_CLOSE, code),
                                 nullptr))
        selections.erase(s);
    });
  }
  if (events & FD_WRITE) {
    sel.writing = std::make_unique<QSocketNotifier>(static_cast<qintptr>(s), QSocketNotifier::Write);
    QObject::connect(sel.writing.get(), &QSocketNotifier::activated, [s, generation] {
      auto found = selections.find(s);
      if (found == selections.end() || found->second.generation != generation) return;
      // Level-triggered underneath: off until the next send that would block.
      found->second.writing->setEnabled(false);
      if (!pb::user::postMessage(found->second.window, found->second.message, s, WSAMAKESELECTREPLY(FD_WRITE, 0),
                                 nullptr))
        selections.erase(s);
    });
  }
  return 0;
}
