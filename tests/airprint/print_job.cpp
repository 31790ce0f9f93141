// Print-Job and Validate-Job on a request set up as reception leaves it
// (printer found, document written), answered on a loopback connection,
// the job handed by the reactor to a desktop program on a loopback link:
// the job's settings, its file name, the raster conversions and the
// failures that end a job aborted.
#include <regex>
#include <mmsystem.h>
#include "print_job_support.h"

using namespace printjobtest;

namespace {

// print() plays the desktop: it takes the "print" call, reads the job's file, and only then
// replies with [0,9,0]. The device's answer is read on the same loop, so the test covers the whole
// round trip, and the document is the default one since none is passed.
TEST_F(PrintJob, AnswersWithTheJobOnceHandedOff) {
  ipp_t* m = printJobRequest();
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Boarding pass");
  const outcome o = print(m);
  EXPECT_EQ(o.status, 0) << o.message;
  ASSERT_TRUE(o.row);
  // The job-id sent to the device is the oid of the stored row, and the job URI carries the same
  // number after a slash.
  EXPECT_EQ(o.jobID, static_cast<int>(o.row->oid));
  EXPECT_NE(o.jobURI.find("/" + std::to_string(o.jobID)), std::string::npos) << o.jobURI;
  // 9 is IPP's "completed" and the second number of the desktop's reply. It has to reach both the
  // device's answer and the stored row.
  EXPECT_EQ(o.jobState, 9);
  EXPECT_EQ(o.row->state, 9);
  EXPECT_EQ(o.row->name.wide, L"Boarding pass");
  EXPECT_EQ(o.row->printerID, row->uuid);
  // Comes from the address that SetUp puts on the connection, not from anything in the request.
  EXPECT_EQ(o.row->deviceAddress, "127.0.0.1");
  EXPECT_TRUE(o.handedOff);
  // Read while the desktop still held the call unanswered. The file need not exist once the reply
  // is in, which the next check relies on.
  EXPECT_EQ(o.content, "%PDF-1.4 not really");
  EXPECT_TRUE(spoolFiles().empty()) << "the desktop has its own copy";
}

// One request and the file name expected for it. The pattern is a regular expression, so a literal
// dot or plus sign is escaped, and a capital N may stand for nothing but the seconds.
struct namingCase {
  const char* name;
  const char* format;  // null: none sent
  // Bits that append parts to the name: 1 gives the user and 2 the peer's address. 7 gives both
  // and then the host name, each part preceded by a plus sign.
  int flags;
  const char* user;    // requesting-user-name, null: none
  const char* address; // the peer's address as the socket gives it, null: as it is
  const char* pattern; // of the job file's name, N standing for the seconds
  // The format as kept in the row: the sender's capitals survive ("image/JPEG") although the
  // extension is still .jpg, and a request without a format is stored as application/octet-stream.
  const wchar_t* storedFormat;
};

// The address cases show what happens to an IPv6 peer: "fe80::1:2%eth0" loses its zone and has its
// colons turned into hyphens, giving "fe80--1-2".
TEST_F(PrintJob, FileNamesByFormatAndFlags) {
  const namingCase cases[] = {
      {"no document-format", nullptr, 0, nullptr, nullptr, "doc-N\\.prn", L"application/octet-stream"},
      {"format in capitals", "image/JPEG", 0, nullptr, nullptr, "img-N\\.jpg", L"image/JPEG"},
      {"png", "image/png", 0, nullptr, nullptr, "img-N\\.png", L"image/png"},
      {"postscript", "application/postscript", 0, nullptr, nullptr, "doc-N\\.ps", L"application/postscript"},
      {"flags 0", "application/pdf", 0, "johndoe", nullptr, "doc-N\\.pdf", L"application/pdf"},
      {"flags 7", "application/pdf", 7, "johndoe", nullptr, "doc-N\\+johndoe\\+127\\.0\\.0\\.1\\+localhost\\.pdf",
       L"application/pdf"},
      {"flags 2 with an IPv6 peer", "application/pdf", 2, nullptr, "fe80::1:2%eth0", "doc-N\\+fe80--1-2\\.pdf",
       L"application/pdf"},
      {"a user naming a path", "application/pdf", 1, "../../etc/passwd", nullptr, "doc-N\\+_.._etc_passwd\\.pdf",
       L"application/pdf"},
  };
  // Jobs are taken in the formats the printer lists.
  printer->formatTexts = {"application/pdf", "image/jpeg", "image/png", "application/postscript"};
  for (const namingCase& c : cases) {
    SCOPED_TRACE(c.name);
    reactor->filenameGenerationFlags = c.flags;
    ipp_t* m = printJobRequest();
    if (c.format) ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, c.format);
    if (c.user) ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, c.user);
    const char* address = c.address;
    // The address is replaced after the request is built and before printJob() runs. It is set on
    // the connection the cases share, so it outlasts its own case; the case after it uses flags 1,
    // whose name holds no address.
    const outcome o = print(m, "data", "", [address](request& r) {
      if (address) r.connection->addressText = address;
    });
    EXPECT_EQ(o.status, 0) << o.message;
    std::string pattern = std::regex_replace(std::string(c.pattern), std::regex("N"), "[0-9]+");
    // regex_match has to cover the whole name, so an unexpected suffix such as "-1" or an extra
    // part fails the case.
    EXPECT_TRUE(std::regex_match(o.fileName, std::regex(pattern))) << o.fileName;
    EXPECT_EQ(o.content, "data");
    ASSERT_TRUE(o.row);
    EXPECT_EQ(o.row->format.wide, c.storedFormat);
    // Matters most for the user "../../etc/passwd": the cleaned name must leave the file directly
    // in the spool folder.
    EXPECT_EQ(fs::path(o.row->filename.utf8()).parent_path(), fs::path(spoolFolder()));
  }
}

// Separators, control characters and letters outside ASCII each become one underscore, dots and
// spaces are trimmed from both ends but kept inside, and the result is cut to 64 characters. A
// part may end up empty, as ".." does, while "/" becomes "_" and stays.
TEST(FileNameParts, CleanedForTheSpoolFolder) {
  const struct {
    std::wstring in, out;
  } cases[] = {
      {L"johndoe", L"johndoe"},
      {L"john.doe_2@example-host", L"john.doe_2@example-host"},
      {L"..", L""},
      {L"/", L"_"},
      {L"a/b\\c", L"a_b_c"},
      {L"bell\x07tab\tnewline\n", L"bell_tab_newline_"},
      {L"  .hidden. ", L"hidden"},
      {L"Jos\u00e9", L"Jos_"},
      {std::wstring(100, L'x'), std::wstring(64, L'x')},
  };
  for (auto& c : cases) EXPECT_EQ(request::cleanFileNamePart(c.in), c.out) << pressbridge::toUTF8(c.in.c_str());
}

// Each case adds attributes to a fresh request and checks the job read back from the database, so
// a setting must survive both the parsing and the storing.
TEST_F(PrintJob, JobSettingsFromTheAttributes) {
  struct settingsCase {
    const char* name;
    std::function<void(ipp_t*)> add;
    // Put into the request's user field before printJob(), where it takes precedence over
    // requesting-user-name. With neither present the job belongs to "Guest".
    std::string basicUser;
    std::function<void(const pressbridge::model::job&)> check;
    int status = 0;  // 1: a value was substituted
  };
  using pressbridge::model::job;
  const settingsCase cases[] = {
      {"Basic user over requesting-user-name",
       [](ipp_t* m) { ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bob"); },
       "alice", [](const job& j) { EXPECT_EQ(j.user.wide, L"alice"); }},
      {"requesting-user-name",
       [](ipp_t* m) { ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bob"); }, "",
       [](const job& j) { EXPECT_EQ(j.user.wide, L"bob"); }},
      {"neither", [](ipp_t*) {}, "", [](const job& j) { EXPECT_EQ(j.user.wide, L"Guest"); }},
      {"one-sided", [](ipp_t* m) { ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "one-sided"); },
       "", [](const job& j) { EXPECT_EQ(j.duplex, 0); }},
      {"two-sided-short-edge",
       [](ipp_t* m) { ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-short-edge"); }, "",
       [](const job& j) { EXPECT_EQ(j.duplex, 2); }},
      {"page-ranges 3-5 and 8-9",
       [](ipp_t* m) {
         // Two ranges are sent, but a job holds one first and one last page: 3-5 is kept and 8-9
         // is dropped, with the status still 0. An invalid range leaves both pages at 0.
         const int lower[] = {3, 8}, upper[] = {5, 9};
         ippAddRanges(m, IPP_TAG_JOB, "page-ranges", 2, lower, upper);
       },
       "",
       [](const job& j) {
         EXPECT_EQ(j.firstPage, 3);
         EXPECT_EQ(j.lastPage, 5);
       }},
      {"page-ranges upside down", [](ipp_t* m) { ippAddRange(m, IPP_TAG_JOB, "page-ranges", 5, 3); }, "",
       [](const job& j) { EXPECT_EQ(j.firstPage, 0); EXPECT_EQ(j.lastPage, 0); }},
      {"page-ranges from 0", [](ipp_t* m) { ippAddRange(m, IPP_TAG_JOB, "page-ranges", 0, 2); }, "",
       [](const job& j) { EXPECT_EQ(j.firstPage, 0); EXPECT_EQ(j.lastPage, 0); }},
      {"copies", [](ipp_t* m) { ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 5); }, "",
       [](const job& j) { EXPECT_EQ(j.copies, 5); }},
      {"copies beyond 99", [](ipp_t* m) { ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 500); }, "",
       [](const job& j) { EXPECT_EQ(j.copies, 99); }, 1},
      {"copies 0", [](ipp_t* m) { ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 0); }, "",
       [](const job& j) { EXPECT_EQ(j.copies, 1); }, 1},
      {"monochrome, landscape, draft",
       [](ipp_t* m) {
         ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-mode", nullptr, "monochrome");
         // The enum values are stored as sent: 4 is landscape and 3 is draft quality in IPP.
         ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested", 4);
         ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", 3);
         // Fidelity false turns fitToPage off. This attribute goes in the operation group, unlike
         // the job attributes above it.
         ippAddBoolean(m, IPP_TAG_OPERATION, "ipp-attribute-fidelity", 0);
       },
       "",
       [](const job& j) {
         EXPECT_FALSE(j.isColor);
         EXPECT_EQ(j.orientation, 4);
         EXPECT_EQ(j.printQuality, 3);
         EXPECT_FALSE(j.fitToPage);
       }},
      {"print-color-mode monochrome",
       [](ipp_t* m) { ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "monochrome"); },
       "", [](const job& j) { EXPECT_FALSE(j.isColor); }},
      {"print-color-mode color over output-mode monochrome",
       [](ipp_t* m) {
         // output-mode alone makes a job monochrome, as an earlier case shows, so a colour job
         // here means print-color-mode overrode it.
         ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-mode", nullptr, "monochrome");
         ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "color");
       },
       "", [](const job& j) { EXPECT_TRUE(j.isColor); }},
      {"print-color-mode auto",
       [](ipp_t* m) { ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "auto"); }, "",
       [](const job& j) { EXPECT_TRUE(j.isColor); }},
      {"4x6 photo asked for by media-col",
       [](ipp_t* m) {
         ipp_t* col = ippNew();
         ipp_t* size = ippNew();
         // Dimensions are in hundredths of a millimetre: 4 inches x 2540 = 10160 and 6 inches x
         // 2540 = 15240.
         ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 10160);
         ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 15240);
         ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
         ippAddCollection(m, IPP_TAG_JOB, "media-col", col);
         // ippAddCollection keeps its own reference to the collection, so these calls release just
         // the local ones and the message stays whole.
         ippDelete(size);
         ippDelete(col);
       },
       "", [](const job& j) { ASSERT_TRUE(j.media); EXPECT_EQ(j.media->width, 10160); }},
      {"Letter by name", [](ipp_t* m) { ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, "na_letter_8.5x11in"); },
       "", [](const job& j) { ASSERT_TRUE(j.media); EXPECT_EQ(j.media->width, 21590); }},
  };
  for (const settingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // print() puts the message into the request in place of the request's own, so the test does
    // not delete it.
    ipp_t* m = printJobRequest();
    ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    c.add(m);
    const outcome o = print(m, "data", c.basicUser);
    EXPECT_EQ(o.status, c.status) << o.message;
    // The row is the job with the highest oid, which is this case's own as long as printJob()
    // stored one.
    ASSERT_TRUE(o.row);
    c.check(*o.row);
  }
}

// The same request for 5 copies is honoured when the row offers the capability, as SetUp's does.
// Without it the count falls back to 1.
TEST_F(PrintJob, CopiesWithoutTheCapability) {
  row->copy = 0;
  row->modified = true;
  ASSERT_TRUE(row->save());
  ipp_t* m = printJobRequest();
  ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 5);
  const outcome o = print(m);
  ASSERT_TRUE(o.row);
  EXPECT_EQ(o.row->copies, 1);
}

// The size matches none of the three papers SetUp gives the printer, so the first of them, 21000
// wide, is used. Despite the word "random" in the log line, the choice is predictable.
TEST_F(PrintJob, MediaMatchingNothingTakesTheFirstPaper) {
  // Raised so that the log line checked below is written; print() captures it from stderr.
  pressbridge::log::setLevel(10);
  ipp_t* m = printJobRequest();
  ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, "custom_odd_123.45x234.56mm");
  const outcome o = print(m);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // level raised for later tests.
  pressbridge::log::setLevel(3);
  ASSERT_TRUE(o.row);
  ASSERT_TRUE(o.row->media);
  EXPECT_EQ(o.row->media->width, 21000);
  EXPECT_NE(o.log.find("picked random paper of size width = 21000, height = 29700"), std::string::npos) << o.log;
}

// The parse failures are a document short of its last byte, a file header with no page after it,
// and a PWG file with nothing usable behind its first bytes. The oversized page carries no rows
// either, yet gets 0x0408 instead of 0x0411, so its size is judged from the header before any row
// is read.
TEST_F(PrintJob, RasterDocumentsArrivePrintedAsPDF) {
  const std::string urf = urftest::fileHeader(1) + urftest::pageHeader(8, 2, 2) + urftest::bytes({1, 0x01, 0x00});
  const struct {
    const char* format;
    std::string document;
    int status;
    const char* message;
  } cases[] = {
      {"image/urf", urf, 0, ""},
      {"image/urf", urf.substr(0, urf.size() - 1), 0x0411, "Unable to parse urf"},
      {"image/urf", urftest::fileHeader(1) + urftest::pageHeader(24, 100000, 100000), 0x0408, "Document too large."},
      {"image/urf", urftest::fileHeader(1), 0x0411, "Unable to parse urf"},
      {"image/pwg-raster", "RaS2 but nothing after", 0x0411, "Unable to parse pwg-raster"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    ipp_t* m = printJobRequest();
    ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, c.format);
    const outcome o = print(m, c.document);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.message, c.message);
    ASSERT_TRUE(o.row);
    if (c.status == 0) {
      // Format, extension and content must all change together: the desktop gets a PDF and never
      // learns that a raster was sent.
      EXPECT_EQ(o.row->format.wide, L"application/pdf");
      EXPECT_TRUE(std::regex_match(o.fileName, std::regex("doc-[0-9]+\\.pdf"))) << o.fileName;
      EXPECT_EQ(o.content.substr(0, 5), "%PDF-");
    } else {
      // 8 is IPP's "aborted". The row exists because the job is stored even when its conversion
      // fails.
      EXPECT_EQ(o.row->state, 8);
      EXPECT_FALSE(o.handedOff);
    }
    EXPECT_TRUE(spoolFiles().empty()) << "nothing is left behind";
  }
}

// The adjust callback runs between writing the document and printJob(), which makes the later move
// fail. The job is already stored by the time it does, so it has to be ended as aborted.
TEST_F(PrintJob, AFailedMoveEndsTheJobAborted) {
  const outcome o = print(printJobRequest(), "data", "", [](request& r) {
    // The document is gone before it can be moved.
    DeleteFileW(r.documentPath.wide.c_str());
  });
  EXPECT_EQ(o.status, 0x0500);
  EXPECT_EQ(o.message, "unable to rename job file");
  ASSERT_TRUE(o.row);
  EXPECT_EQ(o.row->state, 8);
  // The paths go to the log; the exact comparison above shows that the device is told no more than
  // the short message.
  EXPECT_NE(o.log.find("unable to rename job file from"), std::string::npos);
}

// Names taken in the spool folder for the seconds the test may run into.
std::vector<std::string> takeNames(const std::string& folder, int suffixes) {
  std::vector<std::string> taken;
  // Job names carry this clock in whole seconds. It is read before the files are written, so the
  // four seconds covered have to span both the writing and the job that follows.
  const unsigned now = timeGetTime() / 1000;
  for (unsigned s = now; s <= now + 3; ++s)
    for (int n = 0; n <= suffixes; ++n) {
      // With n = 0 the name has no suffix; for second 120 the names run doc-120.pdf, doc-120-1.pdf
      // and so on. Passing 0 suffixes makes 4 files, passing 100 makes 4 x 101 = 404.
      std::string name = folder + "/doc-" + std::to_string(s) + (n ? "-" + std::to_string(n) : "") + ".pdf";
      urftest::writeFile(name, "earlier job");
      taken.push_back(name);
    }
  return taken;
}

TEST_F(PrintJob, ATakenNameGetsASuffix) {
  const std::vector<std::string> taken = takeNames(spoolFolder(), 0);
  ipp_t* m = printJobRequest();
  // Needed for the collision: without a format the job's file would end in .prn and meet none of
  // the taken names.
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  const outcome o = print(m);
  EXPECT_EQ(o.status, 0) << o.message;
  EXPECT_TRUE(std::regex_match(o.fileName, std::regex("doc-[0-9]+-1\\.pdf"))) << o.fileName;
  // The move must not overwrite a file that is already there.
  for (const std::string& name : taken) EXPECT_EQ(urftest::readFile(name), "earlier job");
}

// The plain name and the suffixes 1 to 100 are all taken, and the search gives up there instead of
// going on to 101. The job then ends like any other failed move.
TEST_F(PrintJob, EveryNameTakenFailsTheMove) {
  const std::vector<std::string> taken = takeNames(spoolFolder(), 100);
  ipp_t* m = printJobRequest();
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  const outcome o = print(m);
  EXPECT_EQ(o.status, 0x0500);
  EXPECT_EQ(o.message, "unable to rename job file");
  ASSERT_TRUE(o.row);
  EXPECT_EQ(o.row->state, 8);
  for (const std::string& name : taken) EXPECT_EQ(urftest::readFile(name), "earlier job");
}

// The cases build on each other: the row is still disabled when the second one deletes it. The
// request keeps the printer object from SetUp throughout, so the refusals follow the row's state
// and not a missing printer.
TEST_F(PrintJob, ADisabledOrMissingPrinterTakesNoJob) {
  const struct {
    const char* name;
    std::function<void()> change;
    int status;
  } cases[] = {
      {"disabled",
       [this] {
         row->enabled = false;
         row->modified = true;
         row->save();
       },
       0x0506},
      {"row gone", [this] { pressbridge::database::manager::instance().exec("DELETE FROM printer;"); }, 0x0406},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const outcome o = print(printJobRequest());
    EXPECT_EQ(o.status, c.status);
    EXPECT_FALSE(o.row) << "no job is stored";
    // Validate-Job must refuse with the same status as Print-Job. It is called directly because
    // print() writes a document and runs printJob().
    smart_ptr<request> v = newRequest(printJobRequest(IPP_OP_VALIDATE_JOB), nullptr);
    v->validateJob();
    std::string pending;
    ipp_t* answer = decodeAnswer(readAnswer(*link, pending).body);
    // decodeAnswer returns null for an empty body, so this also catches an answer that never came.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ippGetStatusCode(answer), c.status);
    ippDelete(answer);
  }
}

TEST_F(PrintJob, WithoutADocumentNothingIsStoredOrSpooled) {
  outcome o;
  {
    // Built by hand because print() passes a document every time; the null leaves documentPath
    // unset.
    smart_ptr<request> r = newRequest(printJobRequest(), nullptr);
    r->printJob();
    std::string pending;
    ipp_t* answer = decodeAnswer(readAnswer(*link, pending).body);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ippGetStatusCode(answer), IPP_STATUS_ERROR_BAD_REQUEST);
    ipp_attribute_t* message = ippFindAttribute(answer, "status-message", IPP_TAG_TEXT);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(ippGetString(message, 0, nullptr), "No file in print request.");
    ippDelete(answer);
  }
  // The refusal has to come before the job is stored, unlike a failed move or conversion, which
  // leaves an aborted row.
  EXPECT_TRUE(pbtest::column("SELECT oid FROM job;").empty());
  EXPECT_TRUE(spoolFiles().empty());
}

// The first case has the right type but no value, the second a value of the wrong type. Both are
// bad requests, and the answer names the attribute at fault.
TEST_F(PrintJob, ValidateJobRefusesAnEmptyOrMistypedFormat) {
  const struct {
    const char* name;
    std::function<void(ipp_t*)> add;
  } cases[] = {
      {"empty", [](ipp_t* m) { ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, ""); }},
      {"a keyword",
       [](ipp_t* m) { ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "document-format", nullptr, "pdf"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipp_t* m = printJobRequest(IPP_OP_VALIDATE_JOB);
    c.add(m);
    smart_ptr<request> v = newRequest(m, nullptr);
    v->validateJob();
    std::string pending;
    ipp_t* answer = decodeAnswer(readAnswer(*link, pending).body);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ippGetStatusCode(answer), IPP_STATUS_ERROR_BAD_REQUEST);
    // IPP_TAG_ZERO matches a value of any type, so the lookup does not depend on the type the
    // attribute is returned with.
    ipp_attribute_t* refused = ippFindAttribute(answer, "document-format", IPP_TAG_ZERO);
    ASSERT_NE(refused, nullptr);
    // The attribute belongs to the answer, so it is read before the answer is deleted.
    EXPECT_EQ(ippGetGroupTag(refused), IPP_TAG_UNSUPPORTED_GROUP);
    ippDelete(answer);
  }
}

// A format that is a non-empty MIME type passes even if unknown, and no document is needed.
// Validating stores no job.
TEST_F(PrintJob, ValidateJobAcceptsAnyAttributes) {
  ipp_t* m = printJobRequest(IPP_OP_VALIDATE_JOB);
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/x-unknown");
  ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 3);
  smart_ptr<request> v = newRequest(m, nullptr);
  v->validateJob();
  std::string pending;
  ipp_t* answer = decodeAnswer(readAnswer(*link, pending).body);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(ippGetStatusCode(answer), IPP_STATUS_OK);
  ippDelete(answer);
  EXPECT_TRUE(pbtest::column("SELECT oid FROM job;").empty());
}

}  // namespace
