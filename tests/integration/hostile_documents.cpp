// Documents that cost far more than their size, sent to the real program:
// a URF whose few hundred bytes claim gigabytes of pixels, a cut JPEG whose
// header claims 144 megapixels, and a URF without a page. Each gets an IPP
// error, the program stays small, and another client is answered meanwhile.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "airprint/urf_support.h"
#include "core/peak_memory.h"
#include "integration/ipp_service.h"
#include "platform/imaging/image_bombs.h"

using namespace ipptest;

namespace {

const std::string printerQueue = "pressbridge-color";
constexpr long maxPeakMiB = 300;
constexpr double maxAnswerSeconds = 0.1;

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
             std::string* message) {
  http_t* http = connectToService();
  if (!http) return -1;
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "phone");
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

class hostileDocuments : public ippService {};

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
  const struct {
    const char* name;
    std::string document;
    const char* type;
    int status;
  } cases[] = {
      {"URF bomb", bomb, "image/urf", IPP_STATUS_ERROR_REQUEST_ENTITY},
      {"URF without a page", urftest::fileHeader(1), "image/urf", IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR},
      // Printed on the printer's thread: a failed hand-off.
      {"JPEG bomb", jpegBomb, "image/jpeg", IPP_STATUS_ERROR_INTERNAL},
  };
  const pid_t service = serviceProcessId();
  ASSERT_GT(service, 0);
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
    std::vector<double> answers;
    do {
      answers.push_back(getPrinterAttributes(other, uri, resource));
    } while (!answered && answers.size() < 2000);
    phone.join();
    httpClose(other);
    EXPECT_EQ(status, c.status) << message << "\n" << program->logText();
    for (double seconds : answers) {
      EXPECT_GE(seconds, 0);
      EXPECT_LT(seconds, maxAnswerSeconds + idle) << "idle: " << idle;
    }
    EXPECT_LT(peakMiB(service), maxPeakMiB);
    std::printf("%s: status 0x%04x, %zu answers meanwhile, slowest %.1f ms (idle %.1f ms), peak %ld MiB\n", c.name,
                status, answers.size(), *std::max_element(answers.begin(), answers.end()) * 1000, idle * 1000,
                peakMiB(service));
    // The document goes with its request.
    bool empty = false;
    for (int i = 0; i < 50 && !(empty = spoolFiles().empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(empty);
  }
  EXPECT_TRUE(program->running());
}

}  // namespace
