// Documents on a printer device context over the test queues: the CUPS job
// that StartDocW makes, the PDF that EndDoc sends (as the printer receives
// it), AbortDoc, bitmaps, and the job calls GetJobW and SetJobW.
#include <windows.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>
#include "gdi32/dc.h"
#include "platform/gdi32/printed_output.h"
#include "platform/winspool/cups_test_util.h"
#include "winspool/cups_jobs.h"

using namespace cups_test;

namespace {

// A jobId of 0 means that no document was started. The name is what later finds the printer's
// file.
struct Printed {
  int jobId = 0;
  std::string name;
};

// Pages of a paper (0: the queue's default) drawn as filled boxes.
Printed printPages(const wchar_t* queue, int pages, short paperId, const std::string& stem) {
  Printed out;
  // The printer's files are looked up by the ending "-name.pdf", so a repeated job name could
  // match the output of an earlier job.
  out.name = printed::uniqueName(stem);
  HDC dc = CreateDCW(L"WINSPOOL", queue, nullptr, nullptr);
  EXPECT_NE(dc, nullptr);
  // EXPECT_NE records the failure but does not stop the function, so this return keeps the null
  // handle out of the calls below.
  if (!dc) return out;
  if (paperId > 0) {
    std::vector<BYTE> mode(pb::spool::devModeSize);
    auto* dm = reinterpret_cast<DEVMODEW*>(mode.data());
    EXPECT_EQ(DocumentPropertiesW(nullptr, nullptr, queue, dm, nullptr, DM_OUT_BUFFER), IDOK);
    // Assigned, not or-ed: only the paper counts as a request, and the other settings come from
    // the queue's own defaults in the merge.
    dm->dmFields = DM_PAPERSIZE;
    dm->dmPaperSize = paperId;
    EXPECT_EQ(DocumentPropertiesW(nullptr, nullptr, queue, dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
    EXPECT_EQ(ResetDCW(dc, dm), dc);
  }
  // Kept in a variable because info holds only a pointer to the characters, and a temporary would
  // be gone before StartDocW reads them.
  std::wstring doc = wide(out.name);
  DOCINFOW info{sizeof(DOCINFOW), doc.c_str(), nullptr, nullptr, 0};
  out.jobId = StartDocW(dc, &info);
  EXPECT_GT(out.jobId, 0) << GetLastError();
  for (int i = 0; i < pages; ++i) {
    EXPECT_GT(StartPage(dc), 0);
    cairo_t* cr = pb::gdi::pageContext(dc);
    EXPECT_NE(cr, nullptr);
    if (cr) {
      cairo_rectangle(cr, 0, 0, GetDeviceCaps(dc, HORZRES) / 2.0, GetDeviceCaps(dc, VERTRES) / 2.0);
      cairo_fill(cr);
    }
    EXPECT_GT(EndPage(dc), 0);
  }
  // This has to come before DeleteDC, because deleting a context with an open document cancels its
  // job.
  EXPECT_GT(EndDoc(dc), 0) << GetLastError();
  EXPECT_TRUE(DeleteDC(dc));
  return out;
}

}  // namespace

class PrintDC : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testPrintersReady()); }
};

TEST_F(PrintDC, PagesArriveAsOnePdfOfThePaper) {
  struct Case {
    short paper;
    int pages;
    const char* size;
  } cases[] = {{DMPAPER_A4, 3, "(A4)"}, {DMPAPER_LETTER, 2, "(letter)"}};
  std::vector<Printed> jobs;
  // All jobs are sent before the first is waited for, so the second is submitted without regard to
  // the first one's progress. jobs[i] keeps the order of cases[i].
  for (const Case& c : cases) jobs.push_back(printPages(colorQueue, c.pages, c.paper, "dc"));
  for (size_t i = 0; i < jobs.size(); ++i) {
    // The file is looked up only after the job has ended, since before that it may be absent or
    // incomplete.
    EXPECT_EQ(printed::waitForEnd(colorQueue, jobs[i].jobId), DWORD(JOB_STATUS_PRINTED));
    printed::PdfInfo info = printed::pdfInfo(printed::fileOf("pressbridge-color", jobs[i].name));
    EXPECT_EQ(info.pages, cases[i].pages) << jobs[i].name;
    EXPECT_NE(info.pageSize.find(cases[i].size), std::string::npos) << info.pageSize;
  }
}

// A PDF made elsewhere (by the renderer) goes out as the job's document,
// with no page drawn here; the queue fits it to the job's paper (its
// default, Letter), as it would the pages drawn here.
TEST_F(PrintDC, AnAttachedPdfIsTheJobsDocument) {
  char path[] = "/tmp/pb-attached-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // This is A4 in points (210 / 25.4 x 72 = 595.276). It differs from the queue's Letter on
  // purpose, so the page size checked at the end can only come from the queue's fitting. cairo
  // writes by path, while fd stays open on the same file.
  cairo_surface_t* surface = cairo_pdf_surface_create(path, 595.276, 841.89);
  cairo_t* cr = cairo_create(surface);
  for (int i = 0; i < 2; ++i) {
    cairo_rectangle(cr, 72, 72, 100, 100);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // cairo completes the PDF when the last reference to the surface goes, so both destroy calls
  // must come before the file is attached.
  cairo_surface_destroy(surface);
  const std::string name = printed::uniqueName("attached");
  HDC dc = CreateDCW(L"WINSPOOL", colorQueue, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  std::wstring doc = wide(name);
  DOCINFOW info{sizeof(DOCINFOW), doc.c_str(), nullptr, nullptr, 0};
  const int jobId = StartDocW(dc, &info);
  ASSERT_GT(jobId, 0);
  EXPECT_TRUE(pb::gdi::attachDocument(dc, fd));
  // The second attachment is refused and the first stays in force: the output has 2 pages, not 4.
  EXPECT_FALSE(pb::gdi::attachDocument(dc, fd)) << "one document";
  EXPECT_GT(EndDoc(dc), 0) << GetLastError();
  EXPECT_TRUE(DeleteDC(dc));
  // The descriptor remains the test's own to close, and it is kept open until EndDoc has sent the
  // document.
  close(fd);
  unlink(path);
  EXPECT_EQ(printed::waitForEnd(colorQueue, jobId), DWORD(JOB_STATUS_PRINTED));
  const printed::PdfInfo pdf = printed::pdfInfo(printed::fileOf("pressbridge-color", name));
  EXPECT_EQ(pdf.pages, 2);
  EXPECT_NE(pdf.pageSize.find("(letter)"), std::string::npos) << pdf.pageSize;
}

TEST_F(PrintDC, AbortDocCancelsTheJobAndDeleteDCOfAnOpenDocumentToo) {
  // The first round aborts and then deletes an idle context; the second deletes it with a document
  // and a page still open. Both must leave a canceled job behind.
  for (bool viaDelete : {false, true}) {
    HDC dc = CreateDCW(L"WINSPOOL", colorQueue, nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    DOCINFOW info{sizeof(DOCINFOW), L"aborted", nullptr, nullptr, 0};
    int id = StartDocW(dc, &info);
    ASSERT_GT(id, 0);
    ASSERT_GT(StartPage(dc), 0);
    if (!viaDelete) {
      EXPECT_EQ(AbortDoc(dc), 1);
      EXPECT_EQ(EndPage(dc), 0);  // the document is gone
    }
    EXPECT_TRUE(DeleteDC(dc));
    // waitForEnd also returns for printed and failed jobs, so the comparison is what tells a
    // cancellation from those.
    EXPECT_EQ(printed::waitForEnd(colorQueue, id, 10), DWORD(JOB_STATUS_DELETED));
  }
}

TEST_F(PrintDC, PagesNeedADocumentAndAWellSizedDocInfo) {
  HDC dc = CreateDCW(L"WINSPOOL", colorQueue, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(StartPage(dc), 0);
  EXPECT_EQ(EndDoc(dc), 0);
  // 20 is five members of 4 bytes. With 8-byte pointers and padding the structure takes 40, so
  // cbSize gives the mismatch away before the other members are relied on.
  DOCINFOW shortInfo{20, L"x", nullptr, nullptr, 0};  // the 32-bit size is not ours
  EXPECT_EQ(StartDocW(dc, &shortInfo), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(DeleteDC(dc));
}

TEST_F(PrintDC, StretchDIBitsTakesBothRowOrders) {
  HDC dc = CreateDCW(L"WINSPOOL", colorQueue, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  DOCINFOW info{sizeof(DOCINFOW), L"bitmap", nullptr, nullptr, 0};
  int id = StartDocW(dc, &info);
  ASSERT_GT(id, 0);
  // Each value is 0x00RRGGBB: red, green, blue, white. With the positive height below, the first
  // pair is the bottom row; with -2 it is the top one.
  uint32_t pixels[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00FFFFFF};
  BITMAPINFO bmi{};
  bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, 2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 200, 200, 0, 0, 2, 2, pixels, &bmi, DIB_RGB_COLORS, SRCCOPY), 0);  // no page
  ASSERT_GT(StartPage(dc), 0);
  // The result counts the source rows used, 2, not the 200 rows covered on the page.
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 200, 200, 0, 0, 2, 2, pixels, &bmi, DIB_RGB_COLORS, SRCCOPY), 2);
  bmi.bmiHeader.biHeight = -2;
  EXPECT_EQ(StretchDIBits(dc, 0, 300, 200, 200, 0, 0, 2, 2, pixels, &bmi, DIB_RGB_COLORS, SRCCOPY), 2);
  // Starting at 1,1 and taking 2 x 2 pixels would reach column and row 3 of a bitmap that has only
  // 2.
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 200, 200, 1, 1, 2, 2, pixels, &bmi, DIB_RGB_COLORS, SRCCOPY), 0);  // outside
  EXPECT_EQ(AbortDoc(dc), 1);
  EXPECT_TRUE(DeleteDC(dc));
}

TEST_F(PrintDC, GetJobSizesItsRecordAndSetJobKeepsUserAndParameters) {
  HDC dc = CreateDCW(L"WINSPOOL", colorQueue, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  DOCINFOW info{sizeof(DOCINFOW), L"named", nullptr, nullptr, 0};
  int id = StartDocW(dc, &info);
  ASSERT_GT(id, 0);
  HANDLE printer = nullptr;
  // Full access is requested because this handle goes on to change the job and delete it.
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(colorQueue, &printer, &all));
  DWORD needed = 0;
  // The sizing call: it has to fail, but it reports the space needed. That exceeds the structure
  // itself because the strings it points to are stored behind it.
  EXPECT_FALSE(GetJobW(printer, id, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(needed, sizeof(JOB_INFO_2W));
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(GetJobW(printer, id, 2, buffer.data(), needed, &needed));
  auto* job = reinterpret_cast<JOB_INFO_2W*>(buffer.data());
  EXPECT_EQ(job->JobId, DWORD(id));
  EXPECT_EQ(std::wstring(job->pDocument), L"named");
  // The record just read is edited and handed back whole. Its new strings lie outside the buffer,
  // so SetJobW has to follow the pointers.
  job->pUserName = const_cast<LPWSTR>(L"Guest");
  job->pParameters = const_cast<LPWSTR>(L"pressbridge://Guest@127.0.0.1");
  EXPECT_TRUE(SetJobW(printer, id, 2, buffer.data(), 0));
  // The longer strings need more room than the first reading did. Even at 4 bytes a character, 30
  // + 6 characters with their terminators take 144 bytes, within the extra 256.
  std::vector<BYTE> again(needed + 256);
  ASSERT_TRUE(GetJobW(printer, id, 2, again.data(), DWORD(again.size()), &needed));
  job = reinterpret_cast<JOB_INFO_2W*>(again.data());
  EXPECT_EQ(std::wstring(job->pUserName), L"Guest");
  EXPECT_EQ(std::wstring(job->pParameters), L"pressbridge://Guest@127.0.0.1");
  EXPECT_EQ(job->Status, DWORD(JOB_STATUS_PAUSED));  // CUPS holds a job until its document comes

  // Level 0 passes no record, only the command. The job is deleted while its document is still
  // open on dc, and DeleteDC at the end must still succeed.
  EXPECT_TRUE(SetJobW(printer, id, 0, nullptr, JOB_CONTROL_DELETE));
  EXPECT_EQ(printed::jobStatus(colorQueue, id), DWORD(JOB_STATUS_DELETED));
  EXPECT_FALSE(GetJobW(printer, 0x7FFFFFF0, 1, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetJobW(printer, 0x7FFFFFF0, 0, nullptr, JOB_CONTROL_DELETE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  ClosePrinter(printer);
  EXPECT_TRUE(DeleteDC(dc));
}

TEST(JobStatus, FromCupsStateAndReasons) {
  // The state alone decides in these cases except when stopped, where the reasons refine it. A
  // reason later in the list counts too, and so does one with a suffix such as "-error" or
  // "-report". "media-emptying" shows that a bare prefix match would be wrong: the keyword has to
  // end there or go on with a hyphen.
  struct Case {
    int state;
    std::vector<std::string> reasons;
    DWORD status;
  } cases[] = {
      {IPP_JSTATE_PENDING, {"none"}, 0},
      {IPP_JSTATE_HELD, {"job-hold-until-specified"}, JOB_STATUS_PAUSED},
      {IPP_JSTATE_PROCESSING, {"job-printing"}, JOB_STATUS_PRINTING},
      {IPP_JSTATE_STOPPED, {"printer-stopped"}, JOB_STATUS_BLOCKED_DEVQ},
      {IPP_JSTATE_STOPPED, {"job-printing", "media-empty-error"}, JOB_STATUS_PAPEROUT},
      {IPP_JSTATE_STOPPED, {"media-needed"}, JOB_STATUS_PAPEROUT},
      {IPP_JSTATE_STOPPED, {"offline-report"}, JOB_STATUS_OFFLINE},
      {IPP_JSTATE_STOPPED, {"media-emptying"}, JOB_STATUS_BLOCKED_DEVQ},  // not media-empty
      {IPP_JSTATE_CANCELED, {}, JOB_STATUS_DELETED},
      {IPP_JSTATE_ABORTED, {}, JOB_STATUS_ERROR},
      {IPP_JSTATE_COMPLETED, {}, JOB_STATUS_PRINTED},
  };
  for (const Case& c : cases) EXPECT_EQ(pb::spool::jobStatus(c.state, c.reasons), c.status) << c.state;
}
