// The client's side of a fuzz target's socketpair: the input is sent in
// pieces, the write side is shut at its end, and the run loop turns until
// the service's side has closed.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include "core/runloop.h"

namespace fuzzpeer {

// A non-blocking socketpair: the service's end in `service`, the client's
// end returned.
inline int socketPair(int& service) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  service = pair[0];
  return pair[1];
}

inline bool runUntil(const std::function<bool()>& done, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pressbridge::runloop::instance()->run(5);
  }
  return true;
}

inline void drain(int fd) {
  char buffer[65536];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// Sends `data` in pieces of at most `piece` bytes, the answers read and
// dropped; false when `closed` does not hold within 10 s.
inline bool sendUntilClosed(int peer, const uint8_t* data, size_t size, size_t piece, const bool& closed) {
  size_t sent = 0;
  bool ended = false;
  return runUntil(
      [&] {
        if (sent < size) {
          const size_t want = piece < size - sent ? piece : size - sent;
          const ssize_t n = ::send(peer, data + sent, want, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<size_t>(n);
        }
        if (sent == size && !ended) {
          ::shutdown(peer, SHUT_WR);
          ended = true;
        }
        drain(peer);
        return closed;
      },
      10000);
}

}  // namespace fuzzpeer
