// WSAAsyncSelect over a QSocketNotifier: readiness (the end of the stream
// included) becomes one posted message, and the socket is watched again
// only after the window has handled it, so one readiness is one message.
#include <winsock2.h>
#include <windows.h>

#include <QSocketNotifier>

#include <fcntl.h>
#include <map>
#include <memory>

#include "user32/window.h"

namespace {

struct selection {
  std::unique_ptr<QSocketNotifier> notifier;
  HWND window;
  UINT message;
  unsigned generation;
};
std::map<SOCKET, selection> selections;
unsigned generations = 0;

void rearm(SOCKET s, unsigned generation) {
  auto found = selections.find(s);
  if (found != selections.end() && found->second.generation == generation) found->second.notifier->setEnabled(true);
}

}  // namespace

int WSAAsyncSelect(SOCKET s, HWND window, unsigned int message, long events) {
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
  sel.notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(s), QSocketNotifier::Read);
  sel.window = window;
  sel.message = message;
  sel.generation = ++generations;
  const unsigned generation = sel.generation;
  QObject::connect(sel.notifier.get(), &QSocketNotifier::activated, [s, generation] {
    auto found = selections.find(s);
    if (found == selections.end() || found->second.generation != generation) return;
    found->second.notifier->setEnabled(false);
    if (!pb::user::postMessage(found->second.window, found->second.message, s, WSAMAKESELECTREPLY(FD_READ, 0),
                               [s, generation] { rearm(s, generation); }))
      selections.erase(s);
  });
  return 0;
}
