#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include "core/net_fixture.h"
#include "core/socket.h"
#include "core/stderr_capture.h"

using net_fixture::listener;
using net_fixture::pair;
using pressbridge::smart_ptr;
// ::socket is the system call; the class gets a name of its own here.
using tcp_socket = pressbridge::socket;

namespace {

// What a TLS client written on libssl saw of the server.
struct clientView {
  bool connected = false;
  int version = 0;
  int keyBits = 0;
  int keyType = 0;
  int signatureNid = 0;
  std::string subject;
  bool isCA = false;
  X509* certificate = nullptr;  // owned
  std::string received;         // what the server sent after the handshake
  bool resumed = false;
};

// Connects over TLS (no verification: the server's certificate is its own),
// writes `request`, reads `expectedReply` bytes, then closes.
// With `session`, offers the session it holds and keeps the one it ends with.
clientView tlsClient(SOCKET fd, const std::string& request, size_t expectedReply, int maxVersion = 0,
                     SSL_SESSION** session = nullptr) {
  clientView view;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (maxVersion) {
    SSL_CTX_set_min_proto_version(context, 0);
    SSL_CTX_set_max_proto_version(context, maxVersion);
    SSL_CTX_set_security_level(context, 0);
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
  if (SSL_connect(ssl) == 1) {
    view.connected = true;
    view.resumed = SSL_session_reused(ssl) == 1;
    view.version = SSL_version(ssl);
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer) {
      EVP_PKEY* key = X509_get0_pubkey(peer);
      view.keyBits = EVP_PKEY_get_bits(key);
      view.keyType = EVP_PKEY_get_base_id(key);
      view.signatureNid = X509_get_signature_nid(peer);
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
      view.subject = name;
      view.isCA = X509_check_ca(peer) != 0;
      view.certificate = peer;
    }
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[256];
    while (view.received.size() < expectedReply) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      view.received.append(buffer, static_cast<size_t>(n));
    }
    if (session != nullptr) {
      SSL_SESSION_free(*session);
      *session = SSL_get1_session(ssl);  // with the ticket that came with the answer
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ERR_clear_error();
  return view;
}

}  // namespace

// The key made before the test, as the service makes it at start-up.
void readyKey() {
  tcp_socket::prepareTLS();
  ASSERT_TRUE(net_fixture::runUntil([] { return tcp_socket::tlsReady(); }, 30000));
}

// In a process of its own: the key is made once per process, so whichever
// test of this file runs first would make it. A client that comes before the
// key waits on the run loop, which meanwhile serves another connection; the
// key generator writes nothing to standard error.
TEST(TLS, AClientBeforeTheKeyWaitsOnTheRunLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        listener l;
        pair p(l);
        stderrCapture capture;
        auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "ping", 4); });
        const auto start = std::chrono::steady_clock::now();
        const int started = p.server->startTLS();
        const bool quick = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50);
        const bool waiting = p.server->tlsSession == nullptr && p.server->handshaking() && !tcp_socket::tlsReady();
        net_fixture::watched w(p.server);
        pair other(l);
        net_fixture::watched busy(other.server);
        other.write("hi");
        const bool served = net_fixture::runUntil([&] { return busy.received == "hi"; }, 1000);
        const bool handshook = net_fixture::runUntil([&] { return w.received == "ping"; }, 30000);
        const bool answered = p.server->send("pong", 4, 0) == 4;
        net_fixture::runUntil([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        clientView view = client.get();
        X509_free(view.certificate);
        const std::string written = capture.finish();
        std::exit(started == 0 && quick && waiting && served && handshook && answered && view.received == "pong" &&
                          written.empty()
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TLS, HandshakeRunsOnTheRunLoopAndARealClientSeesModernTLS) {
  readyKey();
  listener l;
  pair p(l);
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "ping", 4); });
  ASSERT_EQ(p.server->startTLS(), 0);
  EXPECT_NE(p.server->tlsSession, nullptr);
  EXPECT_NE(p.server->tlsContext, nullptr);
  net_fixture::watched w(p.server);
  ASSERT_TRUE(net_fixture::runUntil([&] { return w.received == "ping"; }));
  EXPECT_FALSE(p.server->handshaking());
  EXPECT_EQ(p.server->send("pong", 4, 0), 4);
  clientView view = client.get();

  ASSERT_TRUE(view.connected);
  EXPECT_GE(view.version, TLS1_2_VERSION);
  EXPECT_EQ(view.keyType, EVP_PKEY_RSA);
  EXPECT_GE(view.keyBits, 2048);
  EXPECT_EQ(view.signatureNid, NID_sha256WithRSAEncryption);
  EXPECT_EQ(view.subject, "/C=US/CN=OpenSSL Group");
  EXPECT_TRUE(view.isCA);
  EXPECT_EQ(view.received, "pong");
  X509_free(view.certificate);
}

TEST(TLS, AReturningClientResumesItsSession) {
  readyKey();
  const struct {
    const char* name;
    int version;
  } cases[] = {{"TLS 1.3, by the ticket sent with the first answer", TLS1_3_VERSION},
               {"TLS 1.2", TLS1_2_VERSION}};
  listener l;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_SESSION* session = nullptr;
    for (int visit = 0; visit < 3; ++visit) {
      pair p(l);
      const unsigned long long resumedBefore = tcp_socket::handshakesResumed();
      auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "ping", 4, c.version, &session); });
      ASSERT_EQ(p.server->startTLS(), 0);
      net_fixture::watched w(p.server);
      ASSERT_TRUE(net_fixture::runUntil([&] { return w.received == "ping"; }));
      EXPECT_EQ(p.server->send("pong", 4, 0), 4);
      ASSERT_TRUE(net_fixture::runUntil([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      clientView view = client.get();
      X509_free(view.certificate);
      EXPECT_EQ(view.version, c.version);
      EXPECT_EQ(view.received, "pong");
      EXPECT_EQ(view.resumed, visit > 0) << "visit " << visit;
      EXPECT_EQ(tcp_socket::handshakesResumed() - resumedBefore, visit > 0 ? 1u : 0u);
    }
    SSL_SESSION_free(session);
  }
}

TEST(TLS, OldProtocolVersionsAreRefused) {
  listener l;
  pair p(l);
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "", 0, TLS1_1_VERSION); });
  // The hello may already be there (refused at once) or come later (the
  // connection is closed).
  if (p.server->startTLS() == 0) {
    net_fixture::watched w(p.server);
    EXPECT_TRUE(net_fixture::runUntil([&] { return w.closed(); }));
  }
  EXPECT_FALSE(client.get().connected);
  EXPECT_EQ(p.server->tlsSession, nullptr);
}

TEST(TLS, SecondStartReusesTheCertificate) {
  listener l;
  X509* seen[2] = {nullptr, nullptr};
  for (auto& certificate : seen) {
    pair p(l);
    auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "x", 0); });
    ASSERT_EQ(p.server->startTLS(), 0);
    net_fixture::watched w(p.server);
    net_fixture::runUntil([&] { return w.received == "x"; });
    clientView view = client.get();
    ASSERT_TRUE(view.connected);
    certificate = view.certificate;
  }
  EXPECT_EQ(X509_cmp(seen[0], seen[1]), 0);
  X509_free(seen[0]);
  X509_free(seen[1]);
}

// Taken over in the middle of its handshake, as the front end's adopters do.
TEST(TLS, TakeoverKeepsTheSessionAndItsDeadline) {
  listener l;
  pair p(l);
  ASSERT_EQ(p.server->startTLS(), 0);
  ASSERT_TRUE(p.server->handshaking());
  smart_ptr<tcp_socket> taken = new tcp_socket(*p.server);
  EXPECT_EQ(p.server->tlsSession, nullptr);
  EXPECT_FALSE(p.server->handshaking());
  EXPECT_TRUE(taken->handshaking());
  p.server = nullptr;  // the old object goes away; the session's transport must not go with it
  net_fixture::watched w(taken);
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "hello", 5); });
  ASSERT_TRUE(net_fixture::runUntil([&] { return w.received == "hello"; }));
  EXPECT_EQ(taken->send("world", 5, 0), 5);
  clientView view = client.get();
  EXPECT_EQ(view.received, "world");
  X509_free(view.certificate);
}

TEST(TLS, WhatIsQueuedBeforeTheSwitchGoesOutInTheClear) {
  listener l;
  pair p(l);
  net_fixture::watched w(p.server);
  ASSERT_EQ(p.server->send("switching\n", 10, 0), 10);
  ASSERT_EQ(p.server->startTLS(), 0);
  EXPECT_EQ(p.server->send("secret", 6, 0), 6);  // waits for the handshake
  EXPECT_EQ(p.read(10), "switching\n");
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "", 6); });
  ASSERT_TRUE(net_fixture::runUntil([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  clientView view = client.get();
  EXPECT_EQ(view.received, "secret");
  X509_free(view.certificate);
}

TEST(TLS, AHelloThatIsNoTLS) {
  // There when TLS starts: the connection stays plain and works.
  readyKey();
  {
    listener l;
    pair p(l);
    p.write("GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.server->startTLS(), -1);
    EXPECT_EQ(p.server->tlsSession, nullptr);
    EXPECT_EQ(p.server->tlsContext, nullptr);
    EXPECT_NE(p.server->sock, INVALID_SOCKET);
    EXPECT_EQ(p.server->send("plain", 5, 0), 5);
    std::string got = p.read(5, 2000);
    EXPECT_EQ(got.substr(got.size() >= 5 ? got.size() - 5 : 0), "plain");
  }
  // Arriving during the handshake: the connection is closed.
  {
    listener l;
    pair p(l);
    ASSERT_EQ(p.server->startTLS(), 0);
    net_fixture::watched w(p.server);
    p.write("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(net_fixture::runUntil([&] { return w.closed(); }));
    EXPECT_EQ(p.read(1, 2000), "") << "the client sees the end of the stream";
  }
}

TEST(TLS, SilentPeerIsClosedAtTheDeadlineAndHoldsNobodyUp) {
  const int saved = tcp_socket::handshakeTimeout;
  tcp_socket::handshakeTimeout = 1500;
  listener l;
  pair silent(l);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(silent.server->startTLS(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "startTLS does not wait";
  net_fixture::watched quiet(silent.server);
  // Meanwhile another connection is served.
  pair other(l);
  net_fixture::watched busy(other.server);
  other.write("hi");
  EXPECT_TRUE(net_fixture::runUntil([&] { return busy.received == "hi"; }, 1000));
  EXPECT_FALSE(quiet.closed());
  EXPECT_TRUE(net_fixture::runUntil([&] { return quiet.closed(); }, 5000));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(silent.read(1, 2000), "") << "the silent client sees the end of the stream";
  tcp_socket::handshakeTimeout = saved;
}
