// Jobs printed on the test printers through the spooler: what the printer
// receives (pages and paper), copies with and without the copy capability,
// image orientation, several jobs at once, the printer's own paper without a
// paper id, damaged documents and the failures' log lines.
#include <windows.h>
#include <stdlib.h>
#include <map>
#include "airprint/spooler/spooler_win32.h"
#include "core/stderr_capture.h"
#include "fixtures.h"
#include "platform/gdi32/printed_output.h"

using namespace pressbridge;

namespace {

// The defaults match no outcome a test here expects: error -2 is neither 0, -1 nor a Windows error
// code, and state 0 is neither 5, 7 nor 8. A completion that never ran therefore can't pass for a
// success or for an expected failure.
struct Outcome {
  bool done = false;
  int error = -2, state = 0, id = 0;
};

// With copy false the printer does not offer copies, so three copies of a 3-page document have to
// arrive as 9 drawn pages; with copy true the document arrives once, as 3 pages.
smart_ptr<model::printer> colorPrinter(bool copy) {
  smart_ptr<model::printer> p(new model::printer());
  p->setName(ustring("pressbridge-color"));
  p->action = model::actionPrint;
  p->color = p->landscape = p->duplex = model::capabilityOffered;
  p->copy = copy ? model::capabilityOffered : 0;
  return p;
}

// The paper id travels as text in the margins' name: "9" is A4, "1" is letter, and an empty string
// asks for no paper. The unique job name matters after printing too, because the printed file is
// looked up by it.
smart_ptr<model::job> jobFor(const std::string& file, const char* format, const char* paper, int copies = 1) {
  smart_ptr<model::job> j(new model::job());
  j->setFilename(ustring(file));
  j->setFormat(ustring(format));
  j->setName(ustring(printed::uniqueName("spool")));
  j->setUser(ustring("guest"));
  j->setDeviceAddress("127.0.0.1");
  j->copies = copies;
  model::margins m;
  m.name = paper;
  j->setMargins(m);
  return j;
}

class SpoolerPrint : public ::testing::Test {
 protected:
  // The environment names the data folder before the suite first asks for the spooler. Tests can
  // only print once needsInitialization is 0, so that is checked here and not in each of them.
  static void SetUpTestSuite() {
    setenv("PB_COMMON_APPDATA", data.path.c_str(), 1);
    ASSERT_EQ(spooler_impl::instance().needsInitialization, 0);
  }
  // How often the text occurs in the log.
  static size_t count(const std::string& log, const std::string& text) {
    // Matches do not overlap, since the search goes on behind the one it found: "aa" occurs once
    // in "aaa". The text must not be empty, or the position would never advance and the loop would
    // not end.
    size_t n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }
  // Prints every job at once; each outcome once its completion ran.
  std::vector<Outcome> printAll(const std::vector<std::pair<smart_ptr<model::printer>, smart_ptr<model::job>>>& jobs) {
    // The vector gets its full size before the first job goes, because the completions write
    // through a reference to it. Completions may come in any order; the captured index puts each
    // outcome at its job's place.
    std::vector<Outcome> outcomes(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
      spooler_impl::instance().print(jobs[i].first, jobs[i].second, [&outcomes, i](int e, int s, int id) {
        outcomes[i] = Outcome{true, e, s, id};
      });
    EXPECT_TRUE(fixtures::runUntil([&] {
      for (auto& o : outcomes)
        if (!o.done) return false;
      return true;
    }));
    return outcomes;
  }
  // Static, so one data folder lasts for the whole suite, while docs is made anew for each test
  // and file names can repeat between tests.
  static fixtures::folder data;
  fixtures::folder docs{"spooler-docs"};
};
fixtures::folder SpoolerPrint::data{"spooler-data"};

}  // namespace

TEST_F(SpoolerPrint, DocumentsArriveWithTheirPagesAndPaper) {
  fixtures::makePdf(docs.file("a4.pdf"), 3, 595.276, 841.89);
  fixtures::makePdf(docs.file("letter.pdf"), 4, 612, 792);
  fixtures::makeJpeg(docs.file("photo.jpg"), 800, 800);
  fixtures::makePng(docs.file("tall.png"), 1200, 1600);
  fixtures::makePng(docs.file("narrow.png"), 60, 40);
  // Orientation 3 is portrait and 4 is landscape. An image's own sides decide: 1200 x 1600 gives
  // 3, 60 x 40 gives 4, and the 800 x 800 tie goes to landscape. The upper-case IMAGE/PNG checks
  // that the format is matched without regard to case.
  struct Case {
    smart_ptr<model::job> job;
    bool copy;
    int pages;
    const char* size;
    int orientation;  // after the print
  } cases[] = {
      {jobFor(docs.file("a4.pdf"), "application/pdf", "9"), false, 3, "(A4)", 3},
      {jobFor(docs.file("letter.pdf"), "application/pdf", "1"), false, 2, "(letter)", 3},  // pages 2 to 3
      {jobFor(docs.file("photo.jpg"), "image/jpeg", "9"), false, 1, "(A4)", 4},            // square: landscape
      {jobFor(docs.file("tall.png"), "IMAGE/PNG", "1"), false, 1, "(letter)", 3},
      {jobFor(docs.file("narrow.png"), "image/png", "1"), false, 1, "(letter)", 4},
      {jobFor(docs.file("a4.pdf"), "application/pdf", "9", 3), false, 9, "(A4)", 3},  // drawn three times
      {jobFor(docs.file("a4.pdf"), "application/pdf", "9", 3), true, 3, "(A4)", 3},   // the printer makes the copies
  };
  // The range includes both ends, so pages 2 to 3 of the 4-page letter.pdf make the 2 pages
  // expected. The index is the row's place in the table and has to move with it.
  cases[1].job->firstPage = 2;
  cases[1].job->lastPage = 3;
  std::vector<std::pair<smart_ptr<model::printer>, smart_ptr<model::job>>> jobs;
  // The list holds the same job objects as the table, which is why the orientation the spooler
  // sets can be read back through cases after the print.
  for (auto& c : cases) jobs.emplace_back(colorPrinter(c.copy), c.job);
  std::vector<Outcome> outcomes = printAll(jobs);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].job->name.utf8());
    EXPECT_EQ(outcomes[i].error, 0);
    EXPECT_EQ(outcomes[i].state, 5);
    EXPECT_GT(outcomes[i].id, 0);
    EXPECT_EQ(cases[i].job->orientation, cases[i].orientation);
  }
  // State 5 only says that the document was handed to the queue. The output file is complete once
  // the queue reports the job as printed, so a second loop waits for that before it reads the
  // pages and the paper.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].job->name.utf8());
    EXPECT_EQ(printed::waitForEnd(L"pressbridge-color", outcomes[i].id), DWORD(JOB_STATUS_PRINTED));
    printed::PdfInfo info = printed::pdfInfo(printed::fileOf("pressbridge-color", cases[i].job->name.utf8()));
    EXPECT_EQ(info.pages, cases[i].pages);
    EXPECT_NE(info.pageSize.find(cases[i].size), std::string::npos) << info.pageSize;
  }
}

TEST_F(SpoolerPrint, DamagedDocumentsAbortAndTheNextJobStillPrints) {
  fixtures::makePdf(docs.file("bad.pdf"), 1, 612, 792);
  fixtures::truncateFile(docs.file("bad.pdf"), 0.3);
  fixtures::makeJpeg(docs.file("cut.jpg"), 400, 300);
  fixtures::truncateFile(docs.file("cut.jpg"), 0.5);
  fixtures::writeText(docs.file("fake.png"), "not an image at all");
  fixtures::makePdf(docs.file("good.pdf"), 1, 612, 792);
  // Two PDFs and two images that can't be loaded, then a good PDF under an unsupported format,
  // then the same PDF sent properly. Only the last may succeed, which shows that the failures
  // before it do not block the spooler.
  std::vector<std::pair<smart_ptr<model::printer>, smart_ptr<model::job>>> jobs = {
      {colorPrinter(false), jobFor(docs.file("bad.pdf"), "application/pdf", "1")},
      {colorPrinter(false), jobFor(docs.file("cut.jpg"), "image/jpeg", "1")},
      {colorPrinter(false), jobFor(docs.file("fake.png"), "image/png", "1")},
      {colorPrinter(false), jobFor(docs.file("missing.pdf"), "application/pdf", "1")},
      {colorPrinter(false), jobFor(docs.file("good.pdf"), "application/octet-stream", "1")},
      {colorPrinter(false), jobFor(docs.file("good.pdf"), "application/pdf", "1")},
  };
  stderrCapture captured;
  std::vector<Outcome> outcomes = printAll(jobs);
  const std::string log = captured.finish();
  // Stops one short of the end, as the last job is the good one. Id 0 means that no print job is
  // reported for a failed document, and -1 sets these failures apart from Windows errors such as
  // 1801.
  for (size_t i = 0; i + 1 < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].error, -1) << i;
    EXPECT_EQ(outcomes[i].state, 8) << i;
    EXPECT_EQ(outcomes[i].id, 0) << i;
  }
  EXPECT_EQ(outcomes.back().error, 0);
  EXPECT_EQ(outcomes.back().state, 5);
  // The damaged and the missing PDF account for the two PDF lines, the cut JPEG and the fake PNG
  // for the two image lines, and together for the four setup() failures. The unsupported format is
  // refused without reaching setup(), so it adds only its own line.
  EXPECT_EQ(count(log, "PDFSpooler::setup:"), 2u) << log;
  EXPECT_EQ(count(log, "pdfLoadFile() failed: "), 2u) << log;
  EXPECT_EQ(count(log, "IMGSpooler::setup:"), 2u) << log;
  EXPECT_EQ(count(log, "Unable to load image from file"), 2u) << log;
  EXPECT_EQ(count(log, "setup() failed"), 4u) << log;
  EXPECT_EQ(count(log, "Unsupported format: application/octet-stream"), 1u) << log;
  // The queue is idle again for the tests after this one.
  EXPECT_EQ(printed::waitForEnd(L"pressbridge-color", outcomes.back().id), DWORD(JOB_STATUS_PRINTED));
}

TEST_F(SpoolerPrint, AQueueCupsDoesNotKnowAbortsWithItsError) {
  fixtures::makePdf(docs.file("one.pdf"), 1, 612, 792);
  // The document is a good one, so the unknown queue is the only reason to fail. Unlike a damaged
  // document, which ends with -1, this outcome carries the Windows error,
  // ERROR_INVALID_PRINTER_NAME (1801).
  smart_ptr<model::printer> p = colorPrinter(false);
  p->setName(ustring("pressbridge-no-such-queue"));
  stderrCapture captured;
  std::vector<Outcome> outcomes = printAll({{p, jobFor(docs.file("one.pdf"), "application/pdf", "1")}});
  const std::string log = captured.finish();
  EXPECT_EQ(outcomes[0].error, int(ERROR_INVALID_PRINTER_NAME));
  EXPECT_EQ(outcomes[0].state, 8);
  EXPECT_NE(log.find("unable to open pressbridge-no-such-queue with admin privileges: 1801"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Unable to open printer: pressbridge-no-such-queue"), std::string::npos) << log;
}

TEST_F(SpoolerPrint, WithoutAPaperIdThePrintersOwnPaperStays) {
  fixtures::makePdf(docs.file("a4.pdf"), 1, 595.276, 841.89);
  // The queue's own paper, which an A4 document is fitted to.
  std::vector<BYTE> mode(size_t(DocumentPropertiesW(nullptr, nullptr, L"pressbridge-color", nullptr, nullptr, 0)));
  ASSERT_FALSE(mode.empty());
  auto* dm = reinterpret_cast<DEVMODEW*>(mode.data());
  ASSERT_EQ(DocumentPropertiesW(nullptr, nullptr, L"pressbridge-color", dm, nullptr, DM_OUT_BUFFER), IDOK);
  // The test relies on a default paper that differs from the document's. With an A4 default, an A4
  // result could not tell the queue's paper from the document's own size.
  ASSERT_EQ(dm->dmPaperSize, DMPAPER_LETTER) << "the test queue's default paper changed";
  smart_ptr<model::job> j = jobFor(docs.file("a4.pdf"), "application/pdf", "");
  std::vector<Outcome> outcomes = printAll({{colorPrinter(false), j}});
  EXPECT_EQ(outcomes[0].error, 0);
  EXPECT_EQ(outcomes[0].state, 5);
  ASSERT_GT(outcomes[0].id, 0);
  EXPECT_EQ(printed::waitForEnd(L"pressbridge-color", outcomes[0].id), DWORD(JOB_STATUS_PRINTED));
  printed::PdfInfo info = printed::pdfInfo(printed::fileOf("pressbridge-color", j->name.utf8()));
  EXPECT_EQ(info.pages, 1);
  EXPECT_NE(info.pageSize.find("(letter)"), std::string::npos) << info.pageSize;
}

TEST_F(SpoolerPrint, CancelFailuresAreLoggedAndReported) {
  // The first case fails when the printer is opened, so its job id plays no part. The second opens
  // a real queue, and it is the job id that is refused, with error 87. The logged line and the
  // reported result must carry the same error.
  struct Case {
    const char* queue;
    int platformID;
    int error;
    const char* line;
  } cases[] = {
      {"pressbridge-no-such-queue", 12, ERROR_INVALID_PRINTER_NAME,
       "Unable to open printer 'pressbridge-no-such-queue': error 1801"},
      {"pressbridge-color", 0x7FFFFFF0, ERROR_INVALID_PARAMETER,
       "Unable to delete job for printer 'pressbridge-color': error 87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    smart_ptr<model::printer> p = colorPrinter(false);
    p->setName(ustring(c.queue));
    smart_ptr<model::job> j(new model::job());
    j->platformID = c.platformID;
    // No expected result is -5, so the wait can take any other value as the sign that the
    // completion ran.
    int result = -5;
    stderrCapture captured;
    spooler_impl::instance().cancel(p, j, [&](int e) { result = e; });
    // The answer is kept and asserted only after finish(), because ASSERT_TRUE leaves the test at
    // once and the log is to be collected first.
    const bool ended = fixtures::runUntil([&] { return result != -5; });
    const std::string log = captured.finish();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result, c.error);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST_F(SpoolerPrint, CancelDeletesThePrintJob) {
  fixtures::makePdf(docs.file("held.pdf"), 1, 612, 792);
  std::vector<Outcome> outcomes =
      printAll({{colorPrinter(false), jobFor(docs.file("held.pdf"), "application/pdf", "1")}});
  ASSERT_GT(outcomes[0].id, 0);
  // A fresh job with nothing but the platformID is canceled, not the one that was printed. This
  // shows that the id from the print's completion is enough to find the print job.
  smart_ptr<model::job> j(new model::job());
  j->platformID = outcomes[0].id;
  int result = -5;
  spooler_impl::instance().cancel(colorPrinter(false), j, [&](int e) { result = e; });
  ASSERT_TRUE(fixtures::runUntil([&] { return result != -5; }));
  EXPECT_EQ(result, 0);
  // Read once, without waiting: by the time cancel reports 0, the deletion must already show in
  // the job's status.
  EXPECT_EQ(printed::jobStatus(L"pressbridge-color", outcomes[0].id), DWORD(JOB_STATUS_DELETED));
}

// An image's own orientation decides its page's, whatever the job asked
// for, and the whole image is on the page (its four corners show). The
// queue's filters turn a landscape page onto the printer's portrait paper,
// so an image printed in its own orientation spans the paper's height (in
// the other orientation it would fill the short side only).
TEST_F(SpoolerPrint, AnImagePrintsWholeInItsOwnOrientation) {
  // The rows with a request ask for the orientation the image does not have, such as 4 for the 600
  // x 900 portrait, and must print just like the rows without one.
  struct Case {
    const char* file;
    int width, height;
    int requested;  // orientation-requested; 0: none (the job's default)
  } cases[] = {
      {"portrait.png", 600, 900, 0},  {"portrait.png", 600, 900, 4},  {"landscape.png", 900, 600, 0},
      {"landscape.png", 900, 600, 3}, {"portrait.jpg", 600, 900, 0},  {"portrait.jpg", 600, 900, 4},
      {"landscape.jpg", 900, 600, 0}, {"landscape.jpg", 900, 600, 3}, {"panorama.jpg", 1600, 400, 0},
  };
  std::vector<std::pair<smart_ptr<model::printer>, smart_ptr<model::job>>> jobs;
  for (const Case& c : cases) {
    const std::string file = docs.file(c.file);
    const bool jpeg = std::string(c.file).find(".jpg") != std::string::npos;
    // Rows that name the same file share one image, made by the first of them. Their width and
    // height therefore have to agree, as those of a later row are not used.
    if (!std::filesystem::exists(file)) fixtures::makeMarkedImage(file, c.width, c.height, jpeg);
    smart_ptr<model::job> j = jobFor(file, jpeg ? "image/jpeg" : "image/png", "1");
    // A request of 0 leaves the job's default orientation in place instead of overwriting it with
    // 0.
    if (c.requested) j->orientation = c.requested;
    jobs.emplace_back(colorPrinter(false), j);
  }
  std::vector<Outcome> outcomes = printAll(jobs);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.file) + " requested " + std::to_string(c.requested));
    // Fatal, unlike the checks after it, because a job that was not handed over has no printed
    // file to examine.
    ASSERT_EQ(outcomes[i].state, 5);
    EXPECT_EQ(printed::waitForEnd(L"pressbridge-color", outcomes[i].id), DWORD(JOB_STATUS_PRINTED));
    const std::string printedFile = printed::fileOf("pressbridge-color", jobs[i].second->name.utf8());
    const printed::PdfInfo info = printed::pdfInfo(printedFile);
    EXPECT_NE(info.pageSize.find("(letter)"), std::string::npos) << info.pageSize;
    const fixtures::imageOnPage shown = fixtures::renderedImage(printedFile);
    EXPECT_EQ(shown.corners, std::vector<bool>(4, true));
    // Margins aside, a 600 x 900 image on a 612 x 792 page is scaled by 0.88 and fills the height.
    // On a landscape page it would be scaled by 612 / 900 = 0.68, and its 408 points of width
    // would cover only about half of the paper's 792. The bound of 0.85 separates the two and
    // leaves room for margins.
    EXPECT_GT(shown.height, 0.85) << "width " << shown.width << ", page " << info.pageSize << " rot " << info.rotation;
  }
}

// A job that waits for a print thread is taken out of the queue and ends
// canceled at once, without a print job; one that prints stops before its
// document goes out; one canceled before it arrived ends so on arrival.
TEST_F(SpoolerPrint, CancelStopsAJobBeforeThePrinterGetsIt) {
  // The 150 pages keep the first job printing long enough for the cancel to reach it before its
  // document goes out.
  fixtures::makePdf(docs.file("long.pdf"), 150, 612, 792);
  fixtures::makePdf(docs.file("short.pdf"), 1, 612, 792);
  std::vector<std::pair<smart_ptr<model::printer>, smart_ptr<model::job>>> jobs;
  // Two jobs more than there are threads. With 4 threads, jobs 0 to 3 would start and 4 and 5
  // wait; if a short job ends early, its thread goes to job 4, and the last one is still waiting
  // when it is canceled.
  for (int i = 0; i < WinSpooler::maxPrintThreads + 2; ++i) {
    smart_ptr<model::job> j = jobFor(docs.file(i == 0 ? "long.pdf" : "short.pdf"), "application/pdf", "1");
    j->oid = 7000 + i;  // not stored: cleared before the job goes
    jobs.emplace_back(colorPrinter(false), j);
  }
  std::vector<Outcome> outcomes(jobs.size());
  // Not sent through printAll, which returns only when every job has completed and would leave
  // nothing to cancel.
  for (size_t i = 0; i < jobs.size(); ++i)
    spooler_impl::instance().print(jobs[i].first, jobs[i].second, [&outcomes, i](int e, int s, int id) {
      outcomes[i] = Outcome{true, e, s, id};
    });
  // The last job waits for a thread; the first prints its long document.
  int waitingResult = -5, printingResult = -5;
  spooler_impl::instance().cancel(jobs.back().first, jobs.back().second, [&](int e) { waitingResult = e; });
  // Checked without runUntil on purpose: a waiting job's completion and its cancel's answer both
  // have to run inside the cancel call.
  EXPECT_TRUE(outcomes.back().done) << "completed at once";
  EXPECT_EQ(waitingResult, 0);
  spooler_impl::instance().cancel(jobs[0].first, jobs[0].second, [&](int e) { printingResult = e; });
  // The printing job stops on its own thread, so its end arrives later. The wait covers both the
  // outcomes and the cancel's answer, which come through separate callbacks.
  EXPECT_TRUE(fixtures::runUntil([&] {
    for (auto& o : outcomes)
      if (!o.done) return false;
    return printingResult != -5;
  }));
  EXPECT_EQ(printingResult, 0);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    // The first and the last job are the canceled ones. Cancellation is not an error: they end
    // with error 0, state 7 and no print job id, while those between print normally.
    const bool canceled = i == 0 || i + 1 == outcomes.size();
    EXPECT_EQ(outcomes[i].error, 0);
    EXPECT_EQ(outcomes[i].state, canceled ? 7 : 5);
    EXPECT_EQ(outcomes[i].id == 0, canceled);
    if (!canceled) EXPECT_EQ(printed::waitForEnd(L"pressbridge-color", outcomes[i].id), DWORD(JOB_STATUS_PRINTED));
  }
  // Neither canceled document reached the printer.
  EXPECT_EQ(printed::fileOf("pressbridge-color", jobs[0].second->name.utf8()), "");
  EXPECT_EQ(printed::fileOf("pressbridge-color", jobs.back().second->name.utf8()), "");

  // Canceled while still on its way (pending, not yet here).
  smart_ptr<model::job> ahead = jobFor(docs.file("short.pdf"), "application/pdf", "1");
  // Lies outside the numbers given from 7000 up, so the early cancel can't be mistaken for one of
  // the jobs above.
  ahead->oid = 7100;
  ahead->state = 3;
  int aheadResult = -5;
  // The cancel comes before print() has seen the job. It must succeed at once and be remembered,
  // so that the print() below completes the job as canceled within the call, without a print job.
  spooler_impl::instance().cancel(colorPrinter(false), ahead, [&](int e) { aheadResult = e; });
  EXPECT_EQ(aheadResult, 0);
  Outcome arrived;
  spooler_impl::instance().print(colorPrinter(false), ahead, [&](int e, int s, int id) { arrived = Outcome{true, e, s, id}; });
  EXPECT_TRUE(arrived.done);
  EXPECT_EQ(arrived.state, 7);
  EXPECT_EQ(arrived.id, 0);
  ahead->oid = 0;
  // The oids have to be cleared before the jobs are released. The checks above are all EXPECT for
  // this reason too: a failed ASSERT would return before this point.
  for (auto& j : jobs) j.second->oid = 0;
}
