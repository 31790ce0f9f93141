// HTTP messages and server-side connections over http-parser.
#include "core/http.h"

#include <strings.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include "core/log.h"
#include "core/runloop.h"
#include "core/utility.h"

namespace pressbridge {
namespace http {

const std::string mimeImagePNG = "image/png";
const std::string mimeTextHTML = "text/html";
const std::string mimeTextPlain = "text/plain";
const std::string mimeApplicationIPP = "application/ipp";

const std::string& statusText(int code) {
  static const std::string ok;
  static const std::string error = "Error";
  return code == 200 ? ok : error;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text, size_t begin, size_t end) {
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The characters of a token (RFC 9110): what a header name is made of.
bool tokenCharacter(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isTokenText(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!tokenCharacter(static_cast<unsigned char>(c))) return false;
  return true;
}

// atoi's reading (blanks, a sign, leading digits, 0 without any), kept
// within int instead of overflowing.
int decimalValue(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The credentials of an Authorization header never reach the log.
std::string loggedValue(const std::string& name, const std::string& value) {
  if (strcasecmp(name.c_str(), "Authorization") != 0) return value;
  const size_t blank = value.find(' ');
  if (blank == std::string::npos) return "<redacted>";
  return value.substr(0, blank) + " <redacted>";
}

object* connectionOf(http_parser* parser) { return static_cast<object*>(parser->data); }

}  // namespace

bool isMediaType(const std::string& value, const std::string& type) {
  const size_t end = value.find(';');
  return strcasecmp(trimmed(value, 0, end == std::string::npos ? value.size() : end).c_str(), type.c_str()) == 0;
}

bool isToken(const std::string& value, const char* token) {
  return strcasecmp(trimmed(value, 0, value.size()).c_str(), token) == 0;
}

bool listHas(const std::string& value, bool (*match)(const std::string& element)) {
  size_t begin = 0;
  for (;;) {
    const size_t comma = value.find(',', begin);
    const size_t end = comma == std::string::npos ? value.size() : comma;
    const std::string element = trimmed(value, begin, end);
    if (!element.empty() && match(element)) return true;
    if (comma == std::string::npos) return false;
    begin = comma + 1;
  }
}

message::message() : contentLength(0), malformed(false) {}

message::~message() = default;

int message::urlWasReceived(http_parser* parser, const char* at, size_t length) { return 0; }

int message::headersWereReceived(http_parser* parser) { return 0; }

int message::bodyWasReceived(http_parser* parser, const char* at, size_t length) {
  body.insert(body.end(), at, at + length);
  return 0;
}

int message::messageWasReceived(http_parser* parser) { return 0; }

void message::addHeader(const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
  // The parser lets a blank into a name ("Content-Length : 5"); such a
  // header would be taken for another by whoever reads it next.
  if (!isTokenText(name)) {
    malformed = true;
    return;
  }
  const char* n = name.c_str();
  if (strcasecmp(n, "Content-Length") == 0) {
    contentLength = decimalValue(value);
  } else if (strcasecmp(n, "Content-Type") == 0) {
    contentType = value;
  } else if (strcasecmp(n, "Host") == 0) {
    host = value;
  } else if (strcasecmp(n, "Expect") == 0) {
    expect = value;
  } else if (strcasecmp(n, "Authorization") == 0) {
    authorization = value;
    const size_t blank = value.find(' ');
    const std::string credentials =
        base64Decode(blank == std::string::npos ? value : value.substr(blank + 1));
    const size_t colon = credentials.find(':');
    if (colon != std::string::npos) {
      user = credentials.substr(0, colon);
      password = credentials.substr(colon + 1);
    }
  }
}

object::object(socket& accepted, socket::closed_callback closed)
    : socket(accepted), headerState(0), closed(std::move(closed)), notify(dataNotification) {
  http_parser_settings_init(&parserSettings);
  parserSettings.on_message_begin = messageBegin;
  parserSettings.on_url = url;
  parserSettings.on_header_field = headerField;
  parserSettings.on_header_value = headerValue;
  parserSettings.on_headers_complete = headersWereReceivedCB;
  parserSettings.on_body = body;
  parserSettings.on_message_complete = messageComplete;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = this;
  if (sock != INVALID_SOCKET) {
    counted = true;
    ++openByAddress[addressText];
    ++open;
  }

  // The run loop's registration holds the connection; the count is raised
  // around the call so that a failed registration cannot free the object
  // before its creator's smart pointer has taken it.
  retain();
  const bool registered = runloop::instance()->registerSource(
      smart_ptr<socket>(this), runloop::event_read | runloop::event_write, dataNotification, this);
  refCount.fetch_sub(1);
  if (!registered) {
    PB_LOG(log::error, "pressbridge::http::object::object", "registerSource failed: %d", WSAGetLastError());
    // Reported closed on the run loop, once the creator holds the object.
    smart_ptr<socket> self(this);
    object* context = this;
    runloop::instance()->dispatch([self, context] { context->disconnect(); });
    return;
  }
  // Bytes read before the takeover raise no read event: read them now.
  if (!readAhead.empty()) {
    smart_ptr<socket> self(this);
    object* context = this;
    runloop::instance()->dispatch([self, context] { dataNotification(self, runloop::event_read, context); });
  }
}

object::~object() { uncount(); }

std::map<std::string, int> object::openByAddress;
int object::open = 0;

int object::openFrom(const std::string& address) {
  auto found = openByAddress.find(address);
  return found == openByAddress.end() ? 0 : found->second;
}

int object::openInAll() { return open; }

int object::close() {
  uncount();
  return socket::close();
}

void object::uncount() {
  if (!counted) return;
  counted = false;
  --open;
  auto found = openByAddress.find(addressText);
  if (found != openByAddress.end() && --found->second <= 0) openByAddress.erase(found);
}

bool object::shouldResetParser() { return false; }

void object::dataNotification(smart_ptr<socket> source, int events, void* context) {
  auto* self = static_cast<object*>(context);
  smart_ptr<socket> keep(source);
  if ((events & runloop::event_write) != 0 || events == 0) self->writeNotification();
  if (self->held) {
    // Nobody is left to answer: what waits for the answer can stop.
    if ((events & runloop::event_close) != 0 && self->sock != INVALID_SOCKET) {
      PB_LOG(log::info, "pressbridge::http::object::dataNotification",
             "the peer %s closed while its answer was due", self->addressText.c_str());
      self->disconnect();
    }
    return;
  }
  char buffer[readSize];
  // Stops once the socket is closed, also when a callback closed it; a peer
  // that keeps sending is read in turns with everyone else: one request a
  // turn, so that a client that asks as fast as it is answered cannot keep
  // the other connections waiting.
  self->completedInTurn = false;
  for (int reads = 0; reads < maxReadsPerEvent && self->sock != INVALID_SOCKET && !self->completedInTurn; ++reads) {
    self->readWillBegin();
    if (self->sock == INVALID_SOCKET) return;
    std::memset(buffer, 0, sizeof buffer);
    const int count = self->recv(buffer, sizeof buffer, 0);
    if (count < 1) {
      if (count == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
        self->disconnect();
        return;
      }
      break;  // what TLS holds back for the next turn raises no event
    }
    const size_t processed = http_parser_execute(&self->parser, &self->parserSettings, buffer, count);
    if (self->sock == INVALID_SOCKET) return;
    if (HTTP_PARSER_ERRNO(&self->parser) == HPE_PAUSED && self->held) {
      // Given out again, first, by the read after resume.
      self->readAhead.insert(0, buffer + processed, static_cast<size_t>(count) - processed);
      return;
    }
    if (processed < static_cast<size_t>(count) && HTTP_PARSER_ERRNO(&self->parser) == HPE_OK &&
        self->parser.upgrade && self->tlsSession != nullptr) {
      // What follows the request that switched to TLS is the handshake.
      self->unreadWire(buffer + processed, static_cast<size_t>(count) - processed);
      continue;
    }
    if (processed < static_cast<size_t>(count) || HTTP_PARSER_ERRNO(&self->parser) != HPE_OK) {
      PB_LOG(log::error, "pressbridge::http::object::dataNotification",
             "http_parser_execute() failed: bytes read = %ld, processed = %ld", static_cast<long>(count),
             static_cast<long>(processed));
      const http_errno error = HTTP_PARSER_ERRNO(&self->parser);
      if (error != HPE_OK && (error < HPE_CB_message_begin || error > HPE_CB_chunk_complete)) self->parseFailed();
      self->disconnect();
      return;
    }
  }
  if (self->sock != INVALID_SOCKET) self->readingStops();
  // Out of turns with bytes that no event will announce: read on in a later turn.
  if (self->readableWithoutEvent()) {
    smart_ptr<socket> again(self);
    void (*callback)(smart_ptr<socket>, int, void*) = self->notify;
    self->readLater([again, callback, context] { callback(again, runloop::event_read, context); });
  }
}

void object::abandon() { disconnect(); }

bool object::reregister(int events) {
  smart_ptr<socket> self(this);
  runloop::instance()->unregisterSource(self);
  return runloop::instance()->registerSource(self, events, notify, this);
}

void object::hold() {
  if (held || sock == INVALID_SOCKET) return;
  held = true;
  http_parser_pause(&parser, 1);
  // Writes go on (the answers); unread bytes would raise read events for
  // ever, but the peer's close is still seen.
  if (!reregister(runloop::event_write | runloop::event_close)) disconnect();
}

void object::resume() {
  if (!held || sock == INVALID_SOCKET) return;
  held = false;
  http_parser_pause(&parser, 0);
  if (!reregister(runloop::event_read | runloop::event_write)) {
    disconnect();
    return;
  }
  // The held bytes raise no event: read them in a later turn, not inside
  // the answer that resumed.
  smart_ptr<socket> self(this);
  void (*callback)(smart_ptr<socket>, int, void*) = notify;
  readLater([self, callback] { callback(self, runloop::event_read, self.get()); });
}

void object::disconnect() {
  if (sock == INVALID_SOCKET) return;
  smart_ptr<socket> self(this);  // alive through the callback
  runloop::instance()->unregisterSource(self);
  close();
  // A message may hold its connection: let go, or neither is ever freed.
  message = nullptr;
  if (closed) closed(self);
}

// A callback after the connection was closed (from an earlier callback)
// stops the parse: nothing more is delivered for a closed connection.
int object::messageBegin(http_parser* parser) {
  object* self = connectionOf(parser);
  if (self->sock == INVALID_SOCKET) return 1;
  self->headerNames.clear();
  self->headerValues.clear();
  self->headerState = 0;
  self->message = self->createMessage();
  parser->upgrade = 0;
  return self->message ? 0 : 1;
}

int object::url(http_parser* parser, const char* at, size_t length) {
  object* self = connectionOf(parser);
  if (self->sock == INVALID_SOCKET || !self->message) return 1;
  return self->message->urlWasReceived(parser, at, length);
}

int object::headerField(http_parser* parser, const char* at, size_t length) {
  object* self = connectionOf(parser);
  if (self->headerState != 1) {
    self->headerNames.emplace_back();
    self->headerValues.emplace_back();
    self->headerState = 1;
  }
  self->headerNames.back().append(at, length);
  return 0;
}

int object::headerValue(http_parser* parser, const char* at, size_t length) {
  object* self = connectionOf(parser);
  if (self->headerValues.empty()) return 1;  // a value before any name
  self->headerValues.back().append(at, length);
  self->headerState = 2;
  return 0;
}

int object::headersWereReceivedCB(http_parser* parser) {
  object* self = connectionOf(parser);
  if (self->sock == INVALID_SOCKET || !self->message) return -1;  // 1 and 2 would mean "no body"
  for (size_t i = 0; i < self->headerNames.size(); ++i) {
    PB_LOG(log::verbose, "pressbridge::http::object::headersWereReceivedCB", "%s %s\n",
           self->headerNames[i].c_str(), loggedValue(self->headerNames[i], self->headerValues[i]).c_str());
    self->message->addHeader(self->headerNames[i], self->headerValues[i]);
  }
  // Only needed until the message has them.
  self->headerNames.clear();
  self->headerValues.clear();
  // Held here: the callback may start the next message or close.
  smart_ptr<http::message> current = self->message;
  return current->headersWereReceived(parser);
}

int object::body(http_parser* parser, const char* at, size_t length) {
  object* self = connectionOf(parser);
  if (self->sock == INVALID_SOCKET || !self->message) return 1;
  smart_ptr<http::message> current = self->message;
  return current->bodyWasReceived(parser, at, length);
}

int object::messageComplete(http_parser* parser) {
  object* self = connectionOf(parser);
  if (self->sock == INVALID_SOCKET || !self->message) return 1;
  self->completedInTurn = true;
  smart_ptr<http::message> current = self->message;
  return current->messageWasReceived(parser);
}

server::server(socket& accepted, socket::closed_callback closed) : object(accepted, std::move(closed)) {}

server::~server() = default;

}  // namespace http
}  // namespace pressbridge
