// WSAAsyncSelect over QSocketNotifiers: readiness to read (the end of the
// stream included) becomes one posted message, and the socket is watched
// again only after the window has handled it, so one readiness is one
// message. FD_WRITE comes once when the selection starts and then once
// after each send that would have blocked, as soon as the socket takes
// bytes again.
#include <winsock2.h>
#include <windows.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <map>
#include <memory>

#include "user32/window.h"
#include "ws2_32/selection.h"

namespace {

struct selection {
  std::unique_ptr<QSocketNotifier> reading;
  std::unique_ptr<QSocketNotifier> writing;  // null without FD_WRITE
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
  if (events & (FD_READ | FD_CLOSE | FD_ACCEPT)) {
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
