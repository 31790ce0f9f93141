// What the real program says of jobs at the real CUPS: a job canceled by
// its sender, at CUPS or with its queue reads canceled (aborted for the
// queue), never completed; a cancel of a job CUPS ended is not possible; a
// job waiting at a stopped queue is pending; a job-uri finds its job by any
// of the computer's names; a raster job canceled while it is converted ends
// canceled; the job table keeps only so many ended jobs.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include "airprint/urf_support.h"
#include "data/job.h"
#include "integration/ipp_service.h"

using namespace ipptest;

namespace {

// Drives jobs over IPP and then checks them from up to three sides: the service's own answers, the
// job row read through the model, and the state CUPS itself reports. The request builders name the
// target, ask() sends the request and flattens the response into an answer, and the row's
// platformID leads from the service's job to the one at CUPS. States that change in the background
// are polled with eventually(); those that must hold at once are read directly. The tests share
// the fixture's running program and its printer rows, so a new queue's row must have arrived
// before its URI can be built.
const std::string testPage = "/usr/share/cups/data/default-testpage.pdf";

// The defaults stand for an answer that never came: no connection or no response leaves status at
// -1, and 0 is neither a valid job-id nor a job-state. An attribute absent from the response
// leaves its default too.
struct answer {
  int status = -1;
  std::string message;
  int jobId = 0, state = 0;
  std::string reasons, jobUri;
};

std::string resourceOf(const std::string& uri) { return uri.substr(uri.find("/printer/")); }

// One request to the service from 127.0.0.1, with the requesting user
// root; the file, when given, as its document.
answer ask(ipp_t* request, const std::string& resource, const std::string& file = "") {
  // Added after the caller's attributes, so printer-uri or job-uri stays right behind the charset
  // and language that ippNewRequest() puts first, the order IPP asks for.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
  answer a;
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) {
    // The CUPS request calls below free the request themselves; on this path neither runs, so it
    // is freed here.
    ippDelete(request);
    return a;
  }
  httpSetTimeout(http, 120, nullptr, nullptr);
  ipp_t* response = file.empty() ? cupsDoRequest(http, request, resource.c_str())
                                 : cupsDoFileRequest(http, request, resource.c_str(), file.c_str());
  // The values are copied into strings because ippGetString() points into the response, which is
  // deleted below.
  if (response) {
    a.status = ippGetStatusCode(response);
    if (ipp_attribute_t* m = ippFindAttribute(response, "status-message", IPP_TAG_TEXT))
      a.message = ippGetString(m, 0, nullptr);
    if (ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) a.jobId = ippGetInteger(id, 0);
    if (ipp_attribute_t* s = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) a.state = ippGetInteger(s, 0);
    // The attribute may hold several keywords; only the first is kept.
    if (ipp_attribute_t* r = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD))
      a.reasons = ippGetString(r, 0, nullptr);
    if (ipp_attribute_t* u = ippFindAttribute(response, "job-uri", IPP_TAG_URI)) a.jobUri = ippGetString(u, 0, nullptr);
  }
  ippDelete(response);
  httpClose(http);
  return a;
}

// Names the job by its printer and number. The caller owns the request until ask() takes it over.
ipp_t* jobRequest(ipp_op_t op, const std::string& printerUri, int jobId) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  return request;
}

// The other way IPP names a job: one URI, with no printer-uri or job-id beside it.
ipp_t* jobUriRequest(ipp_op_t op, const std::string& jobUri) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
  return request;
}

// Blocks until the service answers. The jobId that comes back is the oid of the service's row, not
// the job's number at CUPS.
answer printJob(const std::string& printerUri, const std::string& file, const char* format = "application/pdf") {
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "job-states");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  return ask(request, resourceOf(printerUri), file);
}

answer jobAttributes(const std::string& printerUri, int jobId) {
  return ask(jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, printerUri, jobId), resourceOf(printerUri));
}

// The job's state at CUPS; 0 when CUPS does not say.
int cupsJobState(int id) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  // Goes to the CUPS server itself, not to the service's port. A failed request gives a null
  // response, in which ippFindAttribute() finds nothing, so the state stays 0 and pollers simply
  // try again.
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  int state = 0;
  if (ipp_attribute_t* s = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) state = ippGetInteger(s, 0);
  ippDelete(response);
  return state;
}

// The condition is tested before the clock, so it runs at least once even with 0 seconds. The
// limit is not exact: a slow condition, such as an IPP round trip, is never cut short.
bool eventually(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

pressbridge::model::job_ptr row(int oid) { return pressbridge::model::job::findByOID(oid); }

// The buffer starts zeroed and its last byte is kept out of reach, so a name cut short still ends
// in a zero. A failed call gives an empty name.
std::string hostName() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

// A job the test backend holds at CUPS while it prints, canceled three ways.
TEST_F(ippService, ACanceledJobReadsCanceledNeverCompleted) {
  // The held queues borrow the PPD of pressbridge-mono, so that queue must exist with its PPD in
  // this place.
  const std::string ppd = "/etc/cups/ppd/pressbridge-mono.ppd";
  // The state is the one the job must end in: 7 is canceled, 8 aborted.
  struct testCase {
    const char* how;
    int state;
  } cases[] = {{"Cancel-Job", 7}, {"cancel at CUPS", 7}, {"queue deleted", 8}};
  int n = 0;
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.how);
    // One case deletes its queue, so each gets a new one; the process id keeps the names apart
    // from those of another run.
    const std::string queue = "pb-held-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    // The place of -E matters: after -p it enables the queue and lets it accept jobs, before it
    // lpadmin would take it as a request for encryption.
    ASSERT_EQ(runCommand({"lpadmin", "-p", queue, "-v", "pressbridge-hold:/none", "-P", ppd, "-o",
                          "printer-is-shared=false", "-E"}),
              0);
    // uriOf() looks the queue up with rows.at(), which throws until the service has announced the
    // printer.
    ASSERT_TRUE(waitForRows({queue})) << program->logText();
    const std::string uri = uriOf(queue);
    const answer printed = printJob(uri, testPage);
    ASSERT_EQ(printed.status, IPP_STATUS_OK) << printed.message << program->logText();
    ASSERT_GT(printed.jobId, 0);
    // Printing at CUPS, and read so.
    int cupsId = 0;
    // The cancel must hit a job that is really printing, so both the number at CUPS and its
    // processing state are awaited. The lambda leaves the number in cupsId for the cancel command
    // below.
    EXPECT_TRUE(eventually(
        [&] {
          auto r = row(printed.jobId);
          cupsId = r ? r->platformID : 0;
          return cupsId > 0 && cupsJobState(cupsId) == IPP_JSTATE_PROCESSING;
        },
        30));
    EXPECT_EQ(jobAttributes(uri, printed.jobId).state, 5);

    if (std::string(c.how) == "Cancel-Job") {
      const answer canceled = ask(jobRequest(IPP_OP_CANCEL_JOB, uri, printed.jobId), resourceOf(uri));
      EXPECT_EQ(canceled.status, IPP_STATUS_OK) << canceled.message;
      EXPECT_EQ(jobAttributes(uri, printed.jobId).state, 7);  // at once
    } else if (std::string(c.how) == "cancel at CUPS") {
      // CUPS calls a job by queue and number, for example pb-held-4321-2-57. The service is not
      // told of this cancel and has to learn of it from CUPS.
      EXPECT_EQ(runCommand({"cancel", queue + "-" + std::to_string(cupsId)}), 0);
    } else {
      cupstest::removeQueue(queue);
    }
    // Waits for whichever end state comes first, so a wrong one shows up in the comparison below
    // and not as a timeout.
    EXPECT_TRUE(eventually([&] { auto r = row(printed.jobId); return r && r->state >= 7; }, 30));
    auto r = row(printed.jobId);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, c.state);
    // In the deletion case the printer's queue is gone, so only the row is checked.
    if (c.state == 7) {
      const answer read = jobAttributes(uri, printed.jobId);
      EXPECT_EQ(read.state, 7);
      EXPECT_EQ(read.reasons, "job-canceled-by-user");
    }
    // Nothing makes it completed later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(row(printed.jobId)->state, c.state);
    runCommand({"cancel", "-a", queue});
    cupstest::removeQueue(queue);
  }
}

TEST_F(ippService, CancelOfAJobCupsCompletedIsNotPossible) {
  std::string out;
  ASSERT_EQ(runCommand({"lp", "-d", "pressbridge-mono", testPage}, "", &out), 0);
  const size_t dash = out.find("pressbridge-mono-");
  ASSERT_NE(dash, std::string::npos) << out;
  // 17 is the length of "pressbridge-mono-"; from "pressbridge-mono-42 (1 file(s))" atoi() reads
  // 42 and stops at the space.
  const int cupsId = std::atoi(out.c_str() + dash + 17);
  ASSERT_TRUE(eventually([&] { return cupsJobState(cupsId) == IPP_JSTATE_COMPLETED; }, 60));
  // The service has not seen it end yet.
  pressbridge::model::job_ptr j = storeJob("pressbridge-mono", 5, "root", "127.0.0.1");
  // storeJob() has already saved the row without a CUPS number, hence the second save. The row now
  // says processing (5) while CUPS says completed.
  j->platformID = cupsId;
  j->modified = true;
  ASSERT_TRUE(j->save());
  const std::string uri = uriOf("pressbridge-mono");
  const answer a = ask(jobRequest(IPP_OP_CANCEL_JOB, uri, int(j->oid)), resourceOf(uri));
  EXPECT_EQ(a.status, IPP_STATUS_ERROR_NOT_POSSIBLE);
  EXPECT_EQ(a.message, "Job #" + std::to_string(j->oid) + " is already completed - can't cancel.");
}

// At the stopped queue the job waits: pending, with no reason. Its job-uri
// finds it by any name of this computer; another printer's does not.
TEST_F(ippService, AJobWaitingAtAStoppedQueueIsPendingAndFoundByItsJobUri) {
  const std::string uri = uriOf("pressbridge-stopped");
  const answer printed = printJob(uri, testPage);
  ASSERT_EQ(printed.status, IPP_STATUS_OK) << printed.message << program->logText();
  EXPECT_TRUE(eventually([&] { return jobAttributes(uri, printed.jobId).state == 3; }, 15));
  const answer waiting = jobAttributes(uri, printed.jobId);
  EXPECT_EQ(waiting.state, 3);
  EXPECT_EQ(waiting.reasons, "none");

  const std::string id = std::to_string(printed.jobId);
  const std::string path = resourceOf(uri) + "/" + id;
  // Hides the integer of the same name so it can be joined into URIs; the qualified name is
  // needed, as a plain "port" here would mean this string itself.
  const std::string port = std::to_string(ipptest::port);
  // Compared from the path on, since the host in the URI is the service's choice.
  EXPECT_EQ(printed.jobUri.substr(printed.jobUri.find("/printer/")), path);
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1"), hostName()}) {
    SCOPED_TRACE(host);
    const std::string jobUri = "ipp://" + host + ":" + port + path;
    const answer found = ask(jobUriRequest(IPP_OP_GET_JOB_ATTRIBUTES, jobUri), path);
    EXPECT_EQ(found.status, IPP_STATUS_OK) << found.message;
    EXPECT_EQ(found.jobId, printed.jobId);
    EXPECT_EQ(found.state, 3);
  }
  // Another printer's job-uri, alone or beside this printer's printer-uri.
  const std::string other = resourceOf(uriOf("pressbridge-color")) + "/" + id;
  EXPECT_EQ(ask(jobUriRequest(IPP_OP_GET_JOB_ATTRIBUTES, "ipp://localhost:" + port + other), other).status,
            IPP_STATUS_ERROR_NOT_FOUND);
  // The printer-uri is right and the job-uri wrong. The refusal must also leave the job alone, or
  // the valid cancel below would find it already ended.
  ipp_t* both = ippNewRequest(IPP_OP_CANCEL_JOB);
  ippAddString(both, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(both, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, ("ipp://localhost:" + port + other).c_str());
  EXPECT_EQ(ask(both, resourceOf(uri)).status, IPP_STATUS_ERROR_NOT_FOUND);

  const answer canceled = ask(jobUriRequest(IPP_OP_CANCEL_JOB, "ipp://" + hostName() + ":" + port + path), path);
  EXPECT_EQ(canceled.status, IPP_STATUS_OK) << canceled.message;
  EXPECT_EQ(jobAttributes(uri, printed.jobId).state, 7);
  // The row's number is checked first so that CUPS is not asked about job 0.
  EXPECT_TRUE(eventually([&] { return row(printed.jobId)->platformID > 0 &&
                                      cupsJobState(row(printed.jobId)->platformID) == IPP_JSTATE_CANCELED; },
                         10));
}

// A raster document canceled while the renderer converts it.
TEST_F(ippService, ARasterJobCanceledWhileItIsConvertedReadsCanceled) {
  const fs::path document = program->box.root / "long.urf";
  {
    // 24 pages of 2480 x 3508 pixels, A4 at 300 dpi, keep the renderer busy long enough for a
    // cancel to arrive in the middle.
    std::string urf = urftest::fileHeader(24);
    uint32_t seed = 7;
    for (int page = 0; page < 24; ++page) urf += urftest::noiseLinesPage(2480, 3508, 16, seed);
    urftest::writeFile(document.string(), urf);
  }
  const std::string uri = uriOf("pressbridge-stopped");
  const std::string printer = rows.at("pressbridge-stopped")["uuid"].asString();
  answer printed;
  // printJob() returns only when the service answers, so it needs its own thread. That thread
  // writes printed, which must not be read before the join.
  std::thread phone([&] { printed = printJob(uri, document.string(), "image/urf"); });
  // The job while it is converted: the only one of the printer not ended.
  int id = 0;
  EXPECT_TRUE(eventually(
      [&] {
        // The print's answer has not come yet, so the job's number is taken from the table; state
        // 3 is pending. With no such row the id stays 0 and the poll goes on.
        auto found = pressbridge::database::query<pressbridge::model::job>(
            "SELECT * FROM job WHERE printerID = '" + printer + "' AND state = 3;");
        id = found.current() ? int(found.current()->oid) : 0;
        return id > 0;
      },
      30));
  const answer canceled = ask(jobRequest(IPP_OP_CANCEL_JOB, uri, id), resourceOf(uri));
  // The checks before this are EXPECT, not ASSERT: leaving the test with the thread unjoined would
  // end the whole process.
  phone.join();
  EXPECT_EQ(canceled.status, IPP_STATUS_OK) << canceled.message;
  EXPECT_NE(printed.status, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR) << printed.message;
  EXPECT_EQ(printed.status, IPP_STATUS_OK) << printed.message;
  EXPECT_EQ(printed.state, 7);
  EXPECT_EQ(jobAttributes(uri, id).state, 7);
  // Shows that the cancel landed during the conversion, not before or after it.
  EXPECT_NE(program->logText().find("canceled while it was rendered"), std::string::npos) << program->logText();
}

// The job table keeps the newest ended jobs, and Get-Jobs lists no more.
TEST_F(ippService, OnlyTheNewestEndedJobsAreKept) {
  // Stored first, so it is older than the 600 ended rows; it must survive because it has not
  // ended.
  pressbridge::model::job_ptr waiting = storeJob("pressbridge-mono", 3, "root");
  // The states run 7, 8, 9, 7 and so on: 200 each of canceled, aborted and completed. The count
  // must stay above maxEndedJobs for the limit to be reached.
  for (int i = 0; i < 600; ++i) storeJob("pressbridge-mono", 7 + i % 3, "root");
  int ended = 0;
  for (auto found = pressbridge::database::query<pressbridge::model::job>("SELECT * FROM job WHERE state >= 7;");
       found.current(); found.step())
    ++ended;
  EXPECT_EQ(ended, pressbridge::model::job::maxEndedJobs);
  EXPECT_TRUE(row(int(waiting->oid)));
  const std::string uri = uriOf("pressbridge-mono");
  // Sent without ask(), which keeps only the first job-id of a response; here they are counted.
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "completed");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  ASSERT_TRUE(http);
  ipp_t* response = cupsDoRequest(http, request, resourceOf(uri).c_str());
  ASSERT_TRUE(response);
  EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK);
  int listed = 0;
  // The separators between the jobs' groups have no name, and a std::string must not be made from
  // null.
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response))
    if (ippGetName(a) && std::string(ippGetName(a)) == "job-id") ++listed;
  ippDelete(response);
  httpClose(http);
  // Guards the upper bound, which an empty list would also meet. The list covers one printer and
  // the table's limit covers them all, so the two counts need not be equal.
  EXPECT_GT(listed, 0);
  EXPECT_LE(listed, pressbridge::model::job::maxEndedJobs);
}
