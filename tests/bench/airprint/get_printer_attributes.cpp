// Get-Printer-Attributes per second, and the latency of each, against the
// real program on one keep-alive connection (plain and TLS) and on eight at
// once; side by side, the same request to the CUPS server for the same
// queue, with the program's figures as a ratio of the server's.
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "bench_service.h"

namespace {

// Times one IPP request, sent as hand-built HTTP over raw sockets, against the program first and
// the CUPS server second. Static initialisation registers the cases. Each one asks ready() whether
// it can run, encodes its request once, opens its links and sends an untimed request on each
// before the clock starts. The latencies collected then go to report(), which turns them into
// counters. Both sides share programFigures: a program case leaves its rate and p99 there under a
// key, and the CUPS case with the same key computes its ratios from them, so the order of
// registration matters.
const char* const queue = "pressbridge-color";
constexpr int connections = 8;
constexpr int requestsPerConnection = 250;

using benchservice::service;

// The first call may wait up to a minute for the printer. The result is kept even when it is
// empty, so after one failure the later program cases skip at once instead of waiting again.
const std::string& printerUUID() {
  static const std::string uuid = benchservice::printerUUID(queue);
  return uuid;
}

struct peer {
  const char* host;
  int port;
  std::string uri;
  std::string resource;
};

// The port stands twice, as servicePort for the socket and as 6631 inside the URI. The two must
// agree, and a change of port has to reach both.
peer program() {
  const std::string resource = "/printer/" + printerUUID();
  return {"127.0.0.1", integration::servicePort, "ipp://127.0.0.1:6631" + resource, resource};
}

peer cupsd() {
  const std::string resource = std::string("/printers/") + queue;
  return {"localhost", 631, "ipp://localhost" + resource, resource};
}

// What a device asks first, encoded once: the client does no more than
// write it and find where each answer ends, so the figures are the
// server's.
std::string encodedRequest(const peer& p) {
  // ippNewRequest already puts the charset and language attributes first, where IPP demands them;
  // printer-uri has to follow them directly, so keep the order of the additions below.
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippSetRequestId(request, 1);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, p.uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  std::string body;
  ipp_state_t state;
  // ippWriteIO moves through the message in steps, and IPP_STATE_DATA means that all attributes
  // are written. The callback reports every byte as taken, so the body simply grows in memory.
  do
    state = ippWriteIO(
        &body,
        [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
          static_cast<std::string*>(context)->append(reinterpret_cast<char*>(data), length);
          return static_cast<ssize_t>(length);
        },
        1, nullptr, request);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  ippDelete(request);
  // The body is complete before the header is built because Content-Length needs its exact size; a
  // wrong count would shift where the server looks for the next request on the same connection.
  return "POST " + p.resource + " HTTP/1.1\r\nHost: " + p.host + ":" + std::to_string(p.port) +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct outcome {
  bool answered = false;
  int status = -1;
  size_t bytes = 0;
};

// One keep-alive connection, plain or TLS (opened with TLS, without
// checking the certificate: both servers make their own).
class link {
 public:
  // Leaves `open` false on any failure instead of throwing, so ask() on such a link returns an
  // unanswered outcome and the caller needs no separate check. Only the first IPv4 address found
  // is tried.
  link(const peer& p, bool tls) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(p.host, std::to_string(p.port).c_str(), &hints, &found) != 0) return;
    fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    const bool connected = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) {
      close();
      return;
    }
    // Without this, Nagle's algorithm could hold back a small segment until earlier data is
    // acknowledged, and that wait would show up as server latency.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server that goes silent for ten seconds makes the read fail rather than hang the
    // benchmark. It is set before SSL_connect so that it covers the handshake too.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (tls) {
      context = SSL_CTX_new(TLS_client_method());
      ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
        close();
        return;
      }
    }
    open = true;
  }
  ~link() { close(); }

  // Sends one request and reads exactly one answer, leaving bytes beyond it in `pending` for the
  // next call. `answered` means only that a full IPP header came back; an IPP error counts as
  // answered too, and shows in the status. After a failure part of an answer may remain unread, so
  // the link should not be used again.
  outcome ask(const std::string& request) {
    outcome o;
    if (!open || !write(request)) return o;
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return o;
    // The last header keeps its line end but the blank line is dropped. Lowercasing then lets the
    // searches below match header names in any case.
    std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string body;
    const size_t length = head.find("\r\ncontent-length:");
    if (length != std::string::npos) {
      // 17 is the length of the search text, line break included; stoul skips the space after the
      // colon and stops at the carriage return.
      const size_t size = std::stoul(head.substr(length + 17));
      while (pending.size() < size)
        if (!fill()) return o;
      body = pending.substr(0, size);
      pending.erase(0, size);
    } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = pending.find("\r\n")) == std::string::npos)
          if (!fill()) return o;
        // Chunk sizes are hexadecimal. For "5\r\nhello\r\n", line is 1 and size is 5, so 10 bytes
        // must be present; 5 are copied from offset 3 and all 10 erased. The closing "0\r\n\r\n"
        // takes 5 bytes, which assumes no trailers follow it.
        const size_t size = std::stoul(pending.substr(0, line), nullptr, 16);
        while (pending.size() < line + 2 + size + 2)
          if (!fill()) return o;
        body.append(pending, line + 2, size);
        pending.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      return o;
    }
    // An IPP answer opens with 8 fixed bytes: version, status and request id. The status is the
    // big-endian pair at offsets 2 and 3.
    if (body.size() < 8) return o;
    o.answered = true;
    o.status = (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
    o.bytes = body.size();
    return o;
  }

  bool open = false;

 private:
  bool write(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of a SIGPIPE that would end the process.
      const int n = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                        : static_cast<int>(::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char buffer[65536];
    const int n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // Resetting the handles makes a second call harmless, which the destructor relies on after the
  // constructor has already closed a failed link.
  void close() {
    open = false;
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    context = nullptr;
    fd = -1;
  }

  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  std::string pending;
};

// Picks by rank without a full sort: for 8000 values and 0.50 the index is 4000. The vector is
// reordered, so its order in time is lost, but further calls still work. The min keeps a fraction
// of 1 inside the vector.
double percentile(std::vector<double>& microseconds, double fraction) {
  if (microseconds.empty()) return 0;
  const size_t at = std::min(microseconds.size() - 1, static_cast<size_t>(fraction * microseconds.size()));
  std::nth_element(microseconds.begin(), microseconds.begin() + static_cast<long>(at), microseconds.end());
  return microseconds[at];
}

// The program's figures of each case, for the server's run to divide by.
struct figures {
  double rate = 0;
  double p99 = 0;
};
std::map<std::string, figures> programFigures;

void report(benchmark::State& state, const std::string& key, bool isProgram, size_t requests,
            std::vector<double>& latencies, double seconds, const outcome& sample) {
  const double rate = seconds > 0 ? requests / seconds : 0;
  const double p99 = percentile(latencies, 0.99);
  state.counters["rate"] = rate;
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = p99;
  state.counters["answer_bytes"] = static_cast<double>(sample.bytes);
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  char label[64];
  snprintf(label, sizeof label, "status 0x%04x", sample.status);
  state.SetLabel(label);
  if (isProgram) {
    programFigures[key] = {rate, p99};
  } else if (programFigures.count(key) && rate > 0 && p99 > 0) {
    state.counters["programRateRatio"] = programFigures[key].rate / rate;
    state.counters["programP99Ratio"] = programFigures[key].p99 / p99;
  }
}

bool ready(benchmark::State& state, bool isProgram) {
  if (!isProgram) return true;
  // Checked before the uuid so that a failed start gets its own message.
  if (!service().running()) {
    state.SkipWithError("the program did not start (port 6631 taken?)");
    return false;
  }
  if (printerUUID().empty()) {
    state.SkipWithError("the program did not share the test queue (is CUPS running?)");
    return false;
  }
  return true;
}

// One keep-alive connection, every request timed.
void oneConnection(benchmark::State& state, bool isProgram, bool tls, const std::string& key) {
  if (!ready(state, isProgram)) return;
  const peer p = isProgram ? program() : cupsd();
  const std::string request = encodedRequest(p);
  link l(p, tls);
  // The handshake and the first answer are not what is measured.
  const outcome sample = l.ask(request);
  if (!sample.answered) {
    state.SkipWithError("no connection or no answer");
    return;
  }
  // The library may call this function several times with growing iteration counts; latencies are
  // local, so each run reports only its own, and the last program run's figures are the ones that
  // stay.
  std::vector<double> latencies;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto before = std::chrono::steady_clock::now();
    if (!l.ask(request).answered) {
      state.SkipWithError("no answer");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(state, key, isProgram, latencies.size(), latencies, seconds, sample);
}

// Eight plain connections, each asking as fast as it is answered.
void eightConnections(benchmark::State& state, bool isProgram, const std::string& key) {
  if (!ready(state, isProgram)) return;
  const peer p = isProgram ? program() : cupsd();
  const std::string request = encodedRequest(p);
  std::vector<std::unique_ptr<link>> links;
  for (int i = 0; i < connections; ++i) links.push_back(std::make_unique<link>(p, false));
  outcome sample;
  // Warms up every connection; the sample kept for the report is the last link's.
  for (auto& l : links) sample = l->ask(request);
  if (!sample.answered) {
    state.SkipWithError("no connection or no answer");
    return;
  }
  std::vector<double> latencies;
  std::mutex lock;
  bool failed = false;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (auto& l : links) {
      // `client` is copied into the closure because `l` ends with each pass of the loop.
      // Everything else is captured by reference and stays alive until the joins below. No two
      // threads share a link, so links need no lock.
      clients.emplace_back([&, client = l.get()] {
        std::vector<double> mine;
        for (int i = 0; i < requestsPerConnection; ++i) {
          const auto before = std::chrono::steady_clock::now();
          if (!client->ask(request).answered) break;
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
        }
        // Each thread gathers its times privately and takes the lock once at the end, so waiting
        // for it never falls inside a measured latency.
        std::lock_guard<std::mutex> hold(lock);
        if (mine.size() != requestsPerConnection) failed = true;
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& c : clients) c.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read without the lock, since every thread that could write it has been joined.
    if (failed) {
      state.SkipWithError("a connection went unanswered");
      break;
    }
  }
  report(state, key, isProgram, latencies.size(), latencies, seconds, sample);
}

// Each program case runs just before the server's, whose counters carry
// the ratios.
[[maybe_unused]] const bool registered = [] {
  // `isProgram` is captured by value because the benchmarks run long after this loop is over.
  // Wall-clock time is used since the client mostly waits on the server, which its own CPU time
  // would not show.
  for (const bool isProgram : {true, false}) {
    const char* who = isProgram ? "program" : "cupsd";
    benchmark::RegisterBenchmark((std::string("GetPrinterAttributes/plain/") + who).c_str(),
                                 [isProgram](benchmark::State& s) {
                                   oneConnection(s, isProgram, false, "plain");
                                 })
        ->UseRealTime()
        ->MinTime(3);
  }
  for (const bool isProgram : {true, false}) {
    const char* who = isProgram ? "program" : "cupsd";
    benchmark::RegisterBenchmark((std::string("GetPrinterAttributes/tls/") + who).c_str(),
                                 [isProgram](benchmark::State& s) {
                                   oneConnection(s, isProgram, true, "tls");
                                 })
        ->UseRealTime()
        ->MinTime(3);
  }
  // A fixed count fits here as one iteration is already a batch: 8 connections of 250 requests
  // make 2000, and four iterations give 8000 latencies.
  for (const bool isProgram : {true, false}) {
    const char* who = isProgram ? "program" : "cupsd";
    benchmark::RegisterBenchmark((std::string("GetPrinterAttributes/8connections/") + who).c_str(),
                                 [isProgram](benchmark::State& s) { eightConnections(s, isProgram, "8connections"); })
        ->UseRealTime()
        ->Iterations(4);
  }
  return true;
}();

}  // namespace
