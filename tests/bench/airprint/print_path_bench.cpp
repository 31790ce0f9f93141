// Documents through the program's whole print path, beside cups-filters
// converting the same files in the same run: 3 and 30 colour Letter pages of
// URF at 600 dpi (beside rastertopdf), a 12-megapixel photo JPEG (beside
// imagetopdf) and a 20-page PDF (beside pdftopdf). Each document goes as a
// Print-Job from libcups to a program started afresh for it, onto the
// pressbridge-color CUPS queue; the time runs to the answer, which waits
// until the document has been converted, drawn and handed to CUPS.
//
// Memory is the program's peak (VmHWM, started again from its resident size
// before each job) plus the largest peak of any process it starts meanwhile
// (a renderer), read from /proc while the job runs; a filter's is its
// ru_maxrss. Ratios over the filter's figure: below 1 is ours the better.
//
// A second case prints one camera JPEG through the program and through lp
// to the same queue and weighs what the printer (ippeveprinter, which keeps
// every document) receives from each.
//
// Needs the test printers; run it under the services lock. PB_BENCH_PROGRAM
// runs another build of the program (an earlier one, to compare) in place of
// this tree's.
//
// Figures while the program still decoded documents in its own process
// (Release, 8 cores shared with other builds; ours / the filter's):
//   URF 3 pages (63.3 MB)    12.59 s / 7.00 s = 1.80   286.1 / 121.1 MiB = 2.36
//   URF 30 pages (632.5 MB)  116.35 s / 70.74 s = 1.64  285.2 / 195.0 MiB = 1.46
//   JPEG 12 Mpx (1.55 MB)    4.357 s / 0.432 s = 10.1  405.7 / 43.6 MiB = 9.30
//   PDF 20 pages             0.104 s / 0.032 s = 3.23  29.5 / 11.8 MiB = 2.50
//   (the program idles at 19.2 to 19.6 MiB, within these peaks)
//   camera JPEG at the printer: 36.39 MiB through the program (an image of
//   6278 x 4708), 1.55 MiB through lp: 23.5 times.
//
// Figures with the renderer, one run of the whole benchmark (Release, same
// machine; ours / the filter's, memory the program's and the renderer's
// peaks together; the last column over the in-process time above):
//   URF 3 pages    10.53 s / 7.17 s = 1.47    21.0 + 278.6 = 299.2 / 121.0 MiB = 2.47   0.84
//   URF 30 pages   99.80 s / 62.71 s = 1.59   19.7 + 278.5 = 298.3 / 194.8 MiB = 1.53   0.86
//   JPEG 12 Mpx    0.188 s / 0.439 s = 0.43   20.1 + 59.6 = 79.7 / 43.4 MiB = 1.84     0.04
//   PDF 20 pages   0.100 s / 0.038 s = 2.60   19.5 + 21.7 = 41.3 / 24.4 MiB = 1.69     0.96
//   camera JPEG at the printer: 1.553 MiB through the program (its own
//   4000 x 3000), 1.552 MiB through lp: 1.00 times.
// Of a URF page's 3.5 s about 0.7 s is the conversion and 2.4 s the
// drawing of its 100 MB picture: poppler decoding it about 1.4 s, cairo
// copying it and writing it again about 0.9 s. The renderer's memory is
// that picture held by poppler and by cairo's copy of it, the same for 3
// pages and 30.
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

inline std::string benchProgram() {
  const char* other = getenv("PB_BENCH_PROGRAM");
  return other != nullptr && *other != 0 ? other : PB_SERVICE_PROGRAM;
}
#undef PB_SERVICE_PROGRAM
#define PB_SERVICE_PROGRAM benchProgram()
#include "airprint/urf_support.h"
#include "core/peak_memory.h"
#include "integration/service_process.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const char* const queue = "pressbridge-color";
const char* const filterFolder = "/usr/lib/cups/filter/";
// Each filter gets the queue's PPD, as CUPS runs it for this queue.
const std::string queuePPD = std::string("/etc/cups/ppd/") + queue + ".ppd";

// Made once, removed at exit with everything in it.
const fs::path& folder() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/pb-print-path-bench-XXXXXX";
    const fs::path made = mkdtemp(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    return made;
  }();
  return dir;
}

// Unique job names: the printer keeps each document under its job's name.
std::string jobName() {
  static int count = 0;
  return "pbbench" + std::to_string(getpid()) + "n" + std::to_string(++count);
}

double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- documents ----

std::string urfDocument(int pages) {
  const fs::path path = folder() / ("letter-600dpi-" + std::to_string(pages) + ".urf");
  if (fs::exists(path)) return path;
  constexpr uint32_t width = 5100, height = 6600;
  static const std::string page = urftest::encodePage(3, width, height, urftest::samplePage(3, width, height));
  std::string data = urftest::fileHeader(uint32_t(pages));
  data.reserve(data.size() + page.size() * size_t(pages));
  for (int i = 0; i < pages; ++i) data += page;
  urftest::writeFile(path, data);
  return path;
}

// A photo as a camera takes it, 4000 x 3000: soft light over the frame,
// a few sharp-edged objects, and sensor grain, at quality 90.
std::string photoJpeg() {
  const fs::path path = folder() / "photo-12mp.jpg";
  if (fs::exists(path)) return path;
  constexpr int width = 4000, height = 3000;
  std::vector<unsigned char> row(size_t(width) * 3);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::string();
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  uint32_t seed = 2024;
  while (info.next_scanline < info.image_height) {
    const int y = int(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      double c[3] = {120 + 70 * std::sin(x / 410.0 + y / 690.0), 110 + 60 * std::sin(x / 530.0 - y / 380.0 + 1),
                     100 + 80 * std::cos(std::hypot(x - 2600, y - 900) / 470.0)};
      // A dark trunk, a bright disc and a striped awning.
      if (x > 700 && x < 980 && y > 900) c[0] = 60, c[1] = 45, c[2] = 30;
      if (std::hypot(x - 3100, y - 700) < 320) c[0] = 250, c[1] = 235, c[2] = 190;
      if (y > 2100 && y < 2500 && x > 1500 && x < 3600 && (x / 90) % 2 == 0) c[0] = 200, c[1] = 30, c[2] = 40;
      for (int k = 0; k < 3; ++k) {
        seed = seed * 1103515245 + 12345;
        const double grain = double(int((seed >> 16) % 13) - 6);
        row[size_t(x) * 3 + k] = static_cast<unsigned char>(std::clamp(c[k] + grain, 0.0, 255.0));
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
  return path;
}

std::string twentyPagePdf() {
  const fs::path path = folder() / "twenty-pages.pdf";
  if (!fs::exists(path)) urftest::makePDF(path, 20);
  return path;
}

// ---- memory ----

// A process's line of /proc/PID/status, in KiB; -1 when it is gone.
long statusKiB(pid_t pid, const char* field) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/status", int(pid));
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* at = std::strstr(text, field);
  return at ? std::atol(at + std::strlen(field)) : -1;
}

pid_t parentOf(const char* pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%s/stat", pid);
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  // "pid (comm) state ppid ...": the command may hold blanks and brackets.
  const char* close = std::strrchr(text, ')');
  return close ? pid_t(std::atoi(close + 4)) : -1;
}

// The program's peak over one job and the largest peak of the processes it
// starts meanwhile, looked at every few milliseconds.
class peakWatch {
 public:
  explicit peakWatch(pid_t program) : program(program) {
    // 5: the peak starts again from the resident size now.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(program) + "/clear_refs").c_str(), "w");
    if (f) std::fputs("5", f), std::fclose(f);
    idleKiB = statusKiB(program, "VmRSS:");
    watcher = std::thread([this] {
      while (!done) {
        look();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      look();
    });
  }
  ~peakWatch() { stop(); }

  void stop() {
    if (watcher.joinable()) {
      done = true;
      watcher.join();
      programKiB = statusKiB(program, "VmHWM:");
    }
  }

  long idleKiB = 0, programKiB = 0, childKiB = 0;
  int children() const { return int(seen.size()); }

 private:
  void look() {
    std::map<pid_t, std::vector<pid_t>> offspring;
    if (DIR* proc = opendir("/proc")) {
      while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        offspring[parentOf(e->d_name)].push_back(pid_t(std::atoi(e->d_name)));
      }
      closedir(proc);
    }
    std::vector<pid_t> open{program};
    while (!open.empty()) {
      const pid_t parent = open.back();
      open.pop_back();
      for (pid_t child : offspring[parent]) {
        open.push_back(child);
        seen.insert(child);
        childKiB = std::max(childKiB, statusKiB(child, "VmHWM:"));
      }
    }
  }

  pid_t program;
  std::atomic<bool> done{false};
  std::set<pid_t> seen;
  std::thread watcher;
};

// ---- the program ----

struct runningProgram {
  integration::serviceProcess process;
  std::string uri, resource;
};

// A fresh program with the queue's printer published; null when either
// does not come within a minute.
std::unique_ptr<runningProgram> startProgram(std::string& error) {
  auto p = std::make_unique<runningProgram>();
  if (!p->process.start()) {
    error = "the program did not start (port 6631 taken?)";
    return nullptr;
  }
  rpctest::client link;
  if (!link.connect("127.0.0.1", integration::servicePort)) {
    error = "no link to the program";
    return nullptr;
  }
  link.send(std::string(R"({"method":"observe","params":[true],"id":1})"));
  const auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (p->resource.empty() && clock_type::now() < deadline) {
    auto m = link.next(500);
    if (!m || (*m)["method"] != "printersWereUpdated") continue;
    for (const auto& row : (*m)["params"][0])
      if (row["name"].asString() == queue) p->resource = "/printer/" + row["uuid"].asString();
  }
  if (p->resource.empty()) {
    error = "the program did not share the test queue (is CUPS running?)";
    return nullptr;
  }
  p->uri = "ipp://127.0.0.1:" + std::to_string(integration::servicePort) + p->resource;
  return p;
}

// A Print-Job of the file; true on successful-ok.
bool printJob(const runningProgram& p, const std::string& file, const char* type, const std::string& name,
              std::string& error) {
  http_t* http = httpConnect2("127.0.0.1", integration::servicePort, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                              30000, nullptr);
  if (!http) {
    error = "no connection to the program";
    return false;
  }
  // The answer waits for the drawing: thirty pages at 600 dpi take a while.
  httpSetTimeout(http, 900, nullptr, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, p.uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, type);
  ipp_t* response = cupsDoFileRequest(http, request, p.resource.c_str(), file.c_str());
  const bool ok = response && ippGetStatusCode(response) == IPP_STATUS_OK;
  if (!ok) error = std::string("Print-Job: ") + cupsLastErrorString() + "\n" + p.process.logText();
  ippDelete(response);
  httpClose(http);
  return ok;
}

// ---- CUPS and the printer ----

// Waits until the queue has no job left to print; false after `seconds`.
bool queueIdle(int seconds = 600) {
  const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
  while (clock_type::now() < deadline) {
    cups_job_t* jobs = nullptr;
    const int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue, 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(active, jobs);
    if (active == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string printerFolder() {
  const char* dir = getenv("PB_TEST_PRINTERS_DIR");
  return std::string(dir && *dir ? dir : "/var/tmp/pressbridge-printers") + "/" + queue;
}

// The file the printer keeps for a job name ("<id>-<name>.<type>"), once
// CUPS has finished with the queue; "" when none comes.
std::string printerFile(const std::string& name) {
  const auto deadline = clock_type::now() + std::chrono::seconds(120);
  while (clock_type::now() < deadline) {
    if (queueIdle())
      for (const auto& entry : fs::directory_iterator(printerFolder()))
        if (entry.path().filename().string().find("-" + name + ".") != std::string::npos) return entry.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::string();
}

// The printer keeps what this benchmark printed only as long as it is weighed.
void removePrinterFiles() {
  const std::string mine = "pbbench" + std::to_string(getpid()) + "n";
  std::error_code e;
  for (const auto& entry : fs::directory_iterator(printerFolder(), e))
    if (entry.path().filename().string().find(mine) != std::string::npos) fs::remove(entry.path(), e);
}

// ---- cups-filters ----

struct filterRun {
  double seconds = -1;
  long peakKiB = -1;
  uintmax_t bytes = 0;
};

// A filter from CUPS's filter folder on `input`, as CUPS runs it for the
// queue; its time, peak and output size.
filterRun runFilter(const std::string& filter, const std::string& input, const char* type) {
  filterRun result;
  const fs::path out = folder() / (filter + ".out");
  const auto start = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "wb", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
    setenv("CONTENT_TYPE", type, 1);
    setenv("FINAL_CONTENT_TYPE", "application/pdf", 1);
    setenv("PPD", queuePPD.c_str(), 1);
    setenv("PRINTER", queue, 1);
    const std::string path = filterFolder + filter;
    execl(path.c_str(), filter.c_str(), "1", "bench", "title", "1", "", input.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    result.peakKiB = usage.ru_maxrss;
    std::error_code e;
    result.bytes = fs::file_size(out, e);
  }
  std::error_code ignored;
  fs::remove(out, ignored);
  return result;
}

// ---- the cases ----

struct documentCase {
  const char* name;
  std::string (*make)();
  const char* type;
  const char* filter;
  int runs;
};

void printPath(benchmark::State& state, const documentCase& c) {
  const std::string document = c.make();
  if (document.empty()) {
    state.SkipWithError("the document was not made");
    return;
  }
  std::string error;
  std::vector<double> ours, theirs;
  long peak = 0, programPeak = 0, childPeak = 0, idle = 0, filterPeak = 0;
  int children = 0;
  uintmax_t filterBytes = 0;
  for (auto _ : state) {
    // A fresh program: memory a document before left behind stays
    // resident, and the peak would hide in it.
    auto program = startProgram(error);
    if (!program || !queueIdle()) {
      state.SkipWithError(program ? "the queue stays busy" : error.c_str());
      return;
    }
    idle = statusKiB(program->process.pid(), "VmRSS:");
    for (int i = 0; i < c.runs; ++i) {
      peakWatch watch(program->process.pid());
      const auto start = clock_type::now();
      const bool printed = printJob(*program, document, c.type, jobName(), error);
      const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
      watch.stop();
      // CUPS works on the job after the answer: the filter gets the
      // machine to itself.
      if (!printed || !queueIdle()) {
        state.SkipWithError(printed ? "the queue stays busy" : error.c_str());
        return;
      }
      const filterRun filter = runFilter(c.filter, document, c.type);
      if (filter.seconds < 0) {
        state.SkipWithError((std::string(c.filter) + " failed").c_str());
        return;
      }
      ours.push_back(seconds);
      theirs.push_back(filter.seconds);
      programPeak = std::max(programPeak, watch.programKiB);
      childPeak = std::max(childPeak, watch.childKiB);
      peak = std::max(peak, watch.programKiB + watch.childKiB);
      children = std::max(children, watch.children());
      filterPeak = std::max(filterPeak, filter.peakKiB);
      filterBytes = filter.bytes;
    }
  }
  removePrinterFiles();
  const double mine = median(ours), filter = median(theirs);
  state.counters["seconds"] = mine;
  state.counters["filter_seconds"] = filter;
  state.counters["time_over_filter"] = filter > 0 ? mine / filter : 0;
  state.counters["peak_MiB"] = peak / 1024.0;
  state.counters["program_peak_MiB"] = programPeak / 1024.0;
  state.counters["child_peak_MiB"] = childPeak / 1024.0;
  state.counters["children"] = children;
  state.counters["idle_MiB"] = idle / 1024.0;
  state.counters["added_MiB"] = (peak - idle) / 1024.0;
  state.counters["filter_peak_MiB"] = filterPeak / 1024.0;
  state.counters["memory_over_filter"] = filterPeak > 0 ? double(peak) / double(filterPeak) : 0;
  state.counters["added_over_filter"] = filterPeak > 0 ? double(peak - idle) / double(filterPeak) : 0;
  state.counters["document_MiB"] = megabytes(double(fs::file_size(document)));
  state.counters["filter_output_MiB"] = megabytes(double(filterBytes));
}

const documentCase cases[] = {
    {"URF/3_colour_Letter_pages_600dpi", [] { return urfDocument(3); }, "image/urf", "rastertopdf", 3},
    {"URF/30_colour_Letter_pages_600dpi", [] { return urfDocument(30); }, "image/urf", "rastertopdf", 1},
    {"JPEG/12_megapixels", photoJpeg, "image/jpeg", "imagetopdf", 3},
    {"PDF/20_pages", twentyPagePdf, "application/pdf", "pdftopdf", 3},
};

// The width and height of the first image in a PDF (pdfimages -list), or
// zeros.
std::pair<int, int> firstImageSize(const std::string& pdf) {
  std::pair<int, int> size{0, 0};
  FILE* p = popen(("pdfimages -list '" + pdf + "' 2>/dev/null").c_str(), "r");
  if (!p) return size;
  char line[512];
  for (int i = 0; std::fgets(line, sizeof line, p); ++i) {
    int page, number, width, height;
    char kind[32];
    if (i >= 2 && size.first == 0 && std::sscanf(line, "%d %d %31s %d %d", &page, &number, kind, &width, &height) == 5)
      size = {width, height};
  }
  pclose(p);
  return size;
}

// What reaches the printer for one camera JPEG: through the program, and
// through lp straight to the same queue.
void CameraJpegAtThePrinter(benchmark::State& state) {
  const std::string photo = photoJpeg();
  std::string error;
  uintmax_t ours = 0, theirs = 0;
  std::pair<int, int> image;
  for (auto _ : state) {
    auto program = startProgram(error);
    if (!program || !queueIdle()) {
      state.SkipWithError(program ? "the queue stays busy" : error.c_str());
      return;
    }
    const std::string ourName = jobName(), lpName = jobName();
    if (!printJob(*program, photo, "image/jpeg", ourName, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const std::string ourFile = printerFile(ourName);
    const std::string said = (folder() / "lp.out").string();
    if (ourFile.empty() || !urftest::runProgram({"lp", "-d", queue, "-t", lpName, photo}, said)) {
      state.SkipWithError("the program's job did not reach the printer, or lp failed");
      return;
    }
    const std::string lpFile = printerFile(lpName);
    if (lpFile.empty()) {
      state.SkipWithError("lp's job did not reach the printer");
      return;
    }
    ours = fs::file_size(ourFile);
    theirs = fs::file_size(lpFile);
    image = firstImageSize(ourFile);
  }
  removePrinterFiles();
  state.counters["photo_MiB"] = megabytes(double(fs::file_size(photo)));
  state.counters["program_MiB"] = megabytes(double(ours));
  state.counters["lp_MiB"] = megabytes(double(theirs));
  state.counters["bytes_over_lp"] = theirs > 0 ? double(ours) / double(theirs) : 0;
  // The photo is 4000 x 3000: an image of another size was resampled.
  state.counters["image_width"] = image.first;
  state.counters["image_height"] = image.second;
}

[[maybe_unused]] const bool registered = [] {
  for (const documentCase& c : cases)
    benchmark::RegisterBenchmark((std::string("PrintPath/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { printPath(s, c); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("PrintPath/CameraJpegAtThePrinter", CameraJpegAtThePrinter)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
