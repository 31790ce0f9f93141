// The real program in a network namespace of the test's own under peers
// that reconnect as fast as they are turned away: from loopback addresses
// under accounts of their own, and from devices on a bridge, each with its
// own link-layer address. Meanwhile a libcups client on one keep-alive
// connection and another that opens TLS every 200 ms are answered in time
// and never reset; afterwards the program's memory comes back near idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <cups/cups.h>
#include <cups/ipp.h>
#include "integration/ipp_service.h"
#include "integration/netns.h"
#include "tests/core/tls_hello.h"

using namespace ipptest;

namespace {

using Clock = std::chrono::steady_clock;

const std::string queue = "pressbridge-color";
constexpr int devices = 10;
constexpr int loopsPerDevice = 30;
// Each flood's length; a measurement by hand may shorten it.
const int floodSeconds = getenv("PB_FLOOD_SECONDS") != nullptr ? std::atoi(getenv("PB_FLOOD_SECONDS")) : 15;

// A well-behaved client's bound; the sanitizer build keeps the one the
// tests of held loops use there. Under ten devices' floods the client still
// waits up to a few hundred ms in the Release build (its connection queues
// behind theirs, and each new connection goes to and from the run loop's
// waiting threads), so those rows have the looser bound, which a held loop
// (seconds, then a reset) still fails.
constexpr double bound = answerBoundMs;
#ifdef NDEBUG
constexpr double floodBound = 1000.0;
#else
constexpr double floodBound = 3000.0;
#endif

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum class opening { silent, halfSent, tlsHello };

// What an attacker opens with; a TLS hello costs the service a whole
// handshake.
std::string firstBytes(opening what) {
  switch (what) {
    case opening::silent:
      return "";
    case opening::halfSent:
      return "GET / HTTP/1.1\r\nHo";
    case opening::tlsHello:
      return tlstest::clientHello();
  }
  return "";
}

// A non-blocking connect under way, -1 when it cannot start.
int startConnect(int family, const sockaddr* source, const sockaddr* to, socklen_t length, int account) {
  const int previous = account >= 0 ? setfsuid(static_cast<uid_t>(account)) : -1;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (account >= 0) setfsuid(static_cast<uid_t>(previous));
  if (fd < 0) return -1;
  if (::bind(fd, source, length) != 0 ||
      (::connect(fd, to, length) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One device's loops, driven from one thread: each holds one connection,
// opens it with the bytes given and makes it again as soon as the service
// closes it, until `stop`.
void reconnectLoops(const std::function<int()>& connectOne, const std::string& first, const std::atomic<bool>& stop,
                    std::atomic<long>& made) {
  struct loop {
    int fd = -1;
    bool sent = false;
  };
  std::vector<loop> loops(loopsPerDevice);
  auto again = [&](loop& l) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = connectOne();
    l.sent = false;
    if (l.fd >= 0) ++made;
  };
  for (auto& l : loops) again(l);
  while (!stop) {
    std::vector<pollfd> waits;
    for (auto& l : loops) waits.push_back({l.fd, static_cast<short>(l.sent ? POLLIN : POLLOUT), 0});
    ::poll(waits.data(), waits.size(), 20);
    for (size_t i = 0; i < loops.size() && !stop; ++i) {
      loop& l = loops[i];
      if (l.fd < 0) {
        again(l);
        continue;
      }
      const short got = waits[i].revents;
      if (got == 0) continue;
      if (!l.sent) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (got & (POLLERR | POLLHUP))) {
          again(l);
          continue;
        }
        if (!first.empty() && ::send(l.fd, first.data(), first.size(), MSG_NOSIGNAL) < 0) {
          again(l);
          continue;
        }
        l.sent = true;
        continue;
      }
      char buffer[16384];
      const ssize_t n = ::recv(l.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) again(l);
    }
  }
  for (auto& l : loops)
    if (l.fd >= 0) ::close(l.fd);
}

// Where the attackers come from: a device is one key to the service.
struct source {
  const char* name;
  bool network;  // devices on the bridge; else loopback addresses of accounts
};

// The connection maker of device i, on the calling thread (which a
// network device's thread has entered its namespace for). Each case's
// devices are new to the service: none has been made to wait before.
std::function<int()> connector(const source& from, int generation, int i) {
  if (from.network) {
    auto local = std::make_shared<sockaddr_in6>();
    auto service = std::make_shared<sockaddr_in6>();
    local->sin6_family = service->sin6_family = AF_INET6;
    inet_pton(AF_INET6, netns::network::deviceAddress(generation, i).c_str(), &local->sin6_addr);
    inet_pton(AF_INET6, netns::network::serviceAddress().c_str(), &service->sin6_addr);
    service->sin6_port = htons(port);
    return [local, service] {
      return startConnect(AF_INET6, reinterpret_cast<sockaddr*>(local.get()),
                          reinterpret_cast<sockaddr*>(service.get()), sizeof(sockaddr_in6), -1);
    };
  }
  auto local = std::make_shared<sockaddr_in>();
  auto service = std::make_shared<sockaddr_in>();
  local->sin_family = service->sin_family = AF_INET;
  inet_pton(AF_INET, ("127.0." + std::to_string(1 + generation) + "." + std::to_string(60 + i)).c_str(),
            &local->sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &service->sin_addr);
  service->sin_port = htons(port);
  const int account = 62000 + 100 * generation + i;
  return [local, service, account] {
    return startConnect(AF_INET, reinterpret_cast<sockaddr*>(local.get()), reinterpret_cast<sockaddr*>(service.get()),
                        sizeof(sockaddr_in), account);
  };
}

// A well-behaved libcups client: Get-Printer-Attributes every `pause` ms,
// on one keep-alive connection in the clear, or on a new TLS connection
// each time (encryption always, no time-out of its own). The slowest
// answer, the requests that failed, and for the keep-alive one the times
// its connection was made again.
class prober {
 public:
  prober(std::string printerURI, bool tls) : uri(std::move(printerURI)), secure(tls) {
    thread = std::thread([this] { run(); });
  }
  ~prober() { stop(); }
  void stop() {
    done = true;
    // A request that hangs is cut, so that the test ends.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!finished && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) {
      std::lock_guard<std::mutex> guard(lock);
      if (current != nullptr) ::shutdown(httpGetFd(current), SHUT_RDWR);
      hung = true;
    }
    if (thread.joinable()) thread.join();
  }

  std::atomic<double> slowest{0};
  std::atomic<int> rounds{0}, failed{0}, remade{0};
  bool hung = false;

 private:
  http_t* open() {
    http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET,
                                secure ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
    std::lock_guard<std::mutex> guard(lock);
    current = http;
    return http;
  }
  void close(http_t* http) {
    {
      std::lock_guard<std::mutex> guard(lock);
      current = nullptr;
    }
    httpClose(http);
  }
  static int localPort(http_t* http) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (http == nullptr || getsockname(httpGetFd(http), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  }
  bool ask(http_t* http) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-state");
    ipp_t* answer = cupsDoRequest(http, request, uri.substr(uri.find("/printer/")).c_str());
    const bool ok = answer != nullptr && ippGetStatusCode(answer) == IPP_STATUS_OK;
    ippDelete(answer);
    return ok;
  }
  void run() {
    http_t* kept = secure ? nullptr : open();
    const int firstPort = localPort(kept);
    while (!done) {
      const auto start = Clock::now();
      http_t* http = secure ? open() : kept;
      const bool ok = http != nullptr && ask(http);
      const double took = millisecondsSince(start);
      if (secure && http != nullptr) close(http);
      if (!ok) ++failed;
      if (!secure && localPort(kept) != firstPort) ++remade;
      slowest = std::max(slowest.load(), ok ? took : 1e9);
      ++rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(secure ? 200 : 20));
    }
    if (kept != nullptr) close(kept);
    finished = true;
  }

  std::string uri;
  bool secure;
  std::mutex lock;
  http_t* current = nullptr;
  std::atomic<bool> done{false}, finished{false};
  std::thread thread;
};

// Figures of the program from /proc: resident memory and the run loop's
// (the main thread's) processor time.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double runLoopSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class reconnectFloods : public ippService {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    // The program, and every client of this thread's, in a namespace of
    // their own: the port is this test's alone there.
    net = std::make_unique<netns::network>(devices);
    if (!net->ok) return;
    ippService::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ippService::TearDownTestSuite();
    net.reset();
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(net && net->ok);
    ippService::SetUp();
  }

  static inline std::unique_ptr<netns::network> net;
};

TEST_F(reconnectFloods, WellBehavedClientsAreServedAndMemoryComesBack) {
  const std::string printerURI = uriOf(queue);
  const pid_t pid = program->pid();
  // Idle, once both kinds of client have been served.
  {
    prober plain(printerURI, false), secure(printerURI, true);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    plain.stop();
    secure.stop();
    ASSERT_EQ(plain.failed + secure.failed, 0) << program->logText().substr(0, 4000);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long idle = residentKiB(pid);

  const source sources[] = {{"loopback accounts", false}, {"network devices", true}};
  const struct {
    const char* name;
    opening what;
  } openings[] = {{"silent", opening::silent}, {"half-sent", opening::halfSent}, {"TLS hello", opening::tlsHello}};
  long peak = idle;
  int generation = 0;
  long connections = 0;
  for (const source& from : sources)
    for (int count : {1, devices})
      for (const auto& o : openings) {
        const std::string name =
            std::string(from.name) + ", " + std::to_string(count) + " x " + std::to_string(loopsPerDevice) + " " + o.name;
        SCOPED_TRACE(name);
        ++generation;
        if (from.network) {
          ASSERT_TRUE(net->makeDevices(count, generation));
        }
        const std::string first = firstBytes(o.what);
        std::atomic<bool> stop{false};
        std::atomic<long> made{0};
        std::vector<std::thread> attackers;
        for (int i = 0; i < count; ++i)
          attackers.emplace_back([&, i] {
            if (from.network && !net->enterDevice(i)) return;
            reconnectLoops(connector(from, generation, i), first, stop, made);
          });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpuBefore = runLoopSeconds(pid);
        const auto start = Clock::now();
        prober plain(printerURI, false), secure(printerURI, true);
        std::this_thread::sleep_for(std::chrono::seconds(floodSeconds));
        plain.stop();
        secure.stop();
        const double cpu = (runLoopSeconds(pid) - cpuBefore) / (millisecondsSince(start) / 1000.0);
        peak = std::max(peak, residentKiB(pid));
        stop = true;
        for (auto& t : attackers) t.join();
        EXPECT_GE(made.load(), count * loopsPerDevice);
        connections += made.load();
        EXPECT_GT(plain.rounds.load(), floodSeconds * 5);
        EXPECT_GT(secure.rounds.load(), floodSeconds);
        EXPECT_EQ(plain.failed.load(), 0);
        EXPECT_EQ(secure.failed.load(), 0);
        EXPECT_EQ(plain.remade.load(), 0) << "the keep-alive connection was closed";
        EXPECT_FALSE(plain.hung || secure.hung);
        const double limit = count == 1 ? bound : floodBound;
        EXPECT_LT(plain.slowest.load(), limit);
        EXPECT_LT(secure.slowest.load(), limit);
        std::printf("%s: %ld connections; slowest plain %.1f ms (%d), TLS %.1f ms (%d); run loop %.0f%% CPU\n",
                    name.c_str(), made.load(), plain.slowest.load(), plain.rounds.load(), secure.slowest.load(),
                    secure.rounds.load(), cpu * 100);
        // The floods' connections close with their loops.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }

  // Devices that took others' room were made to wait, and the log has no
  // line pair per connection.
  const std::string log = program->logText();
  EXPECT_NE(log.find("its new connections are closed for"), std::string::npos);
  size_t lines = 0;
  for (size_t at = log.find(" connection from "); at != std::string::npos; at = log.find(" connection from ", at + 1))
    ++lines;
  EXPECT_LT(lines, static_cast<size_t>(connections / 10)) << lines << " lines for " << connections << " connections";
  std::printf("%ld connections in all; %zu log lines name a connection, %zu bytes of log\n", connections, lines,
              log.size());

  if (getenv("PB_FLOOD_LOG") != nullptr) std::ofstream(getenv("PB_FLOOD_LOG")) << log;

  // Near idle again within 30 s (the sanitizer's allocator keeps freed
  // memory in quarantine, and is only looked at).
#if defined(__SANITIZE_ADDRESS__)
  constexpr double memoryWait = 0;
#else
  constexpr double memoryWait = 30000;
#endif
  const auto start = Clock::now();
  long now = residentKiB(pid);
  while (now > idle * 12 / 10 && millisecondsSince(start) < memoryWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    now = residentKiB(pid);
  }
  std::printf("resident memory: idle %ld KiB, peak %ld KiB, %ld KiB %.1f s after the floods\n", idle, peak, now,
              millisecondsSince(start) / 1000.0);
  if (memoryWait > 0) {
    EXPECT_LE(now, idle * 12 / 10);
  }
  std::string out;
  EXPECT_EQ(ipptool({"-tv", printerURI, ipptoolFiles + "get-printer-attributes.test"}, &out), 0) << out;
}

}  // namespace
