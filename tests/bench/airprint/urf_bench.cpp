// URF to PDF: Letter pages per second at 8 and 24 bits, 300 and 600 dpi,
// beside rastertopdf converting the same file in the same run, and the time
// and peak memory of 3 and 30 colour pages at 600 dpi in each, measured in a
// fresh process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
#include <string>
#include "airprint/urf.h"
#include "airprint/urf_support.h"
#include "core/log.h"
#include "core/peak_memory.h"

namespace {

using namespace urftest;
using pressbridge::airprint::rasterFormat;

const pressbridge::airprint::pageSize letter{612, 792};

std::string folder() {
  static std::string dir = [] {
    char pattern[] = "/tmp/pb-urf-bench-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

// A document of `pages` sample Letter pages, made once per shape.
std::string document(int bitsPerPixel, int dpi, int pages) {
  static std::map<std::string, std::string> made;
  const std::string name = folder() + "/letter-" + std::to_string(bitsPerPixel) + "-" + std::to_string(dpi) + "-" +
                           std::to_string(pages) + ".urf";
  if (made.count(name)) return name;
  const uint32_t width = 17 * dpi / 2, height = 11 * dpi;
  const std::string page = encodePage(bitsPerPixel / 8, width, height, samplePage(bitsPerPixel / 8, width, height));
  std::string data = fileHeader(uint32_t(pages));
  for (int i = 0; i < pages; ++i) data += page;
  writeFile(name, data);
  made[name] = name;
  return name;
}

double seconds(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool ours(const std::string& source, const std::string& work) {
  std::filesystem::copy_file(source, work, std::filesystem::copy_options::overwrite_existing);
  return pressbridge::airprint::rasterToPDF(rasterFormat::urf, work, letter) ==
         pressbridge::airprint::conversionResult::converted;
}

bool theirs(const std::string& source, const std::string& out) { return rastertopdf(source, out, "image/urf"); }

// Pages per second of each, and ours over theirs (above 1: we are faster).
void LetterPages(benchmark::State& state) {
  pressbridge::log::setLevel(0);
  const int bits = int(state.range(0)), dpi = int(state.range(1)), pages = 2;
  const std::string source = document(bits, dpi, pages);
  double oursTime = 0, theirsTime = 0;
  for (auto _ : state) {
    const double a = seconds([&] { return ours(source, folder() + "/ours.pdf"); });
    const double b = seconds([&] { return theirs(source, folder() + "/theirs.pdf"); });
    if (a < 0 || b < 0) {
      state.SkipWithError("a conversion failed");
      return;
    }
    oursTime += a, theirsTime += b;
  }
  const double iterations = double(state.iterations());
  state.counters["pages_per_s"] = pages * iterations / oursTime;
  state.counters["rastertopdf_pages_per_s"] = pages * iterations / theirsTime;
  state.counters["speed_ratio"] = theirsTime / oursTime;
}
BENCHMARK(LetterPages)->ArgNames({"bpp", "dpi"})->Args({8, 300})->Args({24, 300})->Args({8, 600})->Args({24, 600})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// What one fresh run measured.
struct freshResult {
  long peakKiB = -1;
  double seconds = -1;
};

// A process's peak memory carries over a fork and an exec, so each figure
// comes from a fresh run of this program (PB_URF_PEAK set): it converts
// the file itself ("ours") or runs rastertopdf as its child ("theirs"), and
// writes the peak in KiB and the seconds the conversion took.
freshResult freshRun(const std::string& which, const std::string& source, const std::string& out) {
  const std::string result = folder() + "/peak.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("PB_URF_PEAK", (which + "\n" + source + "\n" + out + "\n" + result).c_str(), 1);
    execl("/proc/self/exe", "urf_bench", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  freshResult measured;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return measured;
  std::stringstream fields(readFile(result));
  fields >> measured.peakKiB >> measured.seconds;
  return measured;
}

// The fresh run, before the benchmark library starts.
const bool inFreshRun = [] {
  const char* task = std::getenv("PB_URF_PEAK");
  if (!task) return false;
  std::stringstream fields(task);
  std::string which, source, out, result;
  std::getline(fields, which), std::getline(fields, source), std::getline(fields, out), std::getline(fields, result);
  pressbridge::log::setLevel(0);
  long peak = -1;
  const auto start = std::chrono::steady_clock::now();
  if (which == "ours") {
    if (ours(source, out)) peak = peakmemory::peakKiB();
  } else {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!std::freopen(out.c_str(), "wb", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
      setenv("CONTENT_TYPE", "image/urf", 1);
      execl("/usr/lib/cups/filter/rastertopdf", "rastertopdf", "1", "user", "title", "1", "", source.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) peak = usage.ru_maxrss;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writeFile(result, std::to_string(peak) + " " + std::to_string(took));
  _exit(peak < 0 ? 1 : 0);
}();

// Ratios above 1 are ours the better: speed_ratio is rastertopdf's time
// over ours, memory_ratio its peak over ours. The 30-page run also gives
// its peak over the 3-page run's (flat in the page count: near 1).
void ColourLetterPages600dpi(benchmark::State& state) {
  static long threePagePeak = 0;
  pressbridge::log::setLevel(0);
  const int pages = int(state.range(0));
  const std::string source = document(24, 600, pages);
  const std::string tag = std::to_string(pages);
  freshResult a, b;
  for (auto _ : state) {
    a = freshRun("ours", source, folder() + "/ours" + tag + ".pdf");
    b = freshRun("theirs", source, folder() + "/theirs" + tag + ".pdf");
    if (a.peakKiB < 0 || b.peakKiB < 0) {
      state.SkipWithError("a conversion failed");
      return;
    }
  }
  state.counters["seconds"] = a.seconds;
  state.counters["rastertopdf_seconds"] = b.seconds;
  state.counters["speed_ratio"] = b.seconds / a.seconds;
  state.counters["peak_MiB"] = a.peakKiB / 1024.0;
  state.counters["rastertopdf_peak_MiB"] = b.peakKiB / 1024.0;
  state.counters["memory_ratio"] = double(b.peakKiB) / double(a.peakKiB);
  if (pages == 3) threePagePeak = a.peakKiB;
  if (pages == 30 && threePagePeak > 0) state.counters["peak_over_3_pages"] = double(a.peakKiB) / threePagePeak;
  state.counters["document_MiB"] = double(std::filesystem::file_size(source)) / (1024 * 1024);
  state.counters["pdf_MiB"] = double(std::filesystem::file_size(folder() + "/ours" + tag + ".pdf")) / (1024 * 1024);
  state.counters["rastertopdf_pdf_MiB"] =
      double(std::filesystem::file_size(folder() + "/theirs" + tag + ".pdf")) / (1024 * 1024);
  std::filesystem::remove(folder() + "/ours" + tag + ".pdf");
  std::filesystem::remove(folder() + "/theirs" + tag + ".pdf");
}
BENCHMARK(ColourLetterPages600dpi)->ArgName("pages")->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
