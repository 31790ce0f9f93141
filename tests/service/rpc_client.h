// A desktop program's end of the JSON-RPC link, for tests: netstrings over a
// plain descriptor, read with a deadline. `pump` runs between reads (the
// run loop of a reactor in this process; nothing for another process). And
// a client that opens with TLS.
#pragma once
#include <openssl/ssl.h>
#include <poll.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <json/json.h>
#include <winsock2.h>

namespace rpctest {

inline std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

inline Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(reader.newCharReader());
  if (!r->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

inline std::string netstring(const std::string& payload) {
  return std::to_string(payload.size()) + ":" + payload + ",";
}

class client {
 public:
  typedef std::function<void()> pump_function;

  explicit client(pump_function pump = nullptr) : pump(std::move(pump)) {}
  ~client() { close(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Connects to host:port (an IPv4 or IPv6 literal); true when connected.
  bool connect(const char* host, int port) {
    close();
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) return false;
    fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    // Non-blocking connect, so that a listener in this same thread can accept.
    u_long on = 1;
    ioctlsocket(fd, FIONBIO, &on);
    int result = ::connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (result != 0 && errno != EINPROGRESS) return close(), false;
    if (!waitFor(POLLOUT, 5000)) return close(), false;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return close(), false;
    return true;
  }

  void close() {
    if (fd != INVALID_SOCKET) closesocket(fd);
    fd = INVALID_SOCKET;
    received.clear();
  }

  bool sendRaw(const std::string& bytes) {
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      waitFor(POLLOUT, 10);
    }
    return true;
  }

  // The message as the service's writer frames it (compact, line feed).
  bool send(const Json::Value& message) { return sendRaw(netstring(compact(message) + "\n")); }
  bool send(const std::string& json) { return sendRaw(netstring(json)); }

  // The next whole netstring's payload, or nothing when none came in time
  // (or the connection ended).
  std::optional<std::string> nextPayload(int milliseconds = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      size_t colon = received.find(':');
      if (colon != std::string::npos) {
        size_t length = std::strtoul(received.substr(0, colon).c_str(), nullptr, 10);
        if (received.size() >= colon + 1 + length + 1) {
          std::string payload = received.substr(colon + 1, length);
          received.erase(0, colon + 1 + length + 1);
          return payload;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      if (!readSome(pump ? 5 : 50)) return std::nullopt;
    }
  }

  std::optional<Json::Value> next(int milliseconds = 5000) {
    auto payload = nextPayload(milliseconds);
    if (!payload) return std::nullopt;
    return parse(*payload);
  }

  // True when the service closed the connection within the time.
  bool closedByPeer(int milliseconds = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pump) pump();
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, pump ? 5 : 50) > 0) {
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
      }
    }
    return false;
  }

  SOCKET fd = INVALID_SOCKET;
  std::string received;
  pump_function pump;

 private:
  bool waitFor(short events, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
      if (pump) pump();
      pollfd entry{fd, events, 0};
      if (::poll(&entry, 1, pump ? 5 : 50) > 0) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // False when the connection ended.
  bool readSome(int milliseconds) {
    if (pump) pump();
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) <= 0) return true;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && errno == EAGAIN;
  }
};

// A client that opens with TLS, sends `request` and reads until the end of
// the first netstring that comes back, or `seconds` without data. It blocks
// its thread: a service in this process turns its loop on another. What it
// received, or "no connection" / "no handshake".
inline std::string secureExchange(const char* host, int port, const std::string& request, int seconds = 20) {
  client plain;
  if (!plain.connect(host, port)) return "no connection";
  u_long off = 0;
  ioctlsocket(plain.fd, FIONBIO, &off);
  timeval limit{seconds, 0};
  setsockopt(plain.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* session = SSL_new(context);
  SSL_set_fd(session, static_cast<int>(plain.fd));
  std::string received;
  if (SSL_connect(session) != 1) {
    received = "no handshake";
  } else if (SSL_write(session, request.data(), static_cast<int>(request.size())) > 0) {
    char buffer[512];
    int n;
    while (received.find(',') == std::string::npos && (n = SSL_read(session, buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<size_t>(n));
  }
  SSL_free(session);
  SSL_CTX_free(context);
  return received;
}

}  // namespace rpctest
