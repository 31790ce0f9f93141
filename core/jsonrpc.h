// JSON-RPC over one TCP connection, each message a netstring: the payload's
// length in decimal, ":", the compact JSON text (ending with a line feed),
// ",".
#pragma once
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <json/json.h>
#include "core/object.h"
#include "core/socket.h"

namespace pressbridge {
namespace jsonrpc {

// Answers a sent request, or sends the reply of a received one.
typedef std::function<void(Json::Value&)> reply_callback;

// A length prefix has at most nine digits; ten bytes without ":" are no
// netstring.
constexpr size_t maxLengthDigits = 10;
// What the service takes in one message from a desktop program; a longer
// length prefix closes the connection before anything is allocated for it.
constexpr size_t maxMessageSize = 4 * 1024 * 1024;
// The largest message either end sends, and what the desktop program takes
// in: whatever the service may send, the desktop can read.
constexpr size_t maxSentMessageSize = socket::outputCap;
// Links the service keeps open for one local account.
constexpr size_t maxLinksPerAccount = 16;
// Deeper JSON is refused like text that is not JSON.
constexpr int maxNestingDepth = 64;

// "%lu:" with the text's length, the text, ",".
std::string toNetstring(const std::string& text);

class connection : public socket {
 public:
  // Receives the requests and notifications of a connection whose socket
  // names it as its delegate.
  class delegate : public socket::delegate {
   public:
    virtual void handleRequest(smart_ptr<jsonrpc::connection>& connection, Json::Value& message,
                               reply_callback reply) = 0;
  };

  // The desktop program's connection: a socket of its own, not registered
  // with the run loop and not listed; the owner connects and registers it.
  // It hands smart pointers to itself to its delegate, so its owner keeps
  // one too.
  connection();
  // Takes over an accepted socket, registers for reading and enters
  // `connections`; `closed` is called once when it closes.
  connection(socket& accepted, socket::closed_callback closed);
  ~connection() override;

  // Gives the request the next id and keeps the callback until the answer
  // (or the close) arrives; false when it could not be sent.
  bool sendRequest(Json::Value& request, reply_callback callback);
  // True when the socket took every byte (it may still be queued); false
  // when the connection is closed or was failed by this send, or when the
  // message is over maxSentMessageSize (then nothing is sent).
  bool sendMessage(const Json::Value& message);
  // A failed connection closes like the peer's close: pending requests
  // fail with code 10.
  void abandon() override;
  // Unregisters, closes, reports the close and fails every pending request
  // with {"error": {"code": 10}}. Nothing happens while the socket is closed,
  // so a connection closed from a callback is not disconnected twice.
  void disconnect();

  // The run-loop callback: writes what is queued, then reads until the
  // socket would block.
  static void dataNotification(smart_ptr<socket> source, int events, void* context);
  // Delivers every complete netstring in the buffer; false on a framing
  // error, text that is not JSON or a message over maxMessageSize.
  bool parseMessages();

  bool observing = false;
  int printMode = 0;
  socket::closed_callback closed;
  std::string ownerName;
  std::map<int, reply_callback> pending;
  Json::StreamWriterBuilder writer;
  Json::CharReaderBuilder reader;
  // The received bytes are [bufferStart, bufferEnd), the capacity is
  // [bufferStart, bufferLimit); the connection owns the memory.
  char* bufferStart = nullptr;
  char* bufferEnd = nullptr;
  char* bufferLimit = nullptr;
  // The id of the next request, counted for the whole process: an id names
  // one request of this run whatever link it went out on, so a reply that
  // comes back on a later link matches nothing there.
  static inline int nextId = 1;
  // Larger messages close the connection: maxMessageSize on the service's
  // side, maxSentMessageSize on the desktop program's.
  size_t inboundLimit = maxMessageSize;

  static constexpr size_t initialBufferSize = 4192;
  // Reads of one run-loop event at most: each read may hold a hundred
  // requests to answer.
  static constexpr int maxReadsPerEvent = 1;

 private:
  void deliver(Json::Value& message);
  void growBuffer();
  void shrinkBuffer();
  void allocateBuffer();
  void setUpParsing();

  std::unique_ptr<Json::CharReader> charReader;
  size_t expected = 0;  // size of the netstring being received, 0 when unknown
  unsigned generation = 0;  // counts disconnects, so a read loop sees one happen
};

// Every open connection that the service adopted, oldest first.
extern std::list<smart_ptr<connection>> connections;

// The protocol handler that recognises a JSON-RPC connection by its first
// bytes: digits, ":" and "{".
class manager : public ipc {
 public:
  manager();
  ~manager() override;

  int applicationWillInitialize() override;
  int applicationDidInitialize() override;
  void applicationWillTerminate() override;
  std::string name() override;
  bool adopt(socket& accepted, const char* bytes, int length, socket::closed_callback closed) override;

  static manager instance;
};

}  // namespace jsonrpc
}  // namespace pressbridge
