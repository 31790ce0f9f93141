// JSON-RPC connections framed as netstrings, and their protocol handler.
#include "core/jsonrpc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <windows.h>
#include "core/log.h"
#include "core/runloop.h"
#include "core/system_accounts.h"

namespace pressbridge {
namespace jsonrpc {

std::list<smart_ptr<connection>> connections;

manager manager::instance;

namespace {


bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string toNetstring(const std::string& text) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%lu:", static_cast<unsigned long>(text.size()));
  std::string framed(prefix);
  framed.reserve(framed.size() + text.size() + 1);
  framed += text;
  framed += ',';
  return framed;
}

void connection::setUpParsing() {
  writer["indentation"] = "";
  reader["collectComments"] = false;
  reader["stackLimit"] = maxNestingDepth;
  charReader.reset(reader.newCharReader());
  allocateBuffer();
}

connection::connection() : socket(), inboundLimit(maxSentMessageSize) { setUpParsing(); }

connection::connection(socket& accepted, socket::closed_callback closed)
    : socket(accepted), closed(std::move(closed)) {
  setUpParsing();
  // The account of a link's peer is found when the link begins (its
  // manager may have found it already, to count the account's links).
  if (peerUid < 0) findPeerAccount();
  // Listed first: the list's reference keeps the connection alive even when
  // the registration fails.
  connections.push_back(smart_ptr<connection>(this));
  if (!runloop::instance()->registerSource(smart_ptr<socket>(this), runloop::event_read | runloop::event_write,
                                           dataNotification, this)) {
    PB_LOG(log::error, "pressbridge::jsonrpc::connection::connection", "registerSource failed: %d",
           WSAGetLastError());
    // Reported closed on the run loop, once the creator has let go of it.
    smart_ptr<connection> self(this);
    runloop::instance()->dispatch([self] { self->disconnect(); });
    return;
  }
  // Bytes read before the takeover raise no read event: read them now.
  if (!readAhead.empty()) {
    smart_ptr<connection> self(this);
    runloop::instance()->dispatch([self] { dataNotification(self, runloop::event_read, self.get()); });
  }
}

connection::~connection() { delete[] bufferStart; }

void connection::allocateBuffer() {
  bufferStart = new char[initialBufferSize];
  bufferEnd = bufferStart;
  bufferLimit = bufferStart + initialBufferSize;
}

bool connection::sendRequest(Json::Value& request, reply_callback callback) {
  if (!request.isObject() && !request.isNull()) return false;
  const int id = nextId++;
  if (nextId <= 0) nextId = 1;  // after two thousand million requests
  request["id"] = id;
  pending[id] = std::move(callback);
  return sendMessage(request);
}

bool connection::sendMessage(const Json::Value& message) {
  const std::string framed = toNetstring(Json::writeString(writer, message) + "\n");
  if (framed.size() > maxSentMessageSize) {
    PB_LOG(log::error, "pressbridge::jsonrpc::connection::sendMessage", "message of %lu bytes not sent to %s",
           static_cast<unsigned long>(framed.size()), addressText.c_str());
    return false;
  }
  // The socket takes the whole message or fails the connection.
  return send(framed.data(), static_cast<int>(framed.size()), 0) == static_cast<int>(framed.size());
}

void connection::abandon() { disconnect(); }

void connection::disconnect() {
  if (sock == INVALID_SOCKET) return;
  smart_ptr<connection> self(this);  // alive through the callbacks
  ++generation;
  // Taken out first: a close that reconnects at once (the desktop program)
  // may send new requests, which must not be failed with these.
  std::map<int, reply_callback> failed;
  failed.swap(pending);
  bufferEnd = bufferStart;
  expected = 0;

  runloop::instance()->unregisterSource(smart_ptr<socket>(self));
  close();

  if (closed) {
    smart_ptr<socket> closing(self);
    closed(closing);
  }
  for (auto& entry : failed) {
    Json::Value error(Json::objectValue);
    error["error"]["code"] = 10;
    try {
      entry.second(error);
    } catch (const std::exception& e) {
      PB_LOG(log::error, "pressbridge::jsonrpc::connection::disconnect", "reply callback failed: %s", e.what());
    }
  }
  connections.remove_if([this](const smart_ptr<connection>& entry) { return entry.get() == this; });
}

void connection::growBuffer() {
  // Grows as bytes arrive, never beyond the netstring being received.
  const size_t capacity = static_cast<size_t>(bufferLimit - bufferStart);
  const size_t received = static_cast<size_t>(bufferEnd - bufferStart);
  size_t size = capacity * 2;
  if (expected > capacity) size = std::min(size, expected);
  char* grown = new char[size];
  std::memcpy(grown, bufferStart, received);
  delete[] bufferStart;
  bufferStart = grown;
  bufferEnd = grown + received;
  bufferLimit = grown + size;
}

void connection::dataNotification(smart_ptr<socket> source, int events, void* context) {
  auto* self = static_cast<connection*>(context);
  smart_ptr<connection> keep(self);
  const unsigned generation = self->generation;
  if ((events & runloop::event_write) != 0 || events == 0) self->writeNotification();
  // A peer that keeps sending is read in turns with everyone else: what is
  // left raises the next read event.
  for (int reads = 0; reads < maxReadsPerEvent && self->generation == generation && self->sock != INVALID_SOCKET;
       ++reads) {
    if (self->bufferEnd == self->bufferLimit) self->growBuffer();
    const int count = self->recv(self->bufferEnd, static_cast<int>(self->bufferLimit - self->bufferEnd), 0);
    if (count > 0) {
      self->bufferEnd += count;
      if (!self->parseMessages()) {
        if (self->generation == generation) self->disconnect();
        return;
      }
      continue;
    }
    if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;
    self->disconnect();
    return;
  }
  // Out of turns with bytes that no event will announce (the end of the
  // stream, already reported; decrypted bytes held by TLS): the next turn
  // comes through the timer, in turn with the other sources.
  if (self->generation == generation && self->readableWithoutEvent())
    self->readLater([keep] { dataNotification(keep, runloop::event_read, keep.get()); });
}

bool connection::parseMessages() {
  const unsigned current = generation;
  while (bufferEnd > bufferStart) {
    const size_t received = static_cast<size_t>(bufferEnd - bufferStart);
    const char* colon = static_cast<const char*>(std::memchr(bufferStart, ':', std::min(received, maxLengthDigits)));
    if (colon == nullptr) return received < maxLengthDigits;
    const size_t digits = static_cast<size_t>(colon - bufferStart);
    size_t length = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!isDigit(bufferStart[i])) return false;
      length = length * 10 + static_cast<size_t>(bufferStart[i] - '0');
    }
    if (length > inboundLimit) {
      PB_LOG(log::error, "pressbridge::jsonrpc::connection::parseMessages",
             "message of %lu bytes is over the limit of %lu", static_cast<unsigned long>(length),
             static_cast<unsigned long>(inboundLimit));
      return false;
    }
    const size_t size = digits + length + 2;
    if (received < size) {
      expected = size;
      return true;
    }
    if (bufferStart[digits + 1 + length] != ',') return false;
    expected = 0;

    Json::Value message;
    std::string errors;
    bool parsed = false;
    try {
      parsed = charReader->parse(colon + 1, colon + 1 + length, &message, &errors);
    } catch (const std::exception&) {
      parsed = false;  // nested too deeply
    }
    if (!parsed) return false;
    // Out of the buffer before delivery, so that whatever the handler does
    // (send, close, even read again) finds only the bytes still to parse.
    std::memmove(bufferStart, bufferStart + size, received - size);
    bufferEnd -= size;
    deliver(message);
    if (generation != current) return true;  // closed from a callback; the buffer is empty
  }
  shrinkBuffer();
  return true;
}

// One large message must not keep its buffer for the connection's life.
void connection::shrinkBuffer() {
  if (bufferEnd != bufferStart || static_cast<size_t>(bufferLimit - bufferStart) <= initialBufferSize) return;
  delete[] bufferStart;
  allocateBuffer();
}

void connection::deliver(Json::Value& message) {
  // Anything but an object is no JSON-RPC message.
  if (!message.isObject()) return;
  class socket::delegate* owner = socket::delegate;
  if (owner == nullptr) return;
  const Json::Value& fields = message;
  try {
    if (!fields["method"].isNull()) {
      auto* handler = dynamic_cast<connection::delegate*>(owner);
      if (handler == nullptr) return;
      smart_ptr<connection> self(this);
      smart_ptr<connection> replying(this);
      handler->handleRequest(self, message, [replying](Json::Value& reply) {
        if (!reply.isNull()) replying->sendMessage(reply);
      });
      return;
    }
    const Json::Value& id = fields["id"];
    if (!id.isInt()) return;
    auto found = pending.find(id.asInt());
    if (found == pending.end()) {
      // A reply to a request of an earlier link (or to none): it settles nothing.
      PB_LOG(log::warning, "pressbridge::jsonrpc::connection::deliver",
             "reply to request %d dropped: no request of this link has that id", id.asInt());
      return;
    }
    // Out of the map before the call: a disconnect inside it must not call it again.
    reply_callback callback = std::move(found->second);
    pending.erase(found);
    callback(message);
  } catch (const std::exception& e) {
    // A handler that read a member of the wrong type; the message is dropped.
    PB_LOG(log::error, "pressbridge::jsonrpc::connection::deliver", "message dropped: %s", e.what());
  }
}

manager::manager() = default;

manager::~manager() = default;

int manager::applicationWillInitialize() {
  needsInitialization = 0;
  return 0;
}

int manager::applicationDidInitialize() { return needsInitialization; }

void manager::applicationWillTerminate() {}

std::string manager::name() { return "jsonrpc"; }

bool manager::adopt(socket& accepted, const char* bytes, int length, socket::closed_callback closed) {
  if (bytes == nullptr || length <= 0) return false;
  // The link is for the desktop programs of this computer; its close
  // withdraws printers, so no other host may open one.
  if (!isLoopbackAddress(accepted.peerAddress)) return false;
  int i = 0;
  while (i < length && isDigit(bytes[i])) ++i;
  if (i + 1 >= length || bytes[i] != ':' || bytes[i + 1] != '{') return false;
  accepted.findPeerAccount();
  // Services' accounts, the renderer's first, are no desktop program.
  if (isSystemAccount(accepted.peerUid)) {
    PB_LOG(log::warning, "pressbridge::jsonrpc::manager::adopt", "refused a link from system account %lld",
           accepted.peerUid);
    accepted.close();
    return true;
  }
  // A few links per account: each holds a buffer and hears every notification.
  size_t links = 0;
  for (const auto& c : connections)
    if (c && c->peerUid == accepted.peerUid) ++links;
  if (links >= maxLinksPerAccount) {
    PB_LOG(log::warning, "pressbridge::jsonrpc::manager::adopt", "account %lld has %lu links already; closing",
           accepted.peerUid, static_cast<unsigned long>(links));
    accepted.close();  // out of the run loop already
    return true;
  }
  new connection(accepted, std::move(closed));  // held by `connections` and the run loop
  return true;
}

}  // namespace jsonrpc
}  // namespace pressbridge
