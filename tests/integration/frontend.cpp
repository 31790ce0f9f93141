// The real program under silent, slow and hostile peers on 127.0.0.1:6631:
// while each is connected, a desktop link is still answered at once, and
// the peers are closed by their time-outs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "integration/service_process.h"
#include "tests/core/tls_hello.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int port = integration::servicePort;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


// A blocking connection to the service port, reads bounded by 10 s.
int connectToService() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in service{};
  service.sin_family = AF_INET;
  service.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &service.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Writes the bytes at once, or each on its own with a pause between, so
// that every read of the service finds one.
void write(int fd, const std::string& bytes, bool byteByByte) {
  if (!byteByByte) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return;
  }
  for (char c : bytes) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What came until `enough` says so, the stream ended or 10 s passed.
std::string readUntil(const std::function<int(char*, int)>& read, const std::function<bool(const std::string&)>& enough) {
  std::string got;
  char buffer[4096];
  while (!enough(got)) {
    const int n = read(buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// One request and the start of its answer; with byteByByte every byte goes
// alone.
std::string exchange(const std::string& request, bool byteByByte, const std::function<bool(const std::string&)>& enough) {
  const int fd = connectToService();
  if (fd < 0) return "no connection";
  write(fd, request, byteByByte);
  const std::string answer = readUntil([fd](char* b, int n) { return static_cast<int>(::recv(fd, b, n, 0)); }, enough);
  ::close(fd);
  return answer;
}

// The same over TLS up to the version: the client's session
// works on memory, and every byte it writes, its hello among them, goes to
// the connection as `write` sends.
std::string secureExchange(int maxVersion, const std::string& request, bool byteByByte,
                           const std::function<bool(const std::string&)>& enough) {
  const int fd = connectToService();
  if (fd < 0) return "no connection";
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(context, maxVersion);
  SSL* session = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(session, in, out);
  SSL_set_connect_state(session);
  auto flush = [&] {
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    if (length > 0) write(fd, std::string(data, static_cast<size_t>(length)), byteByByte);
    (void)BIO_reset(out);
  };
  auto fill = [&] {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 && BIO_write(in, buffer, static_cast<int>(n)) == n;
  };
  std::string answer = "handshake failed";
  bool secured = false;
  for (;;) {
    const int result = SSL_do_handshake(session);
    flush();
    if (result == 1) {
      secured = true;
      break;
    }
    if (SSL_get_error(session, result) != SSL_ERROR_WANT_READ || !fill()) break;
  }
  if (secured && SSL_write(session, request.data(), static_cast<int>(request.size())) > 0) {
    flush();
    answer = readUntil(
        [&](char* buffer, int size) {
          for (;;) {
            const int n = SSL_read(session, buffer, size);
            if (n > 0) return n;
            if (SSL_get_error(session, n) != SSL_ERROR_WANT_READ || !fill()) return 0;
            flush();
          }
        },
        enough);
  }
  SSL_free(session);
  SSL_CTX_free(context);
  ::close(fd);
  return answer;
}

class Frontend : public integration::linkTest {
 protected:
  // The slowest of a few "attributes" round trips on an open desktop link,
  // and on a link opened for it.
  static double slowestAnswer(rpctest::client& desktop, int& id) {
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      desktop.send(R"({"method":"attributes","id":)" + std::to_string(++id) + "}");
      auto reply = desktop.next(5000);
      EXPECT_TRUE(reply && (*reply)["id"] == id);
      slowest = std::max(slowest, millisecondsSince(start));
      start = Clock::now();
      rpctest::client fresh;
      EXPECT_TRUE(fresh.connect("127.0.0.1", port));
      fresh.send(std::string(R"({"method":"attributes","id":1})"));
      EXPECT_TRUE(fresh.next(5000));
      slowest = std::max(slowest, millisecondsSince(start));
    }
    return slowest;
  }

};

// A loop held by a peer waits out a pause of seconds or a time-out of ten;
// anything well below that is scheduling on a loaded machine.
constexpr double heldLoopMilliseconds = 1000.0;

TEST_F(Frontend, NoPeerHoldsUpAnother) {
  rpctest::client desktop;
  ASSERT_TRUE(desktop.connect("127.0.0.1", port));
  int id = 0;
  slowestAnswer(desktop, id);  // warm
  const std::string hello = tlstest::clientHello();
  ASSERT_GT(hello.size(), 100u);

  struct peer {
    const char* name;
    std::function<void(rpctest::client&)> behave;  // run after the connect
    bool closedByService;  // within the adoption or handshake time-out
  };
  std::vector<peer> peers = {
      {"one byte, then silence", [](rpctest::client& c) { c.sendRaw("X"); }, true},
      {"a TLS client hello cut in half",
       [&](rpctest::client& c) { c.sendRaw(hello.substr(0, hello.size() / 2)); }, true},
      {"a length prefix whose second digit comes 2 s after its first",
       [](rpctest::client& c) {
         c.sendRaw("1");
         std::this_thread::sleep_for(std::chrono::seconds(2));
         c.sendRaw("2");
       },
       true},
      {"connected, never sends", [](rpctest::client&) {}, true},
  };
  std::vector<std::unique_ptr<rpctest::client>> clients;
  std::vector<std::thread> behaviours;
  const auto connected = Clock::now();
  for (auto& p : peers) {
    clients.push_back(std::make_unique<rpctest::client>());
    ASSERT_TRUE(clients.back()->connect("127.0.0.1", port)) << p.name;
    rpctest::client* c = clients.back().get();
    behaviours.emplace_back([&p, c] { p.behave(*c); });
  }
  // While they are all there (the trickling prefix in its pause too).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(slowestAnswer(desktop, id), heldLoopMilliseconds);
  for (auto& t : behaviours) t.join();
  EXPECT_LT(slowestAnswer(desktop, id), heldLoopMilliseconds);

  // Closed by their time-outs: 10 s to show a protocol, 10 s for a handshake.
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(peers[i].name);
    const int left = 15000 - static_cast<int>(millisecondsSince(connected));
    EXPECT_TRUE(clients[i]->closedByPeer(std::max(left, 1000)));
  }
  EXPECT_GE(millisecondsSince(connected), 9000.0);
  EXPECT_LT(slowestAnswer(desktop, id), heldLoopMilliseconds);
}

// A client that writes what it sends byte by byte is told apart as late as
// it takes and answered as when it writes it at once.
TEST_F(Frontend, ARequestWrittenByteByByteIsAnsweredAsAWholeOne) {
  const std::string http = "GET /job HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const std::string rpc = rpctest::netstring(R"({"method":"attributes","id":5})");
  auto statusLine = [](const std::string& got) { return got.find("\r\n") != std::string::npos; };
  auto reply = [](const std::string& got) { return got.find("\"id\":5") != std::string::npos; };
  auto firstLine = [](const std::string& got) { return got.substr(0, got.find("\r\n")); };
  auto tls = [](int version) {
    return [version](const std::string& request, bool byteByByte, const std::function<bool(const std::string&)>& enough) {
      return secureExchange(version, request, byteByByte, enough);
    };
  };
  const struct {
    const char* name;
    const std::string& request;
    std::function<std::string(const std::string&, bool, const std::function<bool(const std::string&)>&)> talk;
    std::function<bool(const std::string&)> enough;
    std::function<std::string(const std::string&)> shown;  // what both forms must share
  } cases[] = {
      {"HTTP", http, exchange, statusLine, firstLine},
      // A desktop link: its length prefix and colon wait for the brace.
      {"JSON-RPC", rpc, exchange, reply, [](const std::string& got) { return got.substr(0, got.find(':')); }},
      // The hello's record header is told from a few bytes; the rest of the
      // hello and of the handshake comes as it was written. TLS 1.2 ends
      // its handshake on the run loop, TLS 1.3 after the server's flight.
      {"HTTP over TLS 1.3", http, tls(TLS1_3_VERSION), statusLine, firstLine},
      {"HTTP over TLS 1.2", http, tls(TLS1_2_VERSION), statusLine, firstLine},
  };
  rpctest::client desktop;
  ASSERT_TRUE(desktop.connect("127.0.0.1", port));
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = c.talk(c.request, false, c.enough);
    ASSERT_TRUE(c.enough(whole)) << whole << "\n" << program->logText();
    std::string trickled;
    std::thread writer([&] { trickled = c.talk(c.request, true, c.enough); });
    // The trickle holds nobody up meanwhile.
    EXPECT_LT(slowestAnswer(desktop, id), heldLoopMilliseconds);
    writer.join();
    EXPECT_TRUE(c.enough(trickled)) << trickled << "\n" << program->logText();
    EXPECT_EQ(c.shown(trickled), c.shown(whole));
  }
  EXPECT_EQ(program->logText().find("http_parser_execute() failed"), std::string::npos);
}

TEST_F(Frontend, AClientThatNeverReadsIsDisconnectedAtTheCap) {
  rpctest::client desktop;
  ASSERT_TRUE(desktop.connect("127.0.0.1", port));
  int id = 0;
  rpctest::client greedy;
  ASSERT_TRUE(greedy.connect("127.0.0.1", port));
  // 10 MB of requests whose answers it never reads.
  std::string batch;
  for (int i = 0; batch.size() < 1024 * 1024; ++i)
    batch += rpctest::netstring(R"({"method":"attributes","id":)" + std::to_string(i) + "}");
  std::atomic<bool> stopped{false};
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    u_long off = 0;
    ioctlsocket(greedy.fd, FIONBIO, &off);  // a plain blocking writer
    for (int i = 0; i < 10 && !stopped; ++i) {
      size_t done = 0;
      while (done < batch.size()) {
        const ssize_t n = ::send(greedy.fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          stopped = true;
          return;
        }
        done += static_cast<size_t>(n);
        sent += static_cast<size_t>(n);
      }
    }
  });
  // Answered meanwhile, and the greedy client is dropped once its answers
  // pass the cap.
  const auto start = Clock::now();
  double slowest = 0;
  while (!stopped && millisecondsSince(start) < 60000) {
    slowest = std::max(slowest, slowestAnswer(desktop, id));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stopped.load()) << "sent " << sent.load();
  ::shutdown(greedy.fd, SHUT_RDWR);
  writer.join();
  EXPECT_LT(slowest, heldLoopMilliseconds);
  const std::string log = program->logText();
  EXPECT_NE(log.find("output over the limit"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// Opened one after another (the listen queue is short), then left idle: one
// account keeps a few links, the ones beyond are closed at once, and the
// service goes on answering.
TEST_F(Frontend, LinksOfOneAccountAreCapped) {
  std::vector<std::unique_ptr<rpctest::client>> idle;
  int answered = 0, closed = 0;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<rpctest::client>());
    ASSERT_TRUE(idle.back()->connect("127.0.0.1", port)) << i;
    idle.back()->send(std::string(R"({"method":"authenticate","params":[""],"id":1})"));
    if (idle.back()->next(10000))
      ++answered;
    else if (idle.back()->closedByPeer(1000))
      ++closed;
  }
  EXPECT_EQ(answered, 16);
  EXPECT_EQ(closed, 60 - 16);
  EXPECT_NE(program->logText().find("has 16 links already; closing"), std::string::npos);
  // Two of the kept links close: room for the desktop and its fresh links.
  idle.erase(idle.begin(), idle.begin() + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rpctest::client desktop;
  ASSERT_TRUE(desktop.connect("127.0.0.1", port));
  int id = 0;
  EXPECT_LT(slowestAnswer(desktop, id), heldLoopMilliseconds);
}

TEST_F(Frontend, ASlowReaderGetsEveryMessageWholeAndInOrder) {
  rpctest::client slow;
  ASSERT_TRUE(slow.connect("127.0.0.1", port));
  // A small window, so that the service has to queue.
  const int small = 4096;
  setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  constexpr int count = 3000;
  std::string all;
  for (int i = 1; i <= count; ++i) all += rpctest::netstring(R"({"method":"attributes","id":)" + std::to_string(i) + "}");
  ASSERT_TRUE(slow.sendRaw(all));
  for (int i = 1; i <= count; ++i) {
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto reply = slow.next(10000);
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ((*reply)["id"], i);
    ASSERT_EQ((*reply)["result"][0], 0);
  }
}

}  // namespace
