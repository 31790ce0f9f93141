// TLS handshakes per second with X25519, TLS 1.3 and 1.2, full and resumed,
// against the real program's port and against cupsd's (which speaks TLS on
// its own port) in the same run: each handshake is followed by one small
// HTTP request and its answer, as a client's first exchange. Eight clients
// at once, each on its own thread. The cupsd case of each kind carries the
// ratio program/cupsd in its counters.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>
// PB_BENCH_PROGRAM runs another build of the program (an earlier one, to
// compare) in place of this tree's.
inline std::string benchProgram() {
  const char* other = getenv("PB_BENCH_PROGRAM");
  return other != nullptr && *other != 0 ? other : PB_SERVICE_PROGRAM;
}
#undef PB_SERVICE_PROGRAM
#define PB_SERVICE_PROGRAM benchProgram()
#include "integration/service_process.h"

namespace {

constexpr int clients = 8;
constexpr double seconds = 3.0;

integration::serviceProcess& program() {
  static integration::serviceProcess p(std::vector<std::string>{"CUPS_SERVER=/nonexistent/pb-no-print-server.sock"});
  static const bool started = p.start();
  (void)started;
  return p;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One handshake, an OPTIONS request and the head of its answer; the session
// to resume with is kept when `session` is given.
bool exchange(SSL_CTX* context, int port, SSL_SESSION** session, bool& resumed) {
  const int fd = connectTo(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    resumed = SSL_session_reused(ssl) == 1;
    const std::string request = "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok = SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
    std::string answer;
    char buffer[4096];
    while (ok && answer.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    ok = answer.rfind("HTTP/1.", 0) == 0;
    if (ok && session != nullptr) {
      SSL_SESSION* kept = SSL_get1_session(ssl);
      SSL_SESSION_free(*session);
      *session = kept;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

std::map<std::string, double> programRate;

void handshakes(benchmark::State& state, const std::string& kind, bool isProgram, int version, bool resume) {
  if (isProgram && !program().running()) {
    state.SkipWithError("the program did not start (port 6631 taken?)");
    return;
  }
  const int port = isProgram ? integration::servicePort : 631;
  {
    // The program makes (or reads) its key at start: the first handshake waits for it.
    SSL_CTX* warm = SSL_CTX_new(TLS_client_method());
    bool resumed = false;
    for (int i = 0; i < 50 && !exchange(warm, port, nullptr, resumed); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SSL_CTX_free(warm);
  }
  for (auto _ : state) {
    std::atomic<long> done{0}, failed{0}, resumedCount{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, version);
        SSL_CTX_set_max_proto_version(context, version);
        SSL_CTX_set1_groups_list(context, "X25519");
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_SESSION* session = nullptr;
        while (std::chrono::steady_clock::now() < end) {
          bool resumed = false;
          if (exchange(context, port, resume ? &session : nullptr, resumed)) {
            ++done;
            if (resumed) ++resumedCount;
          } else {
            ++failed;
          }
        }
        SSL_SESSION_free(session);
        SSL_CTX_free(context);
      });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = done / elapsed;
    state.SetIterationTime(elapsed);
    state.counters["handshakes_per_s"] = rate;
    state.counters["resumed"] = static_cast<double>(resumedCount.load());
    state.counters["failed"] = static_cast<double>(failed.load());
    if (isProgram)
      programRate[kind] = rate;
    else if (programRate.count(kind) != 0 && rate > 0)
      state.counters["program_over_cupsd"] = programRate[kind] / rate;
  }
}

const bool registered = [] {
  const struct {
    const char* name;
    int version;
    bool resume;
  } kinds[] = {
      {"TLS1.3/full", TLS1_3_VERSION, false},
      {"TLS1.3/resumed", TLS1_3_VERSION, true},
      {"TLS1.2/full", TLS1_2_VERSION, false},
      {"TLS1.2/resumed", TLS1_2_VERSION, true},
  };
  for (const auto& k : kinds)
    for (bool isProgram : {true, false}) {
      const std::string kind = k.name;
      const int version = k.version;
      const bool resume = k.resume;
      benchmark::RegisterBenchmark(("handshakes/X25519/" + kind + "/" + (isProgram ? "program" : "cupsd")).c_str(),
                                   [=](benchmark::State& s) { handshakes(s, kind, isProgram, version, resume); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  return true;
}();

}  // namespace
