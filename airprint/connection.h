// An AirPrint client's HTTP connection on the service port: one message per
// request, the switch to TLS mid-conversation, answers in request order, and
// the time-outs that close a connection nobody uses or that trickles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <http_parser.h>
#include "core/http.h"

namespace pressbridge {
namespace airprint {

class connection : public http::server {
 public:
  // Milliseconds; tests shorten them.
  // After an answer, as its "Keep-Alive: timeout=10" announces.
  static int idleTimeout;     // 10000
  // From a request's first byte to the end of its headers.
  static int requestTimeout;  // 30000
  // Each started bodyStep bytes of a body must arrive within this, counted
  // from the end of the headers or the step's first byte: a rate, so that a
  // trickle cannot hold a connection.
  static int bodyTimeout;     // 10000
  static constexpr uint64_t bodyStep = 64 * 1024;
  // A request whose answer comes later (a print job) waits this long for it.
  static int answerTimeout;   // 600000

  connection(socket& accepted, socket::closed_callback closed);
  ~connection() override;

  smart_ptr<http::message> createMessage() override;

  void requestWillBegin(smart_ptr<http::message>& request) override;
  void requestHeadersWereReceived(smart_ptr<http::message>& request) override;
  void requestBodyWasReceived(smart_ptr<http::message>& request) override;
  void requestWasReceived(smart_ptr<http::message>& request) override;
  void responseWasSent(smart_ptr<http::message>& response) override;

  // Server-side TLS from here on; the caller has written the 101 answer.
  // The handshake runs on the run loop; bytes written meanwhile go out
  // encrypted once it completes. False only when TLS cannot start.
  bool upgrade();
  // The 101 is written and a body follows: TLS starts before it when its
  // first byte begins a TLS record, else once it has been read in the clear.
  void upgradeWhenBodyTells() {
    upgradeDue = true;
    bodySeen = false;
  }
  void readWillBegin() override;

  // A request whose answer comes later (a print job) keeps the connection
  // from going idle, and the requests after it unread, until that answer
  // is written.
  void awaitAnswer();
  // Called for every final answer written.
  void answerWasSent();
  // "100 Continue" for the current request, written when reading stops for
  // the turn and only if what came did not hold its whole body: a client
  // that sent it all waits for the final answer, not for this one.
  void continueWhenWanted() { continueDue = true; }
  void readingStops() override;
  // A request the parser cannot read (a blank or a control character in a
  // header name, a bad chunk size) gets 400 before the connection closes.
  void parseFailed() override;

  // A request is being received past its headers, handled or answered:
  // such a connection never gives way to a newcomer.
  bool busy() const { return (inRequest && inBody) || answersAwaited > 0 || holding() || queuedOutput() > 0; }
  // GetTickCount64 time since which it has been idle or its current
  // request's headers have been arriving.
  unsigned long long quietSince() const { return since; }

  bool inRequest;
  int answersAwaited;

 private:
  static void dataNotification(smart_ptr<socket> source, int events, void* context);
  static int headersComplete(http_parser* parser);
  static int bodyPart(http_parser* parser, const char* at, size_t length);
  static int messageComplete(http_parser* parser);
  // Sets the time-out that fits the connection's state now.
  void schedule();
  void expire();

  http_cb forwardHeaders;
  http_data_cb forwardBody;
  http_cb forwardComplete;
  uint64_t timeout;           // the pending deadline, 0 for none
  unsigned long long due;     // its GetTickCount64 time
  unsigned long long since;   // when the current state began
  bool inBody;
  uint64_t bodyBytes;
  bool continueDue = false;
  bool upgradeDue = false;
  bool bodySeen = false;
};

}  // namespace airprint
}  // namespace pressbridge
