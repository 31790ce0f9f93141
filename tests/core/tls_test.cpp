#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <openssl/pem.h>
#include "core/certificate.h"
#include "core/net_fixture.h"
#include "core/socket.h"
#include "core/stderr_capture.h"
#include "tests/core/tls_hello.h"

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
  EXPECT_FALSE(view.isCA);
  EXPECT_EQ(view.received, "pong");
  X509_free(view.certificate);
}

TEST(TLS, AReturningClientResumesItsSession) {
  readyKey();
  const struct {
    const char* name;
    int version;
    bool resumes;
  } cases[] = {// No ticket comes (libcups with a time-out fails on one): every
               // visit is a full handshake.
               {"TLS 1.3", TLS1_3_VERSION, false},
               {"TLS 1.2", TLS1_2_VERSION, true}};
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
      EXPECT_EQ(view.resumed, c.resumes && visit > 0) << "visit " << visit;
      EXPECT_EQ(tcp_socket::handshakesResumed() - resumedBefore, c.resumes && visit > 0 ? 1u : 0u);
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

namespace {

// Whether a libssl client configured so completes a handshake.
bool handshakes(SOCKET fd, const std::function<void(SSL_CTX*)>& configure) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  configure(context);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  const bool connected = SSL_connect(ssl) == 1;
  if (connected) SSL_write(ssl, "x", 1);
  SSL_free(ssl);
  SSL_CTX_free(context);
  ERR_clear_error();
  return connected;
}

}  // namespace

// Only groups whose key exchange is cheap, and signatures of SHA-256 and up:
// the client cannot choose what a handshake costs.
TEST(TLS, OnlyCheapGroupsAndStrongSignaturesAreTaken) {
  readyKey();
  const struct {
    const char* name;
    std::function<void(SSL_CTX*)> configure;
    bool taken;
  } cases[] = {
      {"X25519", [](SSL_CTX* c) { SSL_CTX_set1_groups_list(c, "X25519"); }, true},
      {"P-256", [](SSL_CTX* c) { SSL_CTX_set1_groups_list(c, "P-256"); }, true},
      {"TLS 1.2, X25519",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set1_groups_list(c, "X25519");
       },
       true},
      {"ffdhe8192 only", [](SSL_CTX* c) { SSL_CTX_set1_groups_list(c, "ffdhe8192"); }, false},
      {"P-384 only", [](SSL_CTX* c) { SSL_CTX_set1_groups_list(c, "P-384"); }, false},
      {"TLS 1.2, finite-field DHE only",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "DHE-RSA-AES128-GCM-SHA256");
       },
       false},
      {"TLS 1.2, PKCS#1 signatures with SHA-1 only",
       [](SSL_CTX* c) {
         SSL_CTX_set_security_level(c, 0);
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set1_sigalgs_list(c, "RSA+SHA1");
       },
       false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    listener l;
    pair p(l);
    auto client = std::async(std::launch::async, [&] { return handshakes(p.client, t.configure); });
    if (p.server->startTLS() == 0) {
      net_fixture::watched w(p.server);
      net_fixture::runUntil([&] { return w.received == "x" || w.closed(); });
    }
    EXPECT_EQ(client.get(), t.taken);
  }
}

// Key updates cost the run loop a few records a turn; a peer that sends
// more of them in a second than any client needs is closed.
TEST(TLS, AFloodOfKeyUpdatesIsClosedAndAFewAreRead) {
  readyKey();
  const struct {
    const char* name;
    int updates;
    bool closed;
  } cases[] = {{"10 key updates between two writes", 10, false}, {"200 key updates in a burst", 200, true}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    listener l;
    pair p(l);
    auto client = std::async(std::launch::async, [&] {
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, p.client);
      if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, "a", 1);
        for (int i = 0; i < t.updates; ++i) {
          if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) break;
        }
        SSL_write(ssl, "b", 1);
      }
      SSL_free(ssl);
      SSL_CTX_free(context);
      ERR_clear_error();
    });
    ASSERT_EQ(p.server->startTLS(), 0);
    net_fixture::watched w(p.server);
    std::string log;
    {
      stderrCapture capture;
      net_fixture::runUntil([&] { return w.received == "ab" || w.closed(); }, 10000);
      log = capture.finish();
    }
    client.wait();
    EXPECT_EQ(w.closed(), t.closed);
    if (t.closed)
      EXPECT_NE(log.find("too many TLS records without data"), std::string::npos) << log;
    else
      EXPECT_EQ(w.received, "ab");
  }
}

namespace {

namespace fs = std::filesystem;

struct keptFolder {
  keptFolder() {
    char pattern[] = "/tmp/pb-certificate-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~keptFolder() {
    std::error_code e;
    fs::remove_all(path, e);
  }
  std::string file(const char* name) const { return path + "/" + name; }
  std::string path;
};

struct keptPair {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  ~keptPair() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

bool verifiesAsServer(X509* certificate) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, certificate);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, certificate, nullptr);
  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
  const bool verified = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return verified;
}

}  // namespace

// The key and certificate are made once, kept owner-only, and found again
// at the next start; a server certificate for the host's names.
TEST(TLS, TheCertificateIsKeptAndServesTheHost) {
  keptFolder folder;
  keptPair first, second;
  ASSERT_TRUE(pressbridge::certificate::loadOrMake(folder.path, "printhost", first.certificate, first.key));
  for (const char* name : {pressbridge::certificate::certificateFile, pressbridge::certificate::keyFile}) {
    struct stat status;
    ASSERT_EQ(::stat(folder.file(name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
  EXPECT_TRUE(verifiesAsServer(first.certificate));
  EXPECT_EQ(X509_check_ca(first.certificate), 0);
  EXPECT_EQ(X509_get_extended_key_usage(first.certificate), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(first.certificate), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  for (const char* host : {"printhost", "printhost.local"})
    EXPECT_EQ(X509_check_host(first.certificate, host, 0, 0, nullptr), 1) << host;
  EXPECT_EQ(X509_check_host(first.certificate, "otherhost", 0, 0, nullptr), 0);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(first.certificate), nullptr);
  EXPECT_GT(BN_num_bits(serial), 64);
  BN_free(serial);

  ASSERT_TRUE(pressbridge::certificate::loadOrMake(folder.path, "printhost", second.certificate, second.key));
  EXPECT_EQ(X509_cmp(first.certificate, second.certificate), 0) << "made again instead of kept";
  EXPECT_EQ(EVP_PKEY_eq(first.key, second.key), 1);
}

// What is made again instead of kept: a certificate for another host name,
// one near its end, one that others may change, one whose key is gone.
TEST(TLS, ACertificateThatNoLongerServesIsMadeAgain) {
  const struct {
    const char* name;
    std::function<void(const keptFolder&, keptPair&)> spoil;
    const char* host;
  } cases[] = {
      {"the host was renamed", [](const keptFolder&, keptPair&) {}, "renamedhost"},
      {"ten days before its end",
       [](const keptFolder& f, keptPair& p) {
         X509_gmtime_adj(X509_getm_notAfter(p.certificate), 10L * 24 * 3600);
         X509_sign(p.certificate, p.key, EVP_sha256());
         FILE* out = fopen(f.file(pressbridge::certificate::certificateFile).c_str(), "w");
         PEM_write_X509(out, p.certificate);
         fclose(out);
       },
       "printhost"},
      {"others may write the certificate",
       [](const keptFolder& f, keptPair&) { chmod(f.file(pressbridge::certificate::certificateFile).c_str(), 0666); },
       "printhost"},
      {"others may read the key",
       [](const keptFolder& f, keptPair&) { chmod(f.file(pressbridge::certificate::keyFile).c_str(), 0644); },
       "printhost"},
      {"the key is gone", [](const keptFolder& f, keptPair&) { ::unlink(f.file(pressbridge::certificate::keyFile).c_str()); },
       "printhost"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    keptFolder folder;
    keptPair first, again;
    ASSERT_TRUE(pressbridge::certificate::loadOrMake(folder.path, "printhost", first.certificate, first.key));
    t.spoil(folder, first);
    ASSERT_TRUE(pressbridge::certificate::loadOrMake(folder.path, t.host, again.certificate, again.key));
    EXPECT_NE(X509_cmp(first.certificate, again.certificate), 0);
    EXPECT_EQ(X509_check_host(again.certificate, t.host, 0, 0, nullptr), 1);
    struct stat status;
    ASSERT_EQ(::stat(folder.file(pressbridge::certificate::certificateFile).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Kept from here on.
    keptPair third;
    ASSERT_TRUE(pressbridge::certificate::loadOrMake(folder.path, t.host, third.certificate, third.key));
    EXPECT_EQ(X509_cmp(again.certificate, third.certificate), 0);
  }
}

// A peer with a crowd of handshakes fills the workers' queue: its oldest
// waiting ones give way past the bound, and another peer's handshake is
// taken in turn, not behind the crowd.
TEST(TLS, AGreedyPeerGivesWayInTheHandshakeQueueAndAnotherIsTakenInTurn) {
  readyKey();
  listener l;
  const std::string hello = tlstest::clientHello();
  std::vector<std::unique_ptr<pair>> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(std::make_unique<pair>(l));
    crowd.back()->server->identity = "greedy";
    crowd.back()->write(hello);
  }
  pair phone(l);
  phone.server->identity = "phone";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log;
  // How many of the crowd have had their server's answer.
  auto answered = [&] {
    size_t count = 0;
    for (auto& p : crowd) {
      char byte;
      if (::recv(p->client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) ++count;
    }
    return count;
  };
  size_t answeredMeanwhile = 0;
  bool phoneDone = false;
  {
    stderrCapture capture;
    for (auto& p : crowd) p->server->startTLS();
    auto client = std::async(std::launch::async, [&] { return tlsClient(phone.client, "ping", 0); });
    ASSERT_EQ(phone.server->startTLS(), 0);
    const size_t answeredFirst = answered();
    net_fixture::watched w(phone.server);
    phoneDone = net_fixture::runUntil([&] { return w.received == "ping"; }, 20000);
    answeredMeanwhile = answered() - answeredFirst;
    clientView view = client.get();
    X509_free(view.certificate);
    log = capture.finish();
  }
  EXPECT_TRUE(phoneDone);
  EXPECT_NE(log.find("greedy): too many TLS handshakes waiting"), std::string::npos);
  // Behind the crowd it would wait for the whole queue; in turn, for the
  // steps under way and what the workers do while the run loop answers.
  EXPECT_LT(answeredMeanwhile, tcp_socket::maxWaitingSteps - 8) << "the other peer waited behind the crowd";
}
