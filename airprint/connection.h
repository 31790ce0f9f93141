// An AirPrint client's HTTP connection on the service port: one message per
// request, the switch to TLS mid-conversation, and the time-outs that close
// a connection nobody uses any more.
#pragma once
#include <cstdint>
#include <http_parser.h>
#include "core/http.h"

namespace pressbridge {
namespace airprint {

class connection : public http::server {
 public:
  // As its "Keep-Alive: timeout=10" announces.
  static constexpr int idleTimeout = 10000;     // milliseconds after an answer
  static constexpr int requestTimeout = 30000;  // milliseconds without bytes midway through a request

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

  // A request whose answer comes later (a print job) keeps the connection
  // from going idle until that answer is written.
  void awaitAnswer();
  // Called for every final answer written.
  void answerWasSent();

  bool inRequest;
  int answersAwaited;

 private:
  static void dataNotification(smart_ptr<socket> source, int events, void* context);
  static int messageComplete(http_parser* parser);
  // Sets the time-out that fits the connection's state now.
  void schedule();
  void expire();

  http_cb forwardComplete;
  uint64_t timeout;  // the pending deadline, 0 for none
};

}  // namespace airprint
}  // namespace pressbridge
