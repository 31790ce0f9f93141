// AirPrint connections: the HTTP server connection with its TLS upgrade and
// its time-outs, all driven by the run loop.
#include "airprint/connection.h"
#include "airprint/request.h"

#include <new>
#include "core/deadline.h"
#include "core/log.h"
#include "core/runloop.h"

namespace pressbridge {
namespace airprint {

connection::connection(socket& accepted, socket::closed_callback closed)
    : server(accepted, std::move(closed)), inRequest(false), answersAwaited(0), timeout(0) {
  forwardComplete = parserSettings.on_message_complete;
  parserSettings.on_message_complete = messageComplete;
  if (sock == INVALID_SOCKET) return;  // the base could not register it
  // Our own callback, so that every read moves the time-out. The count is
  // raised around the swap, as the base does, so that a failed registration
  // cannot free the object inside its constructor.
  retain();
  runloop::instance()->unregisterSource(smart_ptr<socket>(this));
  const bool registered = runloop::instance()->registerSource(
      smart_ptr<socket>(this), runloop::event_read | runloop::event_write, dataNotification, this);
  refCount.fetch_sub(1);
  if (!registered) {
    smart_ptr<socket> self(this);
    connection* context = this;
    runloop::instance()->dispatch([self, context] { context->disconnect(); });
    return;
  }
  // Its first bytes are there: a request has begun.
  inRequest = true;
  schedule();
  inRequest = false;
  // The base reads the bytes the front end took on the run loop; the
  // time-out follows what they held.
  if (!readAhead.empty()) {
    smart_ptr<socket> self(this);
    connection* context = this;
    runloop::instance()->dispatch([self, context] { context->schedule(); });
  }
}

connection::~connection() { deadline::cancel(timeout); }

smart_ptr<http::message> connection::createMessage() {
  inRequest = true;
  return smart_ptr<http::message>(new (std::nothrow) request(smart_ptr<connection>(this)));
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

void connection::dataNotification(smart_ptr<socket> source, int events, void* context) {
  auto* self = static_cast<connection*>(context);
  http::object::dataNotification(source, events, context);
  self->schedule();
}

void connection::schedule() {
  deadline::cancel(timeout);
  timeout = 0;
  if (sock == INVALID_SOCKET || (!inRequest && answersAwaited > 0)) return;
  // The destructor cancels it, so the pointer is alive whenever it runs.
  connection* self = this;
  timeout = deadline::schedule(inRequest ? requestTimeout : idleTimeout, [self] { self->expire(); });
}

void connection::expire() {
  timeout = 0;
  if (sock == INVALID_SOCKET) return;
  smart_ptr<socket> keep(this);  // alive through the close
  PB_LOG(log::info, "pressbridge::airprint::connection::expire", "closing %s connection from %s",
         inRequest ? "stalled" : "idle", addressText.c_str());
  disconnect();
}

void connection::awaitAnswer() {
  ++answersAwaited;
  schedule();
}

void connection::answerWasSent() {
  if (answersAwaited > 0) --answersAwaited;
  schedule();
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
