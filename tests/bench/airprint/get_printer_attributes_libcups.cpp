// Get-Printer-Attributes "all" as CUPS and its tools ask for it: libcups's
// cupsDoRequest on keep-alive connections, plain and TLS, one and eight at
// once, against the real program and against cupsd's queue for the same
// printer in the same run. Each server's CPU time per request comes from
// /proc/PID/stat around the run; the program's figures are divided by
// cupsd's in the cupsd case's counters.
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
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
#include "bench_service.h"

namespace {

const char* const queue = "pressbridge-color";
constexpr int requestsPerCase = 2400;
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

// `links` keep-alive connections, each asking as fast as it is answered,
// `total` requests in all.
void run(benchmark::State& state, bool isProgram, bool tls, int links, int total, const std::string& key) {
  const peer p = isProgram ? program() : cupsd();
  if (!ready(state, p, isProgram)) return;
  std::vector<http_t*> https;
  for (int i = 0; i < links; ++i) {
    http_t* http = httpConnect2(p.host, p.port, nullptr, AF_INET, tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_NEVER,
                                1, 30000, nullptr);
    if (http == nullptr) {
      state.SkipWithError("no connection");
      for (http_t* h : https) httpClose(h);
      return;
    }
    https.push_back(http);
  }
  // The handshakes and first answers are not what is measured.
  answer sample;
  for (http_t* http : https) sample = ask(http, p, true);
  if (!sample.ok) {
    state.SkipWithError("no answer");
    for (http_t* h : https) httpClose(h);
    return;
  }
  std::vector<double> latencies;
  std::mutex lock;
  bool failed = false;
  double seconds = 0, cpu = 0;
  size_t requests = 0;
  for (auto _ : state) {
    const double cpuBefore = cpuSeconds(p.pid);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (http_t* http : https)
      clients.emplace_back([&, http] {
        std::vector<double> mine;
        for (int i = 0; i < total / links; ++i) {
          const auto before = std::chrono::steady_clock::now();
          if (!ask(http, p, false).ok) break;
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
        }
        std::lock_guard<std::mutex> hold(lock);
        if (static_cast<int>(mine.size()) != total / links) failed = true;
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    for (auto& c : clients) c.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpuSeconds(p.pid) - cpuBefore;
    if (failed) {
      state.SkipWithError("a request went unanswered");
      break;
    }
  }
  for (http_t* h : https) httpClose(h);
  requests = latencies.size();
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
  int answered = 0;
  for (auto _ : state) {
    if (!isProgram) continue;
    std::vector<std::thread> clients;
    std::mutex lock;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&] {
        http_t* http = httpConnect2(p.host, p.port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
        int mine = 0;
        for (int n = 0; http != nullptr && n < memoryRequests / 8 && ask(http, p, false).ok; ++n) ++mine;
        if (http != nullptr) httpClose(http);
        std::lock_guard<std::mutex> hold(lock);
        answered += mine;
      });
    for (auto& c : clients) c.join();
  }
  state.counters["answered"] = answered;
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
          run(s, isProgram, tls, links, requestsPerCase, key);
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
