// A raw TCP client of the service port from a loopback source address of
// its own, for what no client library writes: the bytes a test gives, and
// HTTP answers taken from the input as they come.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <cups/ipp.h>
#include "integration/service_process.h"

namespace rawpeer {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline int millisecondsUntil(Clock::time_point deadline) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// A blocking connection to the service port from the source address; -1 on
// failure. With an account, the socket is that account's as the kernel
// tells the service (a socket takes its thread's file-system uid).
inline int connectFrom(const std::string& source = "127.0.0.1", int account = -1) {
  const int previous = account >= 0 ? setfsuid(static_cast<uid_t>(account)) : -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (account >= 0) setfsuid(static_cast<uid_t>(previous));
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in service{};
  service.sin_family = AF_INET;
  service.sin_port = htons(integration::servicePort);
  inet_pton(AF_INET, "127.0.0.1", &service.sin_addr);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every byte written; a non-blocking socket that takes none for the time
// fails it.
inline bool sendAll(int fd, const std::string& bytes, int milliseconds = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    if (Clock::now() > deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return true;
}

// An IPP request as it goes on the wire; a document goes after it.
inline std::string ippRequest(ipp_op_t operation, int id, const std::string& printerURI, const char* format = nullptr,
                              int jobID = 0, const char* requested = nullptr) {
  ipp_t* message = ippNewRequest(operation);
  ippSetRequestId(message, id);
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI.c_str());
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "phone");
  if (format != nullptr) ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  if (jobID != 0) ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobID);
  if (requested != nullptr)
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, requested);
  std::string bytes;
  auto write = [](void* context, ipp_uchar_t* buffer, size_t length) -> ssize_t {
    static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
    return static_cast<ssize_t>(length);
  };
  ippSetState(message, IPP_STATE_IDLE);
  while (ippWriteIO(&bytes, write, 1, nullptr, message) != IPP_STATE_DATA) {
  }
  ippDelete(message);
  return bytes;
}

// The body posted to the IPP resource with the given length, which may
// announce more than is there yet.
inline std::string post(const std::string& body, size_t contentLength) {
  return "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(integration::servicePort) +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n" + body;
}

inline std::string post(const std::string& body) { return post(body, body.size()); }

struct httpAnswer {
  int status = 0;  // 0 when none came
  std::string head;
  std::string body;
};

// The first answer in the input, taken from it; false while it is not whole.
inline bool takeAnswer(std::string& input, httpAnswer& answer) {
  const size_t end = input.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const size_t at = input.find("Content-Length: ");
  const size_t length = at != std::string::npos && at < end ? std::stoul(input.substr(at + 16)) : 0;
  if (input.size() < end + 4 + length) return false;
  answer.head = input.substr(0, end + 4);
  answer.body = input.substr(end + 4, length);
  const bool statusLine = answer.head.compare(0, 5, "HTTP/") == 0 && answer.head.size() > 12 &&
                          std::isdigit(static_cast<unsigned char>(answer.head[9])) != 0;
  answer.status = statusLine ? std::stoi(answer.head.substr(9, 3)) : 0;
  input.erase(0, end + 4 + length);
  return true;
}

// The IPP status of an answer's body, -1 when it holds none.
inline int ippStatusOf(const std::string& body) {
  return body.size() >= 4 ? (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]) : -1;
}

// One blocking connection; what the service sends is read as it comes.
class peer {
 public:
  explicit peer(const std::string& source = "127.0.0.1", int account = -1)
      : fd(connectFrom(source, account)), connected(fd >= 0) {}
  ~peer() {
    if (fd >= 0) ::close(fd);
  }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  bool send(const std::string& bytes) { return connected && sendAll(fd, bytes); }

  // The next answer, an interim one too; status 0 when none came in time.
  httpAnswer next(int milliseconds = 10000) {
    httpAnswer answer;
    if (!await(answer, milliseconds)) return httpAnswer();
    return answer;
  }

  // The next answer's IPP message, null when none came in time; an answer
  // without IPP (an HTTP status) gives an empty message.
  ipp_t* answer(int milliseconds = 20000) {
    httpAnswer got;
    if (!await(got, milliseconds)) return nullptr;
    ipp_t* message = ippNew();
    struct reader {
      const std::string* body;
      size_t offset;
    } r{&got.body, 0};
    auto read = [](void* context, ipp_uchar_t* buffer, size_t size) -> ssize_t {
      auto* r = static_cast<reader*>(context);
      const size_t n = std::min(size, r->body->size() - r->offset);
      std::memcpy(buffer, r->body->data() + r->offset, n);
      r->offset += n;
      return static_cast<ssize_t>(n);
    };
    if (ippReadIO(&r, read, 1, nullptr, message) != IPP_STATE_DATA) {
      ippDelete(message);
      return ippNew();
    }
    return message;
  }

  // The service closed the connection within the time (bytes it sent first
  // are skipped).
  bool closedWithin(int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, std::max(millisecondsUntil(deadline), 1)) <= 0) continue;
      char buffer[4096];
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

  // What came within the time, until the service closed or `enough` holds.
  std::string received(int milliseconds, const std::function<bool(const std::string&)>& enough = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < deadline && !(enough && enough(input)))
      if (!readSome(std::max(millisecondsUntil(deadline), 1))) break;
    return input;
  }

  int fd = -1;
  bool connected = false;
  std::string input;

 private:
  bool await(httpAnswer& answer, int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!takeAnswer(input, answer)) {
      const int left = millisecondsUntil(deadline);
      if (left <= 0 || !readSome(left)) return false;
    }
    return true;
  }
  // Appends what comes within the time; false when the service closed.
  bool readSome(int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    input.append(buffer, static_cast<size_t>(n));
    return true;
  }
};

}  // namespace rawpeer
