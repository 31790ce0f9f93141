// AirPrint connections: the switch to TLS with a client on libssl, and the
// time-outs that close connections nobody uses, while others are served.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <chrono>
#include <thread>
#include "airprint/response.h"
#include "connection_support.h"
#include "core/stderr_capture.h"

using namespace airprinttest;
using pressbridge::airprint::connection;
using pressbridge::airprint::response;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr uint16_t get = 1;

// These tests answer for the requests themselves.
const bool plain = (recordingConnection::plainMessages = true);

const std::string switching =
    "HTTP/1.1 101\r\nConnection: Upgrade, Keep-Alive\r\nUpgrade: TLS/1.0, HTTP/1.1\r\n"
    "Keep-Alive: timeout=10\r\nContent-Length: 0\r\n\r\n";

// A client's blocking reads give up after this.
void limitReads(SOCKET fd, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string readPlain(SOCKET fd, size_t length) {
  std::string got;
  char buffer[512];
  while (got.size() < length) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, length - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Answers the connection's request with a small text.
void answer(const smart_ptr<connection>& c, const std::string& text) {
  smart_ptr<response> r(new response(c, get, 1, 1, true, nullptr));
  r->body = text;
  r->send(200, "text/plain");
}

size_t answerLength(const std::string& text) {
  // The status line, Date (29 + 8), keep-alive lines, Allow, type and length.
  return std::string("HTTP/1.1 200 \r\n").size() + 37 +
         std::string("Connection: Keep-Alive\r\nKeep-Alive: timeout=10\r\nAllow: GET, HEAD, OPTIONS, POST\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ")
             .size() +
         std::to_string(text.size()).size() + 4 + text.size();
}

TEST(connection, UpgradeToTLS) {
  runloop_support::listener l;
  clientLink c(l);
  limitReads(c.pair->peer, 10);
  struct {
    std::string interim, decrypted;
    bool connected = false;
  } seen;
  const std::string secret = "behind TLS";
  std::thread client([&] {
    seen.interim = readPlain(c.pair->peer, switching.size());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, static_cast<int>(c.pair->peer));
    seen.connected = SSL_connect(ssl) == 1;
    if (seen.connected) {
      char buffer[512];
      while (seen.decrypted.size() < answerLength(secret)) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.decrypted.append(buffer, static_cast<size_t>(n));
      }
      // Two requests in two records, sent in one write: the session reads
      // both at once, and the second, left in it, must still be read.
      BIO* records = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, records);
      for (const char* host : {"through-tls", "through-tls-again"}) {
        const std::string next = std::string("GET /next HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
        SSL_write(ssl, next.data(), static_cast<int>(next.size()));
      }
      char* bytes = nullptr;
      const long length = BIO_get_mem_data(records, &bytes);
      ::send(c.pair->peer, bytes, static_cast<size_t>(length), 0);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  });

  smart_ptr<response> r(new response(c.service, get, 1, 1, true, nullptr));
  ASSERT_TRUE(r->send(101, ""));
  ASSERT_TRUE(c.service->upgrade());
  answer(c.service, secret);  // written after the 101: goes out encrypted
  const bool nextRequest = runUntil(
      [&] {
        const auto& m = c.service->messages;
        return !m.empty() && m.back()->host == "through-tls-again" && !c.service->inRequest;
      },
      10000);
  client.join();
  EXPECT_EQ(seen.interim, switching);
  EXPECT_TRUE(seen.connected);
  EXPECT_EQ(seen.decrypted.rfind("HTTP/1.1 200 \r\n", 0), 0u) << seen.decrypted;
  EXPECT_EQ(seen.decrypted.substr(seen.decrypted.size() - secret.size()), secret);
  EXPECT_TRUE(nextRequest) << "the next request was not read through TLS";

  // A socket that cannot start TLS (it already runs it): false, and the
  // caller closes the connection.
  stderrCapture log;
  EXPECT_FALSE(c.service->upgrade());
  EXPECT_NE(log.finish().find("unable to start TLS"), std::string::npos);
  c.service->disconnect();
  EXPECT_EQ(c.closedCalls, 1);
}

TEST(connection, SilentAfterTheSwitchHoldsUpNoOne) {
  runloop_support::listener l;
  clientLink silent(l);
  smart_ptr<response> r(new response(silent.service, get, 1, 1, true, nullptr));
  ASSERT_TRUE(r->send(101, ""));
  const auto start = clock_type::now();
  ASSERT_TRUE(silent.service->upgrade());
  EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(500)) << "the handshake held the run loop";

  clientLink other(l);
  answer(other.service, "meanwhile");
  EXPECT_EQ(other.read(answerLength("meanwhile"), 2000).size(), answerLength("meanwhile"));
  EXPECT_EQ(silent.closedCalls, 0);
  EXPECT_TRUE(runUntil([&] { return silent.closedCalls == 1; }, pressbridge::socket::handshakeTimeout + 3000))
      << "the silent client was not closed at the handshake's deadline";
}

TEST(connection, TimeOuts) {
  runloop_support::listener l;
  // Asked and (as far as this layer goes) done: idle from here. Its request
  // is the first bytes the front end took.
  clientLink idle(l, "GET / HTTP/1.1\r\nHost: idle\r\n\r\n");
  // Stops midway through its request.
  clientLink stalled(l);
  stalled.send("GET /printer/x HTTP/1.1\r\nHo");
  // Its answer comes later, as a print job's does.
  clientLink waiting(l);
  waiting.send("POST /printer/x HTTP/1.1\r\nHost: w\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return !waiting.service->messages.empty() && !waiting.service->inRequest; }));
  waiting.service->awaitAnswer();

  const auto start = clock_type::now();
  auto elapsed = [&] { return clock_type::now() - start; };
  // Another client is served all along.
  int answered = 0;
  while (idle.closedCalls == 0 && elapsed() < std::chrono::seconds(13)) {
    clientLink other(l);
    answer(other.service, "still here");
    if (other.read(answerLength("still here"), 1000).size() == answerLength("still here")) ++answered;
    runloop_support::runFor(loop(), 200);
  }
  EXPECT_GT(answered, 5);
  EXPECT_EQ(idle.closedCalls, 1) << "idle connection not closed";
  EXPECT_GE(elapsed(), std::chrono::milliseconds(connection::idleTimeout - 1000));
  EXPECT_TRUE(idle.peerSeesEnd());
  EXPECT_EQ(stalled.closedCalls, 0);
  EXPECT_EQ(waiting.closedCalls, 0) << "a connection waiting for its answer is not idle";

  // The late answer starts its idle time.
  answer(waiting.service, "printed");
  EXPECT_EQ(waiting.read(answerLength("printed")).size(), answerLength("printed"));
  ASSERT_TRUE(runUntil([&] { return stalled.closedCalls == 1; }, connection::requestTimeout));
  EXPECT_GE(elapsed(), std::chrono::milliseconds(connection::requestTimeout - 1000));
  EXPECT_TRUE(stalled.peerSeesEnd());
  EXPECT_TRUE(runUntil([&] { return waiting.closedCalls == 1; }, connection::idleTimeout + 2000));
}

TEST(connection, PipelinedRequestWaitsForTheAnswerBefore) {
  runloop_support::listener l;
  clientLink c(l);
  c.send("GET /first HTTP/1.1\r\nHost: p\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return c.service->messages.size() == 1 && !c.service->inRequest; }));
  c.service->awaitAnswer();  // as a print job's answer comes later
  // The next two in one write, the second cut in two.
  c.send("GET /second HTTP/1.1\r\nHost: p\r\n\r\nGET /third HTTP/1.1\r\nHo");
  runloop_support::runFor(loop(), 500);
  EXPECT_EQ(c.service->messages.size(), 1u) << "a request was read before the answer before it";
  answer(c.service, "first");
  EXPECT_EQ(c.read(answerLength("first")).size(), answerLength("first"));
  c.send("st: p\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return c.service->messages.size() == 3 && !c.service->inRequest; }));
  EXPECT_EQ(c.service->messages[1]->host, "p");
  EXPECT_EQ(c.service->messages[2]->host, "p");
  EXPECT_EQ(c.closedCalls, 0);
}

TEST(connection, GarbageClosesOnlyItsConnection) {
  runloop_support::listener l;
  clientLink bad(l);
  bad.send(std::string("GET \x01\x02\x03 \0\0\xff\r\n\r\n", 16));
  EXPECT_TRUE(runUntil([&] { return bad.closedCalls == 1; }));
  clientLink good(l);
  good.send("GET / HTTP/1.1\r\nHost: good\r\n\r\n");
  EXPECT_TRUE(runUntil([&] { return !good.service->messages.empty() && !good.service->inRequest; }));
  answer(good.service, "fine");
  EXPECT_EQ(good.read(answerLength("fine")).size(), answerLength("fine"));
}

// A connection that waits for an answer reads nothing, yet learns at once
// that its peer has gone, by a close or a reset; one that stays is answered.
TEST(connection, AwaitingAnswerSeesThePeerLeave) {
  struct {
    const char* name;
    bool leaves;
    bool reset;
  } cases[] = {{"close", true, false}, {"reset", true, true}, {"stays", false, false}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    runloop_support::listener l;
    clientLink c(l);
    c.send("GET /first HTTP/1.1\r\nHost: p\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return c.service->messages.size() == 1 && !c.service->inRequest; }));
    c.service->awaitAnswer();
    // Left unread while the answer is due.
    c.send("GET /unread HTTP/1.1\r\nHost: p\r\n\r\n");
    runloop_support::runFor(loop(), 100);
    ASSERT_EQ(c.service->messages.size(), 1u);
    if (t.reset) {
      linger abort{1, 0};
      setsockopt(c.pair->peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (t.leaves) {
      ::close(c.pair->peer);
      c.pair->peer = INVALID_SOCKET;
    }
    const auto start = clock_type::now();
    const bool closed = runUntil([&] { return c.closedCalls > 0; }, t.leaves ? 2000 : 500);
    EXPECT_EQ(closed, t.leaves);
    if (t.leaves) {
      EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(1000));
      EXPECT_EQ(c.closedCalls, 1);
      EXPECT_EQ(c.service->sock, INVALID_SOCKET);
    } else {
      answer(c.service, "first");
      EXPECT_EQ(c.read(answerLength("first")).size(), answerLength("first"));
      EXPECT_TRUE(runUntil([&] { return c.service->messages.size() == 2; }));
    }
  }
}

}  // namespace
