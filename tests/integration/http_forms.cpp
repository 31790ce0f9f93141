// HTTP as clients write it, against the real program from a raw loopback
// client: header names in any case, media types with parameters, Expect's
// token in any case, an upgrade to another protocol, and a blank before a
// header's colon. Meanwhile another client's Get-Printer-Attributes is
// answered at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <cups/ipp.h>
#include "integration/ipp_service.h"

using namespace ipptest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string queue = "pressbridge-color";

// One plain connection to the service port, its answers read as they come.
class rawClient {
 public:
  explicit rawClient(const std::string& source = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &service.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service) == 0;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~rawClient() { ::close(fd); }
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;

  bool send(const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  struct answer {
    int status = 0;  // 0 when none came in time
    std::string head;
    std::string body;
  };

  // The next answer, an interim one too.
  answer next(int milliseconds = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      const size_t end = input.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = input.find("Content-Length: ");
        const size_t length = at != std::string::npos && at < end ? std::stoul(input.substr(at + 16)) : 0;
        if (input.size() >= end + 4 + length) {
          answer a;
          a.head = input.substr(0, end + 4);
          a.body = input.substr(end + 4, length);
          a.status = a.head.size() > 12 ? std::stoi(a.head.substr(9, 3)) : 0;
          input.erase(0, end + 4 + length);
          return a;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return answer();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        return answer();
      }
      input.append(buffer, static_cast<size_t>(n));
    }
  }

  // The service closed the connection within the time.
  bool closedWithin(int milliseconds) {
    if (closed) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }

  int fd = -1;
  bool connected = false;
  bool closed = false;
  std::string input;
};

std::string getPrinterAttributes(const std::string& printerURI, int id) {
  ipp_t* message = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippSetRequestId(message, id);
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerURI.c_str());
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-state");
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

// The IPP status of an answer's body, -1 when it holds none.
int ippStatusOf(const std::string& body) {
  return body.size() >= 4 ? (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]) : -1;
}

class httpForms : public ippService {
 protected:
  // Asks for the printer's attributes every 100 ms from its own address
  // while it lives; the slowest answer in milliseconds.
  class prober {
   public:
    explicit prober(std::string uri)
        : uri(std::move(uri)), thread([this] {
            while (!done) {
              const auto start = Clock::now();
              rawClient client("127.0.0.250");
              const std::string body = getPrinterAttributes(this->uri, 1);
              double took = 1e9;
              if (client.connected &&
                  client.send("POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body)) {
                const rawClient::answer a = client.next(5000);
                if (a.status == 200 && ippStatusOf(a.body) == IPP_STATUS_OK)
                  took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
              }
              slowest = std::max(slowest.load(), took);
              ++asked;
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
          }) {}
    ~prober() { stop(); }
    double stop() {
      done = true;
      if (thread.joinable()) thread.join();
      return slowest;
    }
    std::atomic<int> asked{0};

   private:
    std::string uri;
    std::atomic<bool> done{false};
    std::atomic<double> slowest{0};
    std::thread thread;
  };
};

struct formCase {
  const char* name;
  // The request's header lines after the request line and before the
  // length; "{length}" stands for the body's length where a test writes it.
  std::string headers;
  bool lengthWritten;     // the headers give the length themselves
  bool interim;           // a 100 comes before the body is sent
  int status;             // of the final answer
  bool ipp;               // the final answer is an IPP answer
  bool closes;
};

TEST_F(httpForms, AnsweredAsTheirUsualForms) {
  const std::string uri = uriOf(queue);
  const std::string body = getPrinterAttributes(uri, 7);
  const std::string length = std::to_string(body.size());
  const formCase cases[] = {
      {"LowerCaseNames", "host: 127.0.0.1\r\ncontent-type: application/ipp\r\ncontent-length: " + length + "\r\n",
       true, false, 200, true, false},
      {"UpperCaseNames", "HOST: 127.0.0.1\r\nCONTENT-TYPE: application/ipp\r\n", false, false, 200, true, false},
      {"TypeWithCharset", "Host: 127.0.0.1\r\nContent-Type: application/ipp; charset=utf-8\r\n", false, false, 200,
       true, false},
      {"TypeInCapitals", "Host: 127.0.0.1\r\nContent-Type: Application/IPP\r\n", false, false, 200, true, false},
      {"ExpectInCapitals", "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nExpect: 100-Continue\r\n", false,
       true, 200, true, false},
      {"ExpectLowerCaseName", "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nexpect: 100-continue\r\n", false,
       true, 200, true, false},
      // Not a switch to TLS: answered in the clear, with no 101 first.
      {"UpgradeToH2c",
       "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nConnection: Upgrade, HTTP2-Settings\r\n"
       "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n",
       false, false, 200, true, false},
      {"SpaceBeforeColon",
       "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nContent-Length : " + length + "\r\n", true, false, 400,
       false, true},
  };
  prober probe(uri);
  for (const formCase& c : cases) {
    SCOPED_TRACE(c.name);
    rawClient client;
    ASSERT_TRUE(client.connected);
    std::string head = "POST /ipp/print HTTP/1.1\r\n" + c.headers;
    if (!c.lengthWritten) head += "Content-Length: " + length + "\r\n";
    head += "\r\n";
    if (c.interim) {
      ASSERT_TRUE(client.send(head));
      const rawClient::answer interim = client.next(5000);
      EXPECT_EQ(interim.status, 100) << interim.head;
      ASSERT_TRUE(client.send(body));
    } else {
      ASSERT_TRUE(client.send(head + body));
    }
    const rawClient::answer final = client.next();
    EXPECT_EQ(final.status, c.status) << final.head;
    if (c.ipp) {
      EXPECT_NE(final.head.find("Content-Type: application/ipp\r\n"), std::string::npos) << final.head;
      EXPECT_EQ(ippStatusOf(final.body), IPP_STATUS_OK);
    }
    if (c.closes) {
      EXPECT_TRUE(client.closedWithin(3000));
    } else {
      // Kept open: the usual form on the same connection is answered too.
      ASSERT_TRUE(client.send("POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                              "Content-Length: " + length + "\r\n\r\n" + body));
      EXPECT_EQ(client.next().status, 200);
    }
  }
  EXPECT_GT(probe.asked.load(), 0);
  EXPECT_LT(probe.stop(), 100.0);
  EXPECT_TRUE(program->running()) << program->logText();
}

}  // namespace
