// AirPrint connections on loopback, driven by the run loop, and plain
// clients that read what they answer.
#pragma once
#include <sys/socket.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include "airprint/connection.h"
#include "core/runloop.h"
#include "core/runloop_support.h"

namespace airprinttest {

using pressbridge::smart_ptr;

// An AirPrint connection that keeps every message it made.
class recordingConnection : public pressbridge::airprint::connection {
 public:
  recordingConnection(pressbridge::socket& accepted, pressbridge::socket::closed_callback closed)
      : connection(accepted, std::move(closed)) {}
  // Bare messages, which answer nothing themselves, for tests of the
  // connection alone.
  static inline bool plainMessages = false;
  smart_ptr<pressbridge::http::message> createMessage() override {
    smart_ptr<pressbridge::http::message> m = connection::createMessage();
    if (plainMessages) m = new pressbridge::http::message();
    messages.push_back(m);
    return m;
  }
  std::vector<smart_ptr<pressbridge::http::message>> messages;
};

inline pressbridge::runloop* loop() { return pressbridge::runloop::instance(); }

inline bool runUntil(const std::function<bool()>& done, int milliseconds = 5000) {
  return runloop_support::runUntil(loop(), done, milliseconds);
}

// One client and the service side of its connection, made as the AirPrint
// manager makes it.
struct clientLink {
  // `firstBytes` are what the front end took before handing the socket on.
  explicit clientLink(runloop_support::listener& l, const std::string& firstBytes = "")
      : pair(runloop_support::connect(l)) {
    pair->local->readAhead = firstBytes;
    service = new recordingConnection(*pair->local, [this](smart_ptr<pressbridge::socket>&) { ++closedCalls; });
  }
  ~clientLink() {
    if (service) service->disconnect();
    // A request holds its connection.
    if (service) service->messages.clear();
  }

  void send(const std::string& bytes) { ::send(pair->peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // What arrives within the time (the run loop turning meanwhile), up to
  // `length` bytes.
  std::string read(size_t length, int milliseconds = 3000) {
    std::string got;
    runUntil(
        [&] {
          char buffer[4096];
          ssize_t n;
          while (got.size() < length && (n = ::recv(pair->peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, static_cast<size_t>(n));
          return got.size() >= length;
        },
        milliseconds);
    return got;
  }

  // True once the service side has closed (the client reads the end).
  bool peerSeesEnd() {
    char c;
    return ::recv(pair->peer, &c, 1, MSG_DONTWAIT) == 0;
  }

  std::unique_ptr<runloop_support::connection> pair;
  smart_ptr<recordingConnection> service;
  int closedCalls = 0;
};

}  // namespace airprinttest
