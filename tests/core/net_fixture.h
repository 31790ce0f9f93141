// Loopback listeners and clients for the socket, HTTP and JSON-RPC tests,
// and a bounded way to run the process's run loop.
#pragma once
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <poll.h>
#include <winsock2.h>
#include "core/object.h"
#include "core/runloop.h"
#include "core/socket.h"
#include "core/runloop_support.h"

namespace net_fixture {

// A listening pressbridge::socket on 127.0.0.1 or ::1, port of the system's choice.
struct listener {
  explicit listener(int family = AF_INET) : family(family) {
    SOCKET fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    socket = new pressbridge::socket(fd);
    socket->listen();
    bound = address;
    boundLength = length;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  }

  // A connected client descriptor (blocking), or INVALID_SOCKET.
  SOCKET connectClient() const {
    SOCKET fd = ::socket(family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&bound), boundLength) != 0) {
      closesocket(fd);
      return INVALID_SOCKET;
    }
    return fd;
  }

  int family;
  pressbridge::smart_ptr<pressbridge::socket> socket;
  sockaddr_storage bound{};
  socklen_t boundLength = 0;
};

// A client descriptor and the server's accepted socket of one connection.
struct pair {
  explicit pair(listener& l) {
    client = l.connectClient();
    server = l.socket->accept();
  }
  ~pair() {
    if (client != INVALID_SOCKET) closesocket(client);
  }
  pair(const pair&) = delete;
  pair& operator=(const pair&) = delete;

  void write(const std::string& bytes) const { ::send(client, bytes.data(), bytes.size(), 0); }
  void closeClient() {
    closesocket(client);
    client = INVALID_SOCKET;
  }
  // What the client receives within the time (until `count` bytes or the time is up).
  std::string read(size_t count, int milliseconds = 5000) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (got.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{client, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      ssize_t n = ::recv(client, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  SOCKET client = INVALID_SOCKET;
  pressbridge::smart_ptr<pressbridge::socket> server;
};

// A server socket watched by the run loop as its owners watch theirs: write
// readiness drives a handshake and the queued output, reads are collected
// until the end of the stream or an error.
struct watched {
  explicit watched(pressbridge::smart_ptr<pressbridge::socket> s) : socket(std::move(s)) {
    pressbridge::runloop::instance()->registerSource(
        socket, pressbridge::runloop::event_read | pressbridge::runloop::event_write, notification, this);
  }
  ~watched() {
    pressbridge::runloop::instance()->unregisterSource(socket);
    socket->close();
  }
  watched(const watched&) = delete;
  watched& operator=(const watched&) = delete;

  static void notification(pressbridge::smart_ptr<pressbridge::socket> s, int events, void* context) {
    auto* self = static_cast<watched*>(context);
    if ((events & pressbridge::runloop::event_write) != 0 || events == 0) s->writeNotification();
    char buffer[4096];
    while (s->sock != INVALID_SOCKET) {
      const int n = s->recv(buffer, sizeof buffer, 0);
      if (n > 0) {
        self->received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;
      self->ended = true;
      pressbridge::runloop::instance()->unregisterSource(s);
      return;
    }
  }
  // Closed by the socket itself (a failed connection) or its end was read.
  bool closed() const { return ended || socket->sock == INVALID_SOCKET; }

  pressbridge::smart_ptr<pressbridge::socket> socket;
  std::string received;
  bool ended = false;
};

// Runs the process's run loop until done() holds or the time is up.
inline bool runUntil(const std::function<bool()>& done, int milliseconds = 5000) {
  return runloop_support::runUntil(pressbridge::runloop::instance(), done, milliseconds);
}

// Runs the loop for a while whatever happens (to show that nothing more arrives).
inline void runFor(int milliseconds) { runloop_support::runFor(pressbridge::runloop::instance(), milliseconds); }

}  // namespace net_fixture
