// The real program under crowds that cost it work rather than time: TLS
// handshakes by the hundred, handshakes left half-way, uploads by the
// hundred at once. While each runs, a well-behaved client's
// Get-Printer-Attributes and a desktop link's "attributes" are answered in
// time; and a client that comes back resumes its TLS session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/fsuid.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <cups/cups.h>
#include <cups/ipp.h>
#include "airprint/spooler/fixtures.h"
#include "integration/ipp_service.h"
#include "integration/raw_peer.h"

using namespace ipptest;
using namespace rawpeer;

namespace {

const std::string queue = "pressbridge-color";

// A crowd spreads over ten loopback addresses of ten accounts of its own,
// under the cap of one device (on loopback, an account): the well-behaved
// client's account is not the crowd's.
std::string crowdAddress(int i) { return "127.0.0." + std::to_string(40 + i % 10); }
int crowdAccount(int i) { return 61000 + i % 10; }

// The crowd's sockets are driven without blocking from one thread.
int connectNonBlocking(const std::string& source, int account = -1) {
  const int fd = rawpeer::connectFrom(source, account);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

SSL_CTX* clientContext(int maxVersion = 0) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(context, maxVersion);
  // A session is kept by the caller, not by a cache of the context.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  return context;
}

// The IPP status of the first HTTP answer in `input`, or -1 while it is not
// whole; the answer is taken from the input.
int answerStatus(std::string& input) {
  httpAnswer answer;
  if (!takeAnswer(input, answer)) return -1;
  return answer.body.size() < 8 ? 0x10000 : ippStatusOf(answer.body);
}

// Asks, every 50 ms while it lives, for the printer's attributes on a
// fresh connection and for "attributes" on an open desktop link; the
// slowest answer of each.
class prober {
 public:
  explicit prober(std::string printerURI) : uri(std::move(printerURI)) {
    link.connect("127.0.0.1", port);
    thread = std::thread([this] {
      int id = 0;
      while (!done) {
        slowestPrinter = std::max(slowestPrinter.load(), printerTime());
        const auto start = Clock::now();
        link.send(R"({"method":"attributes","id":)" + std::to_string(++id) + "}");
        auto reply = link.next(5000);
        const bool ok = reply && (*reply)["id"] == id;
        slowestLink = std::max(slowestLink.load(), ok ? millisecondsSince(start) : 1e9);
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~prober() { stop(); }
  void stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }

  std::atomic<double> slowestPrinter{0};
  std::atomic<double> slowestLink{0};
  std::atomic<int> rounds{0};

 private:
  double printerTime() {
    const auto start = Clock::now();
    const int fd = connectNonBlocking("127.0.0.250");
    if (fd < 0) return 1e9;
    const std::string body = ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 1, uri, nullptr, 0, "printer-state");
    std::string input;
    int status = -1;
    if (sendAll(fd, post(body, body.size()))) {
      const auto deadline = start + std::chrono::seconds(5);
      while (status < 0 && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        input.append(buffer, static_cast<size_t>(n));
        status = answerStatus(input);
      }
    }
    ::close(fd);
    return status == IPP_STATUS_OK ? millisecondsSince(start) : 1e9;
  }

  std::string uri;
  rpctest::client link;
  std::atomic<bool> done{false};
  std::thread thread;
};

// `count` TLS clients at once, driven without blocking from one thread,
// over and over until `stop`: each connects and sends its hello; with
// `finish` each completes its handshake, otherwise it is left half-way
// for `hold` ms. Every round's connections are closed before the next.
void handshakeRounds(int count, bool finish, int hold, const std::atomic<bool>& stop, std::atomic<int>& handshakes) {
  SSL_CTX* context = clientContext();
  while (!stop) {
    struct client {
      int fd;
      SSL* ssl;
      bool done;
    };
    std::vector<client> crowd;
    for (int i = 0; i < count && !stop; ++i) {
      const int fd = connectNonBlocking(crowdAddress(i), crowdAccount(i));
      if (fd < 0) continue;
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      SSL_connect(ssl);  // writes the hello, then wants the answer
      crowd.push_back({fd, ssl, false});
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(finish ? 10000 : hold);
    while (!stop && Clock::now() < deadline) {
      std::vector<pollfd> waits;
      for (auto& c : crowd)
        if (finish && !c.done) waits.push_back({c.fd, POLLIN, 0});
      if (waits.empty()) {
        if (finish) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ::poll(waits.data(), waits.size(), 20);
      for (auto& c : crowd) {
        if (c.done) continue;
        const int r = SSL_connect(c.ssl);
        if (r == 1) {
          c.done = true;
          ++handshakes;
        } else if (SSL_get_error(c.ssl, r) != SSL_ERROR_WANT_READ) {
          c.done = true;
          ERR_clear_error();
        }
      }
    }
    if (!finish) handshakes += static_cast<int>(crowd.size());
    for (auto& c : crowd) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
  }
  SSL_CTX_free(context);
}

// `count` Print-Jobs whose documents come as fast as the service takes
// them, until `stop`; their connections then close, and the incomplete
// documents go.
void uploads(int count, const std::string& printerURI, const std::atomic<bool>& stop, std::atomic<int>& started) {
  const std::string head = ippRequest(IPP_OP_PRINT_JOB, 1, printerURI, "application/pdf");
  constexpr size_t declared = 1ull << 30;
  std::vector<int> crowd;
  for (int i = 0; i < count && !stop; ++i) {
    const int fd = connectNonBlocking(crowdAddress(i), crowdAccount(i));
    if (fd < 0) continue;
    if (!sendAll(fd, post(head + "%PDF-1.4\n", head.size() + declared))) {
      ::close(fd);
      continue;
    }
    crowd.push_back(fd);
    ++started;
  }
  const std::string chunk(64 * 1024, '%');
  // Each stops at 24 MB, to keep the disk in use small.
  std::vector<size_t> sent(crowd.size(), 0);
  while (!stop) {
    std::vector<pollfd> waits;
    for (size_t i = 0; i < crowd.size(); ++i)
      if (sent[i] < (24u << 20)) waits.push_back({crowd[i], POLLOUT, 0});
    if (waits.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::poll(waits.data(), waits.size(), 20);
    for (size_t i = 0; i < crowd.size(); ++i) {
      if (sent[i] >= (24u << 20)) continue;
      const ssize_t n = ::send(crowd[i], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<size_t>(n);
    }
  }
  for (int fd : crowd) ::close(fd);
}

class crowds : public ippService {
 protected:
  // The service closes crowd members that have to give way; a write to one
  // of them must fail, not end the test program.
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    ippService::SetUpTestSuite();
  }
};

TEST_F(crowds, AWellBehavedClientIsAnsweredInTime) {
  const std::string printerURI = uriOf(queue);
  const struct {
    const char* name;
    std::function<void(const std::atomic<bool>&, std::atomic<int>&)> load;
    int least;  // of the load's work, done while the probe ran
  } cases[] = {
      {"200 TLS handshakes in parallel",
       [](const std::atomic<bool>& stop, std::atomic<int>& done) { handshakeRounds(200, true, 0, stop, done); }, 200},
      {"150 handshakes stalled half-way",
       [](const std::atomic<bool>& stop, std::atomic<int>& done) { handshakeRounds(150, false, 700, stop, done); },
       150},
      {"100 Print-Jobs sent at once",
       [&](const std::atomic<bool>& stop, std::atomic<int>& done) { uploads(100, printerURI, stop, done); }, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread load([&] { c.load(stop, done); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      prober probe(printerURI);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      probe.stop();
      stop = true;
      load.join();
      EXPECT_GE(done.load(), c.least) << program->logText().substr(0, 4000);
      EXPECT_GT(probe.rounds.load(), 5);
      EXPECT_LT(probe.slowestPrinter.load(), answerBoundMs);
      EXPECT_LT(probe.slowestLink.load(), answerBoundMs);
      std::printf("%s: Get-Printer-Attributes %.1f ms, attributes %.1f ms, slowest of %d\n", c.name,
                  probe.slowestPrinter.load(), probe.slowestLink.load(), probe.rounds.load());
    }
    // The crowd's documents go with their connections.
    EXPECT_TRUE(fixtures::runUntil([&] { return spoolFiles().empty(); }, 10000));
  }
  std::string out;
  EXPECT_EQ(ipptool({"-tv", printerURI, ipptoolFiles + "get-printer-attributes.test"}, &out), 0) << out;
}

// The kernel holds the connections the run loop has not taken yet; one that
// finds that backlog full waits a second for its retry. A crowd's burst
// must not make a phone wait so.
TEST_F(crowds, ABurstOfConnectionsWaitsForNoRetry) {
  constexpr int burst = 400;
  std::vector<int> open;
  double slowest = 0;
  for (int i = 0; i < burst; ++i) {
    const auto start = Clock::now();
    const int fd = connectFrom(crowdAddress(i), crowdAccount(i));
    slowest = std::max(slowest, millisecondsSince(start));
    if (fd >= 0) open.push_back(fd);
  }
  for (int fd : open) ::close(fd);
  EXPECT_EQ(open.size(), static_cast<size_t>(burst));
  EXPECT_LT(slowest, 900.0);
  std::printf("%d connections at once: slowest connect %.1f ms\n", burst, slowest);
}

// A phone that comes back over TLS 1.2, opening with its hello or upgrading
// its HTTP connection, resumes its session: no second full handshake.
TEST_F(crowds, AReturningClientResumesItsSession) {
  const std::string printerURI = uriOf(queue);
  const std::string body = ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 1, printerURI, nullptr, 0, "printer-state");
  const struct {
    const char* name;
    int version;
    bool upgrade;  // asks for TLS in HTTP first
    bool resumes;  // TLS 1.3 gets no ticket: libcups with a time-out fails on one
  } cases[] = {
      {"TLS 1.3 from the first byte", TLS1_3_VERSION, false, false},
      {"TLS 1.2 from the first byte", TLS1_2_VERSION, false, true},
      {"TLS 1.2 after an upgrade", TLS1_2_VERSION, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX* context = clientContext(c.version);
    SSL_SESSION* session = nullptr;
    for (int visit = 0; visit < 3; ++visit) {
      const int fd = connectNonBlocking("127.0.0.1");
      ASSERT_GE(fd, 0);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (c.upgrade) {
        const std::string ask = "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2\r\n\r\n";
        ASSERT_TRUE(sendAll(fd, ask));
        std::string head;
        char byte;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
        ASSERT_NE(head.find(" 101"), std::string::npos) << head;
      }
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      if (session != nullptr) SSL_set_session(ssl, session);
      ASSERT_EQ(SSL_connect(ssl), 1) << program->logText().substr(0, 4000);
      EXPECT_EQ(SSL_session_reused(ssl) == 1, c.resumes && visit > 0) << "visit " << visit;
      EXPECT_EQ(SSL_version(ssl), c.version);
      const std::string request = post(body, body.size());
      ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
      std::string input;
      int status = -1;
      char buffer[16384];
      // After an upgrade the OPTIONS is answered first, without IPP.
      while (status < 0 || status == 0x10000) {
        status = answerStatus(input);
        if (status >= 0 && status != 0x10000) break;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<size_t>(n));
      }
      EXPECT_EQ(status, IPP_STATUS_OK);
      SSL_SESSION_free(session);
      session = SSL_get1_session(ssl);  // with the ticket that came with the answer
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
    SSL_SESSION_free(session);
    SSL_CTX_free(context);
  }
  EXPECT_NE(program->logText().find("TLS session of 127.0.0.1 resumed"), std::string::npos);
}

}  // namespace
