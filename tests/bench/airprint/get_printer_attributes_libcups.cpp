// Get-Printer-Attributes "all" as CUPS and its tools ask for it: libcups's
// cupsDoRequest on keep-alive connections, plain and TLS, one and eight at
// once (each connection its own client process), against the real program and against cupsd's queue for the same
// printer in the same run. Each server's CPU time per request comes from
// /proc/PID/stat around the run; the program's figures are divided by
// cupsd's in the cupsd case's counters.
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <dirent.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
// PB_BENCH_PROGRAM runs another build of the program (an earlier one, to
// compare) in place of this tree's.
inline std::string benchProgram() {
  const char* other = getenv("PB_BENCH_PROGRAM");
  return other != nullptr && *other != 0 ? other : PB_SERVICE_PROGRAM;
}
#undef PB_SERVICE_PROGRAM
#define PB_SERVICE_PROGRAM benchProgram()
#include "bench_service.h"

namespace {

const char* const queue = "pressbridge-color";
// The program answers many times faster: more requests keep its CPU figure
// (in clock ticks) meaningful.
constexpr int programRequestsPerCase = 16000;
constexpr int cupsdRequestsPerCase = 2400;
constexpr int memoryRequests = 100000;

using benchservice::service;

const std::string& printerUUID() {
  static const std::string uuid = benchservice::printerUUID(queue);
  return uuid;
}

struct peer {
  const char* host;
  int port;
  std::string uri;
  std::string resource;
  int pid;
};

// The first process whose executable is `path` (or, without a slash, whose
// command name is `path`); 0 when none runs.
int processOf(const std::string& path) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (dirent* entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::string name;
    if (path.find('/') != std::string::npos) {
      char target[4096];
      const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      name.assign(target, static_cast<size_t>(n));
    } else {
      std::ifstream comm(base + "/comm");
      std::getline(comm, name);
    }
    if (name == path) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

peer program() {
  const std::string resource = "/printer/" + printerUUID();
  return {"127.0.0.1", integration::servicePort, "ipp://127.0.0.1:6631" + resource, resource,
          processOf(benchProgram())};
}

peer cupsd() {
  const std::string resource = std::string("/printers/") + queue;
  return {"localhost", 631, "ipp://localhost" + resource, resource, processOf("cupsd")};
}

// User and system time of a process in seconds.
double cpuSeconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); the text after ")" starts at field 3.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentMB(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

ipp_t* newRequest(const peer& p) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, p.uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  return request;
}

struct answer {
  bool ok = false;
  size_t bytes = 0;
  int attributes = 0;
};

// One request; the answer's size as encoded and its attribute count.
answer ask(http_t* http, const peer& p, bool measure) {
  answer a;
  ipp_t* response = cupsDoRequest(http, newRequest(p), p.resource.c_str());
  if (response == nullptr) return a;
  a.ok = ippGetStatusCode(response) == IPP_STATUS_OK;
  if (measure) {
    a.bytes = ippLength(response);
    for (ipp_attribute_t* at = ippFirstAttribute(response); at != nullptr; at = ippNextAttribute(response))
      if (ippGetName(at) != nullptr && ippGetGroupTag(at) == IPP_TAG_PRINTER) ++a.attributes;
  }
  ippDelete(response);
  return a;
}

// A keep-alive connection, or null.
http_t* connectTo(const peer& p, bool tls) {
  return httpConnect2(p.host, p.port, nullptr, AF_INET, tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_NEVER, 1, 30000,
                      nullptr);
}

double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

struct figures {
  double rate = 0, p99 = 0, cpu = 0;
};
std::map<std::string, figures> programFigures;

bool ready(benchmark::State& state, const peer& p, bool isProgram) {
  if (isProgram && !service().running()) {
    state.SkipWithError("the program did not start (port 6631 taken?)");
    return false;
  }
  if (isProgram && printerUUID().empty()) {
    state.SkipWithError("the program did not share the test queue (is CUPS running?)");
    return false;
  }
  if (p.pid == 0) {
    state.SkipWithError("server process not found");
    return false;
  }
  return true;
}

// One client process per connection, as phones and CUPS's backends are: in
// one process, libcups's shared string pool lock serialises the clients and
// the run would measure that instead of the server. A child connects, asks
// once (the handshake and first answer are not measured), reports ready,
// waits for the start, asks `count` times and writes each latency in
// microseconds (-1 for those not answered) to its pipe.
struct client {
  int pid = -1;
  int ready = -1;  // reads the child's readiness and latencies
  int start = -1;  // a byte here starts it
};

bool writeAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void clientMain(const peer& p, bool tls, int count, int out, int in) {
  http_t* http = connectTo(p, tls);
  char ok = http != nullptr && ask(http, p, false).ok ? 1 : 0;
  writeAll(out, &ok, 1);
  char go = 0;
  if (!ok || !readAll(in, &go, 1)) _exit(1);
  // Written when all are done, so that writing costs the run nothing.
  std::vector<double> latencies(static_cast<size_t>(count), -1);
  for (double& micros : latencies) {
    const auto before = std::chrono::steady_clock::now();
    if (!ask(http, p, false).ok) break;
    micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
  }
  writeAll(out, latencies.data(), latencies.size() * sizeof(double));
  httpClose(http);
  _exit(0);
}

client startClient(const peer& p, bool tls, int count) {
  int toParent[2], toChild[2];
  client c;
  if (pipe(toParent) != 0) return c;
  if (pipe(toChild) != 0) {
    close(toParent[0]);
    close(toParent[1]);
    return c;
  }
  c.pid = fork();
  if (c.pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    clientMain(p, tls, count, toParent[1], toChild[0]);
  }
  close(toParent[1]);
  close(toChild[0]);
  c.ready = toParent[0];
  c.start = toChild[1];
  return c;
}

void endClient(client& c) {
  if (c.start >= 0) close(c.start);
  if (c.ready >= 0) close(c.ready);
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  c = client();
}

// `links` keep-alive connections, each asking as fast as it is answered,
// `total` requests in all; the latencies, or false when a client failed.
bool drive(const peer& p, bool tls, int links, int total, std::vector<double>& latencies, double& seconds,
           double& cpu, std::string& error) {
  std::vector<client> clients;
  bool good = true;
  for (int i = 0; i < links; ++i) clients.push_back(startClient(p, tls, total / links));
  for (client& c : clients) {
    char ok = 0;
    if (c.pid < 0 || !readAll(c.ready, &ok, 1) || !ok) good = false;
  }
  if (!good) error = "no connection or no answer";
  if (good) {
    const double cpuBefore = cpuSeconds(p.pid);
    const auto start = std::chrono::steady_clock::now();
    for (client& c : clients) writeAll(c.start, "g", 1);
    // The end of the run is when every client has written its figures.
    std::vector<double> mine(static_cast<size_t>(total / links));
    double end = 0, cpuAfter = 0;
    for (client& c : clients) {
      if (!readAll(c.ready, mine.data(), mine.size() * sizeof(double)) ||
          std::any_of(mine.begin(), mine.end(), [](double micros) { return micros < 0; })) {
        good = false;
        error = "a request went unanswered";
        break;
      }
      end = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpuAfter = cpuSeconds(p.pid);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    }
    seconds += end;
    cpu += cpuAfter - cpuBefore;
  }
  for (client& c : clients) endClient(c);
  return good;
}

void run(benchmark::State& state, bool isProgram, bool tls, int links, int total, const std::string& key) {
  const peer p = isProgram ? program() : cupsd();
  if (!ready(state, p, isProgram)) return;
  // The answer as measured, from a connection of this process.
  http_t* http = connectTo(p, tls);
  const answer sample = http != nullptr ? ask(http, p, true) : answer();
  if (http != nullptr) httpClose(http);
  if (!sample.ok) {
    state.SkipWithError("no answer");
    return;
  }
  std::vector<double> latencies;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    std::string error;
    if (!drive(p, tls, links, total, latencies, seconds, cpu, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  const size_t requests = latencies.size();
  const double rate = seconds > 0 ? requests / seconds : 0;
  const double p99 = percentile(latencies, 0.99);
  const double cpuPerRequest = requests > 0 ? cpu * 1000.0 / requests : 0;  // ms
  state.counters["rate"] = rate;
  state.counters["p50_ms"] = percentile(latencies, 0.50) / 1000.0;
  state.counters["p99_ms"] = p99 / 1000.0;
  state.counters["cpu_ms_per_req"] = cpuPerRequest;
  state.counters["answer_bytes"] = static_cast<double>(sample.bytes);
  state.counters["attributes"] = sample.attributes;
  state.counters["rss_MB"] = residentMB(p.pid);
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  if (isProgram) {
    programFigures[key] = {rate, p99, cpuPerRequest};
  } else if (programFigures.count(key) && rate > 0 && p99 > 0 && cpuPerRequest > 0) {
    state.counters["programRate_x"] = programFigures[key].rate / rate;
    state.counters["programP99_x"] = programFigures[key].p99 / p99;
    state.counters["programCPU_x"] = programFigures[key].cpu / cpuPerRequest;
  }
}

// Resident memory idle (after the cases above) and, for the program, after
// 100,000 more requests on eight connections.
void memory(benchmark::State& state, bool isProgram) {
  const peer p = isProgram ? program() : cupsd();
  if (!ready(state, p, isProgram)) return;
  const double idle = residentMB(p.pid);
  size_t answered = 0;
  for (auto _ : state) {
    if (!isProgram) continue;
    std::vector<double> latencies;
    double seconds = 0, cpu = 0;
    std::string error;
    if (!drive(p, false, 8, memoryRequests, latencies, seconds, cpu, error)) state.SkipWithError(error.c_str());
    answered = latencies.size();
  }
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["rss_idle_MB"] = idle;
  state.counters["rss_after_MB"] = residentMB(p.pid);
}

// Each program case runs just before cupsd's, whose counters carry the ratios.
[[maybe_unused]] const bool registered = [] {
  for (const bool tls : {false, true})
    for (const int links : {1, 8})
      for (const bool isProgram : {true, false}) {
        const std::string key = std::string(tls ? "tls" : "plain") + "/" + std::to_string(links);
        const std::string name = "cupsDoRequest/" + key + "/" + (isProgram ? "program" : "cupsd");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
          run(s, isProgram, tls, links, isProgram ? programRequestsPerCase : cupsdRequestsPerCase, key);
        })->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
      }
  for (const bool isProgram : {true, false})
    benchmark::RegisterBenchmark((std::string("cupsDoRequest/memory/") + (isProgram ? "program" : "cupsd")).c_str(),
                                 [=](benchmark::State& s) { memory(s, isProgram); })
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
