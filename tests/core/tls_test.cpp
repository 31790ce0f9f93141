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
};

// Connects over TLS (no verification: the server's certificate is its own),
// writes `request`, reads `expectedReply` bytes, then closes.
clientView tlsClient(SOCKET fd, const std::string& request, size_t expectedReply, int maxVersion = 0) {
  clientView view;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (maxVersion) {
    SSL_CTX_set_min_proto_version(context, 0);
    SSL_CTX_set_max_proto_version(context, maxVersion);
    SSL_CTX_set_security_level(context, 0);
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    view.connected = true;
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
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ERR_clear_error();
  return view;
}

// Reads through the socket until `count` bytes came (or, with a suffix,
// until what came ends with it) or the time is up.
std::string readThrough(tcp_socket& s, size_t count, const std::string& suffix = "") {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[256];
  auto done = [&] {
    if (suffix.empty()) return got.size() >= count;
    return got.size() >= suffix.size() && got.compare(got.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    int n = s.recv(buffer, sizeof buffer, 0);
    if (n > 0)
      got.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
      break;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

}  // namespace

// First in this file: the key is made once per process, at the first startTLS.
TEST(TLS, KeyGenerationShowsItsProgress) {
  listener l;
  pair p(l);
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "x", 0); });
  stderrCapture capture;
  const int started = p.server->startTLS();
  const std::string progress = capture.finish();
  ASSERT_EQ(started, 0);
  X509_free(client.get().certificate);
  // One character per step: "." a candidate, "+" a primality round, "*" a
  // prime that did not fit, a line feed for each prime found.
  EXPECT_EQ(progress.find_first_not_of(".+*\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find('.'), std::string::npos) << progress;
  EXPECT_NE(progress.find('\n'), std::string::npos) << progress;
}

TEST(TLS, RealClientSeesModernTLSAndAStrongKey) {
  listener l;
  pair p(l);
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "ping", 4); });
  ASSERT_EQ(p.server->startTLS(), 0);
  EXPECT_NE(p.server->tlsSession, nullptr);
  EXPECT_NE(p.server->tlsContext, nullptr);
  EXPECT_EQ(readThrough(*p.server, 4), "ping");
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

TEST(TLS, OldProtocolVersionsAreRefused) {
  listener l;
  pair p(l);
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "", 0, TLS1_1_VERSION); });
  EXPECT_EQ(p.server->startTLS(), -1);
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
    readThrough(*p.server, 1);
    clientView view = client.get();
    ASSERT_TRUE(view.connected);
    certificate = view.certificate;
  }
  EXPECT_EQ(X509_cmp(seen[0], seen[1]), 0);
  X509_free(seen[0]);
  X509_free(seen[1]);
}

TEST(TLS, TakeoverKeepsTheSessionWorking) {
  listener l;
  pair p(l);
  auto client = std::async(std::launch::async, [&] { return tlsClient(p.client, "hello", 5); });
  ASSERT_EQ(p.server->startTLS(), 0);
  smart_ptr<tcp_socket> taken = new tcp_socket(*p.server);
  EXPECT_EQ(p.server->tlsSession, nullptr);
  p.server = nullptr;  // the old object goes away; the session's transport must not go with it
  EXPECT_EQ(readThrough(*taken, 5), "hello");
  EXPECT_EQ(taken->send("world", 5, 0), 5);
  clientView view = client.get();
  EXPECT_EQ(view.received, "world");
  X509_free(view.certificate);
}

TEST(TLS, FailedHandshakeLeavesAPlainConnection) {
  listener l;
  pair p(l);
  p.write("GET / HTTP/1.1\r\n\r\n");  // not a TLS client hello
  EXPECT_EQ(p.server->startTLS(), -1);
  EXPECT_EQ(p.server->tlsSession, nullptr);
  EXPECT_EQ(p.server->tlsContext, nullptr);
  EXPECT_NE(p.server->sock, INVALID_SOCKET);

  EXPECT_EQ(p.server->send("plain", 5, 0), 5);
  std::string got = p.read(5, 2000);
  EXPECT_EQ(got.substr(got.size() >= 5 ? got.size() - 5 : 0), "plain");
  // What the handshake left unread comes first, then the new bytes.
  p.write("more");
  std::string rest = readThrough(*p.server, 0, "more");
  EXPECT_EQ(rest.substr(rest.size() >= 4 ? rest.size() - 4 : 0), "more");
}

TEST(TLS, SilentPeerCostsAtMostTheHandshakeDeadline) {
  listener l;
  pair p(l);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.server->startTLS(), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(tcp_socket::handshakeTimeout - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(tcp_socket::handshakeTimeout + 3000));
  EXPECT_EQ(p.server->tlsSession, nullptr);
}
