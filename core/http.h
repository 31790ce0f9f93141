// The server side of HTTP/1.x: a connection feeds what it reads to the
// callback-driven request parser and turns its callbacks into one message
// object per request.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <http_parser.h>
#include "core/object.h"
#include "core/socket.h"

namespace pressbridge {
namespace http {

extern const std::string mimeImagePNG;
extern const std::string mimeTextHTML;
extern const std::string mimeTextPlain;
extern const std::string mimeApplicationIPP;

// The reason phrase of a status line: empty for 200, "Error" for any other.
const std::string& statusText(int code);

// A Content-Type value names this type/subtype: compared without regard to
// case, blanks around it and any parameters (";charset=...") ignored.
bool isMediaType(const std::string& value, const std::string& type);
// A header value is this one token (an Expect's "100-continue"), without
// regard to case or the blanks around it.
bool isToken(const std::string& value, const char* token);
// A comma-separated list (Upgrade, Connection) holds an element for which
// `match` is true; each is given without the blanks around it.
bool listHas(const std::string& value, bool (*match)(const std::string& element));

// One HTTP message. The callbacks' results go back to the parser: 0 to go
// on; from headersWereReceived 1 means no body follows; anything else stops
// the parse with an error.
class message : public ref_counted_object {
 public:
  message();
  ~message() override;

  virtual int urlWasReceived(http_parser* parser, const char* at, size_t length);
  // Called once every header has been given to addHeader.
  virtual int headersWereReceived(http_parser* parser);
  virtual int bodyWasReceived(http_parser* parser, const char* at, size_t length);
  virtual int messageWasReceived(http_parser* parser);
  // Keeps every header; the well-known names (in any case) also fill the
  // fields below, "Authorization" its Basic credentials. A name that is no
  // token (a blank before the colon) marks the message malformed.
  virtual void addHeader(const std::string& name, const std::string& value);

  std::string host;
  std::string expect;
  std::string contentType;
  int contentLength;
  std::string authorization;
  std::string user;
  std::string password;
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  std::vector<char> body;
  bool malformed;
};

// One server-side connection: takes over an accepted socket and reads it
// whenever the run loop reports it readable.
class object : public socket {
 public:
  // Registers with the run loop for reading; `closed` is called once, after
  // the connection has left the run loop and closed.
  object(socket& accepted, socket::closed_callback closed);
  ~object() override;
  int close() override;

  // Connections open now, from one address and in all (the front end caps
  // them).
  static int openFrom(const std::string& address);
  static int openInAll();

  // The message for the next request (null stops the parse).
  virtual smart_ptr<http::message> createMessage() = 0;
  // False here; nothing resets the parser between messages.
  virtual bool shouldResetParser();

  // The run-loop callback: writes what is queued, then reads until the
  // socket would block.
  static void dataNotification(smart_ptr<socket> source, int events, void* context);
  // Unregisters, closes and reports the close; does nothing once closed, so
  // the closed callback runs once however often it is called.
  void disconnect();
  // A failed connection closes like the peer's close.
  void abandon() override;

  // Answers go out in request order: a message-complete callback whose
  // answer is still due holds the parse there (the bytes after it wait,
  // unread, and no more are read); resume parses on from them. A held
  // connection whose peer closes (or resets) is disconnected at once.
  void hold();
  void resume();
  bool holding() const { return held; }

  // What was read is parsed and reading stops for this turn (nothing more
  // came, or the turn is over).
  virtual void readingStops() {}
  // Before each read of the socket.
  virtual void readWillBegin() {}
  // The parser refused the bytes (not a callback's stop); called before the
  // connection closes, so that a subclass may answer.
  virtual void parseFailed() {}

  http_parser_settings parserSettings;
  http_parser parser;
  std::vector<std::string> headerNames;
  std::vector<std::string> headerValues;
  int headerState;  // 0 no header yet, 1 last callback was a name, 2 a value
  smart_ptr<http::message> message;
  socket::closed_callback closed;

  // The run-loop callback the connection is registered with.
  void (*notify)(smart_ptr<socket> source, int events, void* context);

  static constexpr int readSize = 4192;
  // Reads of one run-loop event at most.
  static constexpr int maxReadsPerEvent = 16;

 private:
  static int messageBegin(http_parser* parser);
  static int url(http_parser* parser, const char* at, size_t length);
  static int headerField(http_parser* parser, const char* at, size_t length);
  static int headerValue(http_parser* parser, const char* at, size_t length);
  static int headersWereReceivedCB(http_parser* parser);
  static int body(http_parser* parser, const char* at, size_t length);
  static int messageComplete(http_parser* parser);
  bool reregister(int events);
  void uncount();

  bool held = false;
  bool counted = false;
  bool completedInTurn = false;  // a request ended in this run-loop turn
  static std::map<std::string, int> openByAddress;
  static int open;
};

// The base of server connections. The hooks are for subclasses that want to
// follow a conversation; nothing in this layer calls them.
class server : public object {
 public:
  server(socket& accepted, socket::closed_callback closed);
  ~server() override;

  virtual void requestWillBegin(smart_ptr<http::message>& request) = 0;
  virtual void requestHeadersWereReceived(smart_ptr<http::message>& request) = 0;
  virtual void requestBodyWasReceived(smart_ptr<http::message>& request) = 0;
  virtual void requestWasReceived(smart_ptr<http::message>& request) = 0;
  virtual void responseWasSent(smart_ptr<http::message>& response) = 0;
};

}  // namespace http
}  // namespace pressbridge
