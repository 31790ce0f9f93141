// Documents that cost far more than their size, sent to the real program:
// a URF whose few hundred bytes claim gigabytes of pixels, a cut JPEG whose
// header claims 144 megapixels, a URF without a page, a URF of noise lines
// whose PDF must stay within ten times its size, a PDF holding one
// 30000 x 30000 image, a progressive JPEG of 100 megapixels, a PDF of
// 10,000 pages and a cut PDF. Each is refused or printed within the
// renderer's limits, the program itself stays at its idle size, another
// client is answered meanwhile, and the program never maps a decoder.
// The renderer runs confined, and killing it ends only its job.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "airprint/urf_support.h"
#include "core/peak_memory.h"
#include "integration/colour_pdf.h"
#include "integration/ipp_service.h"
#include "platform/imaging/image_bombs.h"
#include "platform/imaging/test_images.h"

using namespace ipptest;
using colourtest::pdfOf;

namespace {

const std::string printerQueue = "pressbridge-color";
// The program's own peak over its idle size: documents cost the renderer.
// The address sanitizer keeps freed blocks aside (its quarantine, 256 MiB
// at most, and their shadow, an eighth more), which the program's many
// answers meanwhile fill; its allocator also keeps freed chunks of each
// size for reuse (measured up to 44 MiB more here), never handed back.
#if defined(__SANITIZE_ADDRESS__)
constexpr long sanitizerQuarantineMiB = 256 + 256 / 8 + 64;
#else
constexpr long sanitizerQuarantineMiB = 0;
#endif
constexpr long maxPeakGrowthMiB = 50 + sanitizerQuarantineMiB;
constexpr double maxAnswerSeconds = answerBoundMs / 1000;

long residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

std::string stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// One page holding a side x side RGB image of zeros, Flate-coded.
std::string hugeImagePdf(int side) {
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<unsigned char> zeros(1 << 20), out(1 << 16);
  std::string coded;
  uint64_t left = uint64_t(side) * side * 3;
  int flush = Z_NO_FLUSH;
  do {
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      const size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
      z.next_in = zeros.data(), z.avail_in = unsigned(n);
      left -= n;
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = out.data(), z.avail_out = unsigned(out.size());
    const int rc = deflate(&z, flush);
    coded.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&z);
  const std::string s = std::to_string(side);
  return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >> "
                "/Contents 4 0 R >>",
                stream("", "q 612 0 0 792 0 0 cm /Im0 Do Q"),
                stream("/Type /XObject /Subtype /Image /Width " + s + " /Height " + s +
                           " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                       coded)});
}

// `pages` pages sharing one content stream.
std::string manyPagesPdf(int pages) {
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(i + 4) + " 0 R ";
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
                                      stream("", "0 0 1 rg 72 72 200 100 re f")};
  for (int i = 0; i < pages; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>");
  return pdfOf(objects);
}

// A progressive gray JPEG of width x height pixels, of soft bands so that it
// stays small.
std::string progressiveJpeg(int width, int height) {
  testimages::JpegRecipe recipe;
  recipe.width = width, recipe.height = height;
  recipe.input = JCS_GRAYSCALE;
  recipe.quality = 50;
  recipe.progressive = true;
  recipe.pixel = [](int x, int y, unsigned char* out) {
    *out = static_cast<unsigned char>(((x / 64) * 5 + y / 64) & 255);
  };
  return testimages::jpeg(recipe);
}

// The renderers the program started (its children by that name).
std::vector<pid_t> renderersOf(pid_t service) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(PressbridgeRend") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == service) found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

// A line of /proc/<pid>/status after its name ("Uid:").
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return line.substr(name.size());
  return std::string();
}

// Removes from CUPS what a test's documents may have left on the queue.
void cancelQueueJobsNamed(const std::string& queue, const std::string& name) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  for (int i = 0; i < n; ++i)
    if (jobs[i].title && name == jobs[i].title) cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), jobs[i].id, 0);
  cupsFreeJobs(n, jobs);
}

// The program's process, found by its executable.
pid_t serviceProcessId() {
  const std::string program = fs::canonical(PB_SERVICE_PROGRAM).string();
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    std::error_code e;
    if (pid > 0 && fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", e).string() == program) found = pid;
  }
  if (proc) closedir(proc);
  return found;
}

long peakMiB(pid_t pid) { return peakmemory::peakKiB(pid) / 1024; }

http_t* connectToService() {
  return httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
}

// The status of a Print-Job of `document` as `type`; -1 without an answer.
int printJob(const std::string& uri, const std::string& resource, const std::string& document, const char* type,
             std::string* message, const char* name = "hostile") {
  http_t* http = connectToService();
  if (!http) return -1;
  httpSetTimeout(http, 900, nullptr, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "phone");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, type);
  ipp_t* response = cupsDoFileRequest(http, request, resource.c_str(), document.c_str());
  const int status = response ? ippGetStatusCode(response) : -1;
  if (response && ippGetStatusCode(response) != IPP_STATUS_OK) *message = cupsLastErrorString();
  ippDelete(response);
  httpClose(http);
  return status;
}

// Seconds for a Get-Printer-Attributes answer; -1 without one.
double getPrinterAttributes(http_t* http, const std::string& uri, const std::string& resource) {
  const auto start = std::chrono::steady_clock::now();
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  const bool ok = response && ippGetStatusCode(response) == IPP_STATUS_OK;
  ippDelete(response);
  return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
}

class hostileDocuments : public ippService {
 protected:
  // The largest job document of the spool folder that a conversion made
  // (doc-*.pdf); 0 when there is none.
  static uintmax_t convertedBytes() {
    uintmax_t largest = 0;
    for (const std::string& path : spoolFiles()) {
      const std::string name = fs::path(path).filename().string();
      std::error_code e;
      const uintmax_t size = fs::file_size(path, e);
      if (name.rfind("doc-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0 && !e)
        largest = std::max(largest, size);
    }
    return largest;
  }
};

TEST_F(hostileDocuments, AreRefusedWhileOtherClientsAreServed) {
  // Five white 11000 x 12000 colour pages, each line a white fill that
  // repeats for 256 lines: 642 bytes for 1,980 MB of pixels.
  std::string bomb = urftest::fileHeader(5);
  for (int page = 0; page < 5; ++page) {
    bomb += urftest::pageHeader(24, 11000, 12000, 600);
    for (int line = 0; line < 12000; line += 256) bomb += urftest::bytes({std::min(255, 12000 - line - 1), 0x80});
  }
  ASSERT_EQ(bomb.size(), 642u);
  const std::string jpegBomb = imagebombs::jpegClaiming(imagebombs::smallJpeg(64, 64), 12000, 12000, 332);
  ASSERT_EQ(jpegBomb.size(), 332u);
  std::string truncated = manyPagesPdf(3);
  truncated.resize(truncated.size() * 3 / 10);
  // Two colour pages of 20000 x 5000, each line noise repeated 256 times:
  // a line is past deflate's reach of 32 KB, so only coding each line
  // against the one above keeps the PDF small.
  uint32_t seed = 5;
  std::string noiseLines = urftest::fileHeader(2);
  for (int page = 0; page < 2; ++page) noiseLines += urftest::noiseLinesPage(20000, 5000, 256, seed);
  const int ok = IPP_STATUS_OK, tooLarge = IPP_STATUS_ERROR_REQUEST_ENTITY;
  const struct {
    const char* name;
    std::string document;
    const char* type;
    std::set<int> statuses;  // refused, or printed within the limits
    double mostTimesConverted = 0;  // the converted PDF at most this many times the document; 0: none made
  } cases[] = {
      {"URF bomb", bomb, "image/urf", {tooLarge}},
      {"URF without a page", urftest::fileHeader(1), "image/urf", {IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR}},
      {"URF of noise lines repeated 256 times", noiseLines, "image/urf", {ok, tooLarge}, 10},
      // Drawn on the printer's thread, past the pixel bound.
      {"JPEG bomb", jpegBomb, "image/jpeg", {tooLarge}},
      {"PDF with a 30000 x 30000 image", hugeImagePdf(30000), "application/pdf", {ok, tooLarge}},
      {"progressive JPEG of 10000 x 10000", progressiveJpeg(10000, 10000), "image/jpeg", {ok, tooLarge}},
      {"PDF of 10,000 pages", manyPagesPdf(10000), "application/pdf", {ok, tooLarge}},
      {"cut PDF", truncated, "application/pdf", {IPP_STATUS_ERROR_INTERNAL}},
  };
  ASSERT_GT(noiseLines.size(), 2'000'000u);
  const pid_t service = serviceProcessId();
  ASSERT_GT(service, 0);
  const long idleMiB = residentMiB(service), idlePeakMiB = peakMiB(service);
  const std::string uri = uriOf(printerQueue);
  const std::string resource = "/printer/" + rows.at(printerQueue)["uuid"].asString();
  const fs::path file = program->box.root / "hostile-document";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    urftest::writeFile(file.string(), c.document);
    http_t* other = connectToService();
    ASSERT_NE(other, nullptr);
    // What the machine itself costs an answer just now (other builds and
    // tests share it) is allowed on top of the bound.
    double idle = 0;
    for (int i = 0; i < 5; ++i) {
      const double seconds = getPrinterAttributes(other, uri, resource);
      ASSERT_GE(seconds, 0) << program->logText();
      idle = std::max(idle, seconds);
    }
    std::atomic<bool> answered{false};
    int status = 0;
    std::string message;
    std::thread phone([&] {
      status = printJob(uri, resource, file.string(), c.type, &message);
      answered = true;
    });
    // Answers meanwhile, and the converted document as it waits in the
    // spool folder to be drawn (for as long as the drawing takes).
    std::vector<double> answers;
    uintmax_t converted = 0;
    do {
      answers.push_back(getPrinterAttributes(other, uri, resource));
      converted = std::max(converted, convertedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (!answered);
    phone.join();
    httpClose(other);
    EXPECT_TRUE(c.statuses.count(status)) << std::hex << status << " " << message << "\n" << program->logText();
    cancelQueueJobsNamed(printerQueue, "hostile");
    for (double seconds : answers) {
      EXPECT_GE(seconds, 0);
      EXPECT_LT(seconds, maxAnswerSeconds + idle) << "idle: " << idle;
    }
    EXPECT_LT(peakMiB(service), std::max(idleMiB, idlePeakMiB) + maxPeakGrowthMiB) << "idle " << idleMiB;
    if (c.mostTimesConverted > 0) {
      EXPECT_GT(converted, 0u) << "no converted document seen\n" << program->logText();
      EXPECT_LT(double(converted), c.mostTimesConverted * double(c.document.size()));
    }
    std::printf("%s (%zu bytes): status 0x%04x, %zu answers meanwhile, slowest %.1f ms (idle %.1f ms), peak %ld MiB "
                "(idle %ld, idle peak %ld), converted %ju bytes\n",
                c.name, c.document.size(), status, answers.size(),
                *std::max_element(answers.begin(), answers.end()) * 1000, idle * 1000, peakMiB(service), idleMiB,
                idlePeakMiB, converted);
    // The document goes with its request.
    bool empty = false;
    for (int i = 0; i < 50 && !(empty = spoolFiles().empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(empty);
  }
  EXPECT_TRUE(program->running());
  EXPECT_LT(residentMiB(service), idleMiB + std::max(5L, idleMiB / 10) + sanitizerQuarantineMiB) << "idle " << idleMiB;
}

// A renderer takes its own account without capabilities or a way back,
// and one killed ends its job alone: the next document prints.
TEST_F(hostileDocuments, TheRendererRunsConfinedAndKillingItEndsOnlyItsJob) {
  const pid_t service = serviceProcessId();
  ASSERT_GT(service, 0);
  const std::string uri = uriOf(printerQueue);
  const std::string resource = "/printer/" + rows.at(printerQueue)["uuid"].asString();
  const fs::path slow = program->box.root / "slow.pdf", small = program->box.root / "small.pdf";
  urftest::writeFile(slow.string(), manyPagesPdf(10000));
  urftest::writeFile(small.string(), manyPagesPdf(1));
  int status = 0;
  std::string message;
  std::thread phone([&] { status = printJob(uri, resource, slow.string(), "application/pdf", &message, "hostile"); });
  std::vector<pid_t> renderers;
  for (int i = 0; i < 600 && renderers.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    renderers = renderersOf(service);
  }
  if (renderers.size() != 1) {
    phone.join();
    FAIL() << renderers.size() << " renderers\n" << program->logText();
  }
  const pid_t renderer = renderers[0];
  // Found by name from its first instant: it confines itself at its start,
  // before it reads the document.
  for (int i = 0; i < 250; ++i) {
    std::string flag = statusField(renderer, "NoNewPrivs:");
    if (flag.find('1') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct Expected {
    const char* field;
    std::string value;
  } fields[] = {{"CapEff:", "0000000000000000"}, {"CapPrm:", "0000000000000000"}, {"NoNewPrivs:", "1"}};
  for (const Expected& f : fields) {
    std::string value = statusField(renderer, f.field);
    value.erase(0, value.find_first_not_of(" \t"));
    EXPECT_EQ(value, f.value) << f.field;
  }
  // Batch work: behind the service's answers on a busy computer.
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(renderer)), 10) << std::strerror(errno);
  std::istringstream uids(statusField(renderer, "Uid:")), gids(statusField(renderer, "Gid:"));
  for (int i = 0; i < 4; ++i) {
    long uid = -1, gid = -1;
    uids >> uid, gids >> gid;
    EXPECT_GT(uid, 0) << i;
    EXPECT_GT(gid, 0) << i;
  }
  // None of the program's connections or listeners reached it.
  std::set<std::string> serviceSockets;
  std::error_code e;
  for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(service) + "/fd", e)) {
    const std::string target = fs::read_symlink(entry.path(), e).string();
    if (target.rfind("socket:", 0) == 0) serviceSockets.insert(target);
  }
  for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(renderer) + "/fd", e))
    EXPECT_EQ(serviceSockets.count(fs::read_symlink(entry.path(), e).string()), 0u) << entry.path();
  kill(renderer, SIGKILL);
  phone.join();
  EXPECT_EQ(status, IPP_STATUS_ERROR_INTERNAL) << message << "\n" << program->logText();
  cancelQueueJobsNamed(printerQueue, "hostile");
  EXPECT_TRUE(program->running());
  EXPECT_EQ(printJob(uri, resource, small.string(), "application/pdf", &message, "after the kill"), IPP_STATUS_OK)
      << message << "\n" << program->logText();

  // The program itself never loaded what decodes documents.
  std::ifstream maps("/proc/" + std::to_string(service) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    for (const char* library : {"libpoppler", "libjpeg", "libpng", "QuickPDF", "PressbridgePDF"})
      EXPECT_EQ(line.find(library), std::string::npos) << line;
}

}  // namespace
