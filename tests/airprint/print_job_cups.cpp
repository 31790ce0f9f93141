// Print-Job through the service's own spooler onto the CUPS test queue of
// the colour printer: the answer once CUPS has the job, what the printer
// receives (a URF document as the PDF it became), a damaged PDF aborted,
// and no file left in the spool folder either way.
#include "platform/gdi32/printed_output.h"
#include "print_job_support.h"

using namespace printjobtest;

namespace {

class PrintJobOnCUPS : public PrintJob {
 protected:
  void configure(pressbridge::model::printer& p) override {
    p.setName(ustring("pressbridge-color"));
    p.action = pressbridge::model::actionPrint;
    p.setOwner(ustring(""));
    p.color = pressbridge::model::capabilityOffered;
  }
};

TEST_F(PrintJobOnCUPS, DocumentsArriveAtThePrinter) {
  const std::string pdf = spoolFolder() + "/../source.pdf";
  urftest::makePDF(pdf, 2);
  const std::string urf = urftest::fileHeader(1) + urftest::pageHeader(24, 300, 200) +
                          urftest::bytes({199, 0x00, 0, 0, 255, 0x80});
  const struct {
    const char* name;
    const char* format;
    const char* media;
    std::string document;
    int status;
    const char* message;
    int pages;
    const char* paper;
  } cases[] = {
      {"two-page PDF", "application/pdf", nullptr, urftest::readFile(pdf), 0, "", 2, "612 x 792"},
      {"URF on Letter", "image/urf", "na_letter_8.5x11in", urf, 0, "", 1, "612 x 792"},
      {"PDF that is not one", "application/pdf", nullptr, "%PDF-1.4 cut", 0x0500, "Unable to start printing", 0,
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jobName = printed::uniqueName("pj");
    ipp_t* m = printJobRequest();
    ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, c.format);
    ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, jobName.c_str());
    if (c.media) ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, c.media);
    const outcome o = print(m, c.document);
    EXPECT_EQ(o.status, c.status) << o.message;
    EXPECT_EQ(o.message, c.message);
    ASSERT_TRUE(o.row);
    EXPECT_TRUE(spoolFiles().empty()) << "the job's file goes once CUPS has it";
    if (c.status != 0) {
      EXPECT_EQ(o.row->state, 8);
      continue;
    }
    EXPECT_EQ(o.jobState, 5);
    ASSERT_GT(o.row->platformID, 0);
    EXPECT_EQ(printed::waitForEnd(L"pressbridge-color", o.row->platformID), DWORD(JOB_STATUS_PRINTED));
    const printed::PdfInfo info = printed::pdfInfo(printed::fileOf("pressbridge-color", jobName));
    EXPECT_EQ(info.pages, c.pages);
    EXPECT_EQ(info.pageSize.rfind(c.paper, 0), 0u) << info.pageSize;
  }
}

}  // namespace
