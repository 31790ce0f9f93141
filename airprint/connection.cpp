// AirPrint connections: the HTTP server connection with its TLS upgrade, its
// answers in request order and its time-outs, all driven by the run loop.
#include "airprint/connection.h"
#include "airprint/request.h"
#include "airprint/response.h"

#include <windows.h>
#include <new>
#include "core/deadline.h"
#include "core/log.h"
#include "core/runloop.h"

namespace pressbridge {
namespace airprint {

int connection::idleTimeout = 10000;
int connection::requestTimeout = 30000;
int connection::bodyTimeout = 10000;
int connection::answerTimeout = 600000;

connection::connection(socket& accepted, socket::closed_callback closed)
    : server(accepted, std::move(closed)),
      inRequest(false),
      answersAwaited(0),
      timeout(0),
      due(0),
      since(GetTickCount64()),
      inBody(false),
      bodyBytes(0) {
  forwardHeaders = parserSettings.on_headers_complete;
  forwardBody = parserSettings.on_body;
  forwardComplete = parserSettings.on_message_complete;
  parserSettings.on_headers_complete = headersComplete;
  parserSettings.on_body = bodyPart;
  parserSettings.on_message_complete = messageComplete;
  if (sock == INVALID_SOCKET) return;  // the base could not register it
  // Our own callback, so that every read moves the time-out. The count is
  // raised around the swap, as the base does, so that a failed registration
  // cannot free the object inside its constructor.
  notify = dataNotification;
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
  inBody = false;
  bodyBytes = 0;
  since = GetTickCount64();
  return smart_ptr<http::message>(new (std::nothrow) request(smart_ptr<connection>(this)));
}

void connection::requestWillBegin(smart_ptr<http::message>&) {}
void connection::requestHeadersWereReceived(smart_ptr<http::message>&) {}
void connection::requestBodyWasReceived(smart_ptr<http::message>&) {}
void connection::requestWasReceived(smart_ptr<http::message>&) {}
void connection::responseWasSent(smart_ptr<http::message>&) {}

int connection::headersComplete(http_parser* parser) {
  auto* self = static_cast<connection*>(static_cast<http::object*>(parser->data));
  const int result = self->forwardHeaders != nullptr ? self->forwardHeaders(parser) : 0;
  if (self->inRequest) {
    self->inBody = true;
    self->since = GetTickCount64();
  }
  return result;
}

int connection::bodyPart(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<connection*>(static_cast<http::object*>(parser->data));
  // Each started step of the body has its own time from its first byte.
  if (self->bodyBytes / bodyStep != (self->bodyBytes + length) / bodyStep) self->since = GetTickCount64();
  if (length > 0) self->bodySeen = true;
  self->bodyBytes += length;
  return self->forwardBody != nullptr ? self->forwardBody(parser, at, length) : 0;
}

int connection::messageComplete(http_parser* parser) {
  auto* self = static_cast<connection*>(static_cast<http::object*>(parser->data));
  self->inRequest = false;
  self->continueDue = false;
  // Its body came in the clear: the answer goes out inside TLS.
  if (self->upgradeDue) {
    self->upgradeDue = false;
    if (!self->upgrade()) {
      self->disconnect();
      return 1;
    }
  }
  const int result = self->forwardComplete != nullptr ? self->forwardComplete(parser) : 0;
  self->since = GetTickCount64();
  return result;
}

void connection::dataNotification(smart_ptr<socket> source, int events, void* context) {
  auto* self = static_cast<connection*>(context);
  http::object::dataNotification(source, events, context);
  self->schedule();
}

void connection::schedule() {
  if (sock == INVALID_SOCKET) {
    deadline::cancel(timeout);
    timeout = 0;
    return;
  }
  unsigned long long when;
  if (inRequest && !inBody)
    when = since + static_cast<unsigned long long>(requestTimeout);
  else if (inRequest)
    when = since + static_cast<unsigned long long>(bodyTimeout);
  else if (answersAwaited > 0)
    when = since + static_cast<unsigned long long>(answerTimeout);
  else
    when = since + static_cast<unsigned long long>(idleTimeout);
  if (timeout != 0 && when == due) return;
  deadline::cancel(timeout);
  due = when;
  const unsigned long long now = GetTickCount64();
  // The destructor cancels it, so the pointer is alive whenever it runs.
  connection* self = this;
  timeout = deadline::schedule(when > now ? static_cast<int>(when - now) : 0, [self] { self->expire(); });
}

void connection::expire() {
  timeout = 0;
  if (sock == INVALID_SOCKET) return;
  // A deadline that a later state moved is set again instead.
  if (GetTickCount64() < due) return schedule();
  smart_ptr<socket> keep(this);  // alive through the close
  PB_LOG(log::info, "pressbridge::airprint::connection::expire", "closing %s connection from %s",
         inRequest ? (inBody ? "trickling" : "stalled") : answersAwaited > 0 ? "unanswered" : "idle",
         addressText.c_str());
  disconnect();
}

void connection::awaitAnswer() {
  ++answersAwaited;
  // The next request waits for this one's answer.
  if (!inRequest) hold();
  schedule();
}

void connection::answerWasSent() {
  continueDue = false;  // a final answer ends any wait for the body
  if (answersAwaited > 0) --answersAwaited;
  if (!inRequest) since = GetTickCount64();
  if (answersAwaited == 0) resume();
  schedule();
}

void connection::readingStops() {
  if (!continueDue) return;
  continueDue = false;
  // Made now, not kept: a kept answer would hold its connection.
  auto* current = static_cast<request*>(message.get());
  smart_ptr<response> interim = inRequest && current != nullptr ? current->newResponse() : nullptr;
  if (interim && !interim->send(100, std::string())) disconnect();
}

void connection::parseFailed() {
  const uint16_t major = parser.http_major > 0 ? parser.http_major : 1;
  const uint16_t minor = parser.http_major > 0 ? parser.http_minor : 1;
  smart_ptr<response> answer(new (std::nothrow)
                                 response(smart_ptr<connection>(this), 0, major, minor, false, nullptr));
  if (answer) answer->send(400, std::string());
}

void connection::readWillBegin() {
  if (!upgradeDue || bodySeen || sock == INVALID_SOCKET) return;
  char first = 0;
  if (!readAhead.empty())
    first = readAhead[0];
  else if (::recv(sock, &first, 1, MSG_PEEK) != 1)
    return;
  if (first != 0x16) return;  // the body, in the clear
  upgradeDue = false;
  if (!upgrade()) disconnect();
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
