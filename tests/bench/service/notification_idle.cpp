// What the printer change notification costs while nothing changes: the CPU
// time of this process over an idle interval with one notification open on
// the print server, and the CPU time of cupsd over the same interval, side
// by side. 60 s by default (PB_BENCH_IDLE_SECONDS changes it).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <windows.h>
#include <winspool.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double processSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The system's scheduler: the cupsd that reads /etc/cups (tests start
// private ones with configurations of their own).
int cupsdPid() {
  int found = -1;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "cupsd") continue;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (found < 0 || args.find("/etc/cups/") != std::string::npos) found = pid;
  }
  closedir(proc);
  return found;
}

// utime + stime of a process from /proc/<pid>/stat; -1 when it is gone.
double processSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(stat, line)) return -1;
  // Fields after the command name, which may hold blanks, in parentheses.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

void BM_ChangeNotificationIdle(benchmark::State& state) {
  const char* seconds = std::getenv("PB_BENCH_IDLE_SECONDS");
  const auto interval = std::chrono::seconds(seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) : 60);
  HANDLE server = nullptr;
  if (!OpenPrinterW(nullptr, &server, nullptr)) {
    state.SkipWithError("the CUPS server does not answer");
    return;
  }
  HANDLE change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
  if (change == INVALID_HANDLE_VALUE) {
    ClosePrinter(server);
    state.SkipWithError("no change notification");
    return;
  }
  const int cupsd = cupsdPid();
  double ours = 0, theirs = 0;
  int wakes = 0;
  for (auto _ : state) {
    // Settle: whatever was pending when the notification was made.
    Sleep(1000);
    DWORD bits = 0;
    if (WaitForSingleObject(change, 0) == WAIT_OBJECT_0) FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr);
    const double ours0 = processSeconds(), theirs0 = processSeconds(cupsd);
    const auto end = std::chrono::steady_clock::now() + interval;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      if (WaitForSingleObject(change, static_cast<DWORD>(left)) != WAIT_OBJECT_0) continue;
      // Another program changed a queue meanwhile.
      ++wakes;
      if (!FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr)) break;
    }
    ours = processSeconds() - ours0;
    theirs = processSeconds(cupsd) - theirs0;
  }
  const double total = static_cast<double>(interval.count());
  state.counters["interval_s"] = total;
  state.counters["process_cpu_ms"] = ours * 1000;
  state.counters["process_cpu_pct"] = 100 * ours / total;
  state.counters["cupsd_cpu_ms"] = cupsd > 0 ? theirs * 1000 : -1;
  state.counters["cupsd_cpu_pct"] = cupsd > 0 ? 100 * theirs / total : -1;
  state.counters["wakes"] = wakes;
  FindClosePrinterChangeNotification(change);
  ClosePrinter(server);
}

}  // namespace

BENCHMARK(BM_ChangeNotificationIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
