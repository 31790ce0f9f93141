// Print-Job on a request set up as reception leaves it (printer found,
// document written), answered on a loopback connection; a desktop program's
// loopback link takes the jobs of a printer it owns.
#pragma once
#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <windows.h>
#include "airprint/job.h"
#include "airprint/printer.h"
#include "airprint_support.h"
#include "core/log.h"
#include "core/stderr_capture.h"
#include "data/job.h"
#include "request_support.h"
#include "service/reactor_support.h"
#include "urf_support.h"

namespace printjobtest {

using namespace requesttest;
using pressbridge::smart_ptr;
using pressbridge::ustring;
namespace fs = std::filesystem;

inline media_ptr letter() { return media_ptr(new media("na_letter_8.5x11in", "Letter", 0, 5, 21590, 27940)); }

// What came back for one Print-Job.
struct outcome {
  int status = -1;
  std::string message;
  int jobID = 0;
  std::string jobURI;
  int jobState = 0;
  smart_ptr<pressbridge::model::job> row;  // the stored job, read afresh
  bool handedOff = false;                  // the desktop got a print request
  std::string fileName;                    // of the job's file, without its folder
  std::string content;                     // of the file when the desktop got it
  std::string log;
};

class PrintJob : public ::testing::Test {
 protected:
  void SetUp() override {
    reactortest::openDatabase();
    reactor.reset(new reactortest::testReactor());
    desktop.reset(new reactortest::desktopLink(port, *reactor));
    desktop->service->ownerName = "desktop";
    row = newRow("pj-" + std::to_string(++serial));
    row->action = pressbridge::model::actionKeep;
    row->setOwner(ustring("desktop"));
    row->media = {a4(), letter(), photo4x6()};
    row->copy = pressbridge::model::capabilityOffered;
    configure(*row);
    ASSERT_TRUE(row->save());
    // Made while the row is disabled, so that it is not announced.
    printer = new pressbridge::airprint::printer(row->oid);
    row->enabled = true;
    row->modified = true;
    ASSERT_TRUE(row->save());
    // The desktop's jobs go to the link that published its printer.
    reactor->published[desktop->service.get()].insert(row->uuid);
    link.reset(new clientLink(server));
    // As the front end's accept leaves them.
    link->service->addressText = "127.0.0.1";
    link->service->hardwareAddressText = "localhost";
  }
  void TearDown() override {
    link.reset();
    desktop.reset();
    printer = nullptr;
    reactor.reset();
    std::error_code e;
    for (const std::string& f : spoolFiles()) fs::remove(f, e);
  }

  // A request as reception hands it over; `document` null leaves no file.
  smart_ptr<request> newRequest(ipp_t* message, const std::string* document) {
    smart_ptr<request> r(new request(link->service));
    r->method = HTTP_POST;
    r->httpMajor = 1;
    r->httpMinor = 1;
    r->keepAlive = true;
    ippDelete(r->ipp);
    r->ipp = message;
    r->printer = printer;
    if (document) {
      wchar_t name[MAX_PATH];
      EXPECT_NE(GetTempFileNameW(ustring(spoolFolder()).wide.c_str(), L"ipp", 0, name), 0u);
      r->documentPath = ustring(name);
      urftest::writeFile(r->documentPath.utf8(), *document);
    }
    return r;
  }

  // The printer's row before it is stored.
  virtual void configure(pressbridge::model::printer&) {}

  static ipp_t* printJobRequest(ipp_op_t operation = IPP_OP_PRINT_JOB) {
    ipp_t* m = ippNewRequest(operation);
    ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost:6631/printer/x");
    return m;
  }

  outcome print(ipp_t* message, const std::string& document = "%PDF-1.4 not really", const std::string& user = "",
                const std::function<void(request&)>& adjust = nullptr) {
    outcome o;
    {
      smart_ptr<request> r = newRequest(message, &document);
      r->user = user;
      if (adjust) adjust(*r);
      stderrCapture capture;
      r->printJob();
      // The desktop takes the job and replies; the device's answer follows.
      std::string pending;
      answer a;
      for (int i = 0; i < 300 && a.status == 0; ++i) {
        if (auto m = desktop->desktop.next(20); m && (*m)["method"] == "print") {
          o.handedOff = true;
          const std::string file = (*m)["params"][1]["filename"].asString();
          o.fileName = fs::path(file).filename().string();
          o.content = urftest::readFile(file);
          desktop->desktop.send(R"({"id":)" + rpctest::compact((*m)["id"]) + R"(,"result":[0,9,0]})");
        }
        a = readAnswer(*link, pending, 20);
      }
      o.log = capture.finish();
      ipp_t* decoded = decodeAnswer(a.body);
      if (decoded) {
        o.status = ippGetStatusCode(decoded);
        if (auto* s = ippFindAttribute(decoded, "status-message", IPP_TAG_TEXT)) o.message = ippGetString(s, 0, nullptr);
        if (auto* s = ippFindAttribute(decoded, "job-id", IPP_TAG_INTEGER)) o.jobID = ippGetInteger(s, 0);
        if (auto* s = ippFindAttribute(decoded, "job-uri", IPP_TAG_URI)) o.jobURI = ippGetString(s, 0, nullptr);
        if (auto* s = ippFindAttribute(decoded, "job-state", IPP_TAG_ENUM)) o.jobState = ippGetInteger(s, 0);
        ippDelete(decoded);
      }
    }
    auto jobs = pbtest::column("SELECT oid FROM job ORDER BY oid DESC LIMIT 1;");
    if (!jobs.empty()) o.row = pressbridge::model::job::findByOID(std::stoll(jobs[0]));
    return o;
  }

  static ipp_t* decodeAnswer(const std::string& body) {
    if (body.empty()) return nullptr;
    ipp_t* copy = ippNew();
    struct cursor {
      const std::string* bytes;
      size_t at;
    } c{&body, 0};
    auto read = [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
      auto* self = static_cast<cursor*>(context);
      const size_t n = std::min(length, self->bytes->size() - self->at);
      memcpy(data, self->bytes->data() + self->at, n);
      self->at += n;
      return static_cast<ssize_t>(n);
    };
    ipp_state_t state;
    do state = ippReadIO(&c, read, 1, nullptr, copy);
    while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
    return copy;
  }

  static inline int serial = 0;
  std::unique_ptr<reactortest::testReactor> reactor;
  reactortest::listener port;
  std::unique_ptr<reactortest::desktopLink> desktop;
  row_ptr row;
  smart_ptr<pressbridge::airprint::printer> printer;
  runloop_support::listener server;
  std::unique_ptr<clientLink> link;
};

}  // namespace printjobtest
