// AirPrint connections: the HTTP server connection with its TLS upgrade and
// its time-outs, all driven by the run loop. One shared periodic timer
// watches every connection's deadline.
#include "airprint/connection.h"

#include <new>
#include <set>
#include <vector>
#include <windows.h>
#include "core/log.h"
#include "core/runloop.h"
#include "core/win32/win32runloop.h"

namespace pressbridge {
namespace airprint {

namespace {

constexpr LONG tickPeriod = 500;  // milliseconds between deadline checks

// The open connections (run-loop thread only).
std::set<connection*>& liveConnections() {
  static auto* live = new std::set<connection*>;  // outlives static destructors
  return *live;
}

HANDLE tickTimer = nullptr;

void tickNotification(HANDLE, void*) { connection::expireConnections(); }

// The timer runs while any connection lives.
void startTicking() {
  auto* loop = static_cast<win32runloop*>(runloop::instance());
  if (tickTimer == nullptr) {
    tickTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (tickTimer == nullptr) {
      PB_LOG(log::error, "pressbridge::airprint::connection", "unable to create the connection timer: %lu",
             static_cast<unsigned long>(GetLastError()));
      return;
    }
    loop->registerHandle(tickTimer, tickNotification, nullptr);
  }
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(tickPeriod) * 10000;  // relative, 100 ns units
  SetWaitableTimer(tickTimer, &due, tickPeriod, nullptr, nullptr, FALSE);
}

void stopTicking() {
  if (tickTimer != nullptr) CancelWaitableTimer(tickTimer);
}

}  // namespace

connection::connection(socket& accepted, socket::closed_callback closed)
    : server(accepted, std::move(closed)), deadline(0), inRequest(false), answersAwaited(0) {
  forwardComplete = parserSettings.on_message_complete;
  parserSettings.on_message_complete = messageComplete;
  // Our own read callback, so that every read moves the deadline.
  // The count is raised around the swap, as the base does, so that a failed
  // registration cannot free the object inside its constructor.
  retain();
  runloop::instance()->unregisterSource(smart_ptr<socket>(this));
  runloop::instance()->registerSource(smart_ptr<socket>(this), runloop::event_read, readNotification, this);
  refCount.fetch_sub(1);
  if (liveConnections().empty()) startTicking();
  liveConnections().insert(this);
  // Its first bytes are waiting: a request has begun.
  deadline = GetTickCount64() + requestTimeout;
}

connection::~connection() {
  liveConnections().erase(this);
  if (liveConnections().empty()) stopTicking();
}

smart_ptr<http::message> connection::createMessage() {
  inRequest = true;
  return smart_ptr<http::message>(new (std::nothrow) http::message());
}

void connection::requestWillBegin(smart_ptr<http::message>&) {}
void connection::requestHeadersWereReceived(smart_ptr<http::message>&) {}
void connection::requestBodyWasReceived(smart_ptr<http::message>&) {}
void connection::requestWasReceived(smart_ptr<http::message>&) {}
void connection::responseWasSent(smart_ptr<http::message>&) {}

int connection::messageComplete(http_parser* parser) {
  auto* self = static_cast<connection*>(static_cast<http::object*>(parser->data));
  self->inRequest = false;
  return self->forwardComplete != nullptr ? self->forwardComplete(parser) : 0;
}

void connection::readNotification(smart_ptr<socket> source, int events, void* context) {
  auto* self = static_cast<connection*>(context);
  http::object::dataNotification(source, events, context);
  self->schedule();
}

void connection::schedule() {
  if (sock == INVALID_SOCKET) {
    deadline = 0;
  } else if (inRequest) {
    deadline = GetTickCount64() + requestTimeout;
  } else if (answersAwaited > 0) {
    deadline = 0;
  } else {
    deadline = GetTickCount64() + idleTimeout;
  }
}

void connection::awaitAnswer() {
  ++answersAwaited;
  schedule();
}

void connection::answerWasSent() {
  if (answersAwaited > 0) --answersAwaited;
  schedule();
}

void connection::expireConnections() {
  const unsigned long long now = GetTickCount64();
  // Held here: a close may release the last other reference.
  std::vector<smart_ptr<connection>> expired;
  for (connection* c : liveConnections())
    if (c->deadline != 0 && now >= c->deadline && c->sock != INVALID_SOCKET) expired.emplace_back(c);
  for (const smart_ptr<connection>& c : expired) {
    PB_LOG(log::info, "pressbridge::airprint::connection::expireConnections", "closing %s connection from %s",
           c->inRequest ? "stalled" : "idle", c->addressText.c_str());
    c->deadline = 0;
    c->disconnect();
  }
}

bool connection::upgrade() {
  if (startTLS() != 0) {
    PB_LOG(log::error, "pressbridge::airprint::connection::upgrade", "unable to start TLS");
    return false;
  }
  return true;
}

}  // namespace airprint
}  // namespace pressbridge
