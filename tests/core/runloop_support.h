// Helpers for run-loop tests: loopback connection pairs and bounded loops.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <windows.h>
#include <winsock2.h>
#include "core/object.h"
#include "core/socket.h"
#include "core/win32/win32runloop.h"

// What tests reach inside the loop: its extra workers, to hold one's thread.
struct win32runloop_access {
  static win32runloop::worker* extraWorker(win32runloop* loop, size_t index) { return loop->workers.at(index); }
  // Runs work on the worker's own thread (it waits no more meanwhile).
  static void runOnWorker(win32runloop* loop, size_t index, pressbridge::task work) {
    extraWorker(loop, index)->post(nullptr, std::move(work));
  }
  // True once the worker's thread has given up waiting.
  static bool stopped(win32runloop* loop, size_t index) {
    win32runloop::worker* w = extraWorker(loop, index);
    EnterCriticalSection(&w->queueLock);
    bool result = w->stopped;
    LeaveCriticalSection(&w->queueLock);
    return result;
  }
};

namespace runloop_support {

// A run loop of its own for one test. Never destroyed (its extra workers'
// threads stay, as in the service), so it is kept reachable here.
inline win32runloop* freshLoop() {
  static auto* loops = new std::vector<win32runloop*>();  // not destroyed at exit
  loops->push_back(new win32runloop());
  return loops->back();
}

// Listens on 127.0.0.1 with a port of the system's choice.
class listener {
 public:
  listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  }
  ~listener() {
    if (fd != INVALID_SOCKET) closesocket(fd);
  }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  SOCKET fd;
  sockaddr_in bound{};
};

// One loopback connection: `local` is the accepted end (the one a test
// registers), `peer` the connecting end the test drives.
struct connection {
  pressbridge::smart_ptr<pressbridge::socket> local;
  SOCKET peer = INVALID_SOCKET;

  ~connection() {
    if (peer != INVALID_SOCKET) closesocket(peer);
  }
  void writeFromPeer(const char* text = "x") { ::send(peer, text, strlen(text), 0); }
  void closePeer() {
    closesocket(peer);
    peer = INVALID_SOCKET;
  }
};

// beforeAccept runs between the connect and the accept: a descriptor it
// closes is the number the accepted end gets.
inline std::unique_ptr<connection> connect(listener& l, const std::function<void()>& beforeAccept = {}) {
  auto c = std::make_unique<connection>();
  c->peer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c->peer, reinterpret_cast<sockaddr*>(&l.bound), sizeof l.bound) != 0) return nullptr;
  if (beforeAccept) beforeAccept();
  SOCKET accepted = ::accept(l.fd, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return nullptr;
  c->local = new pressbridge::socket(accepted);
  return c;
}

// Runs the loop in short rounds until done() holds or the time is up.
inline bool runUntil(pressbridge::runloop* loop, const std::function<bool()>& done, int milliseconds = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop->run(20);
  }
  return true;
}

// Runs the loop for a while whatever happens (to show that nothing arrives).
inline void runFor(pressbridge::runloop* loop, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) loop->run(10);
}

}  // namespace runloop_support
