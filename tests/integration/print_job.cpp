// Printing through the real program end to end: ipptool's own Print-Job
// tests with PDF, JPEG, PNG and URF documents over IPv4 and IPv6, a CUPS
// queue made on one of its printers, a phone-like run found by DNS-SD, and
// bad documents that end in clear answers with nothing left behind.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "airprint/spooler/fixtures.h"
#include "airprint/urf_support.h"
#include "integration/ipp_service.h"
#include "platform/dnssd/dnssd_support.h"
#include "platform/gdi32/printed_output.h"

using namespace ipptest;

namespace {

const std::string printerQueue = "pressbridge-color";

class printJobService : public ippService {
 protected:
  static fs::path documents() { return program->box.root / "documents"; }

  // The documents of the tests, made once: URF by CUPS's filters with the
  // PPD of a queue made on the program's own colour printer.
  void makeDocuments() {
    if (fs::exists(documents() / "doc.urf")) return;
    fs::create_directories(documents());
    fs::permissions(documents(), fs::perms::all);
    fixtures::makePdf((documents() / "doc.pdf").string(), 2, 612, 792);
    fixtures::makeJpeg((documents() / "doc.jpg").string(), 640, 480);
    fixtures::makePng((documents() / "doc.png").string(), 320, 240);
    std::string out;
    ASSERT_EQ(runCommand({"lpadmin", "-p", clientQueue, "-E", "-v", uriOf(printerQueue), "-m", "everywhere"}, "", &out),
              0)
        << out;
    // CUPS builds the queue's PPD in the background.
    const std::string made = "/etc/cups/ppd/" + clientQueue + ".ppd";
    for (int i = 0; i < 100 && !fs::exists(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string ppd = (documents() / "client.ppd").string();
    fs::copy_file("/etc/cups/ppd/" + clientQueue + ".ppd", ppd, fs::copy_options::overwrite_existing);
    cupstest::removeQueue(clientQueue);
    ASSERT_TRUE(urftest::runProgram(
        {"cupsfilter", "-p", ppd, "-m", "image/urf", "-o", "cupsPrintQuality=Draft", (documents() / "doc.pdf").string()},
        (documents() / "doc.urf").string()));
  }

  static std::string document(const char* name) { return (documents() / name).string(); }
};

TEST_F(printJobService, IpptoolPrintsEveryFormatOverBothFamilies) {
  makeDocuments();
  const struct {
    const char* file;
    const char* type;
    int pages;
  } formats[] = {
      {"doc.pdf", "application/pdf", 2},
      {"doc.jpg", "image/jpeg", 1},
      {"doc.png", "image/png", 1},
      {"doc.urf", "image/urf", 2},
  };
  for (const auto& f : formats)
    for (const char* host : {"127.0.0.1", "[::1]"}) {
      SCOPED_TRACE(std::string(f.type) + " " + host);
      const printed::FileTimes before = printed::printerFiles(printerQueue);
      std::string out;
      EXPECT_EQ(ipptool({"-tv", "-f", document(f.file), "-d", std::string("filetype=") + f.type, uriOf(printerQueue, host),
                         ipptoolFiles + "print-job-and-wait.test"},
                        &out),
                0)
          << out << program->logText();
      EXPECT_NE(out.find("job-uri"), std::string::npos) << out;
      EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos)
          << out << program->logText() << printed::describePrinter(printerQueue);
      const std::string file = printed::newPrinterFile(printerQueue, before);
      EXPECT_FALSE(file.empty()) << "no new file at the printer\n"
                                 << printed::describePrinter(printerQueue) << program->logText();
      const printed::PdfInfo info = printed::pdfInfo(file);
      EXPECT_EQ(info.pages, f.pages);
      // Without media a job takes the queue's default paper: Letter.
      if (f.pages > 1) EXPECT_EQ(info.pageSize, "612 x 792 pts (letter)");
    }
  std::string out;
  EXPECT_EQ(ipptool({"-tv", "-f", document("doc.pdf"), "-d", "filetype=application/pdf", uriOf(printerQueue),
                     ipptoolFiles + "print-job.test"},
                    &out),
            0)
      << out;
  EXPECT_NE(out.find("job-id (integer)"), std::string::npos) << out;
  EXPECT_EQ(ipptool({"-tv", "-d", "filetype=application/pdf", uriOf(printerQueue, "[::1]"),
                     ipptoolFiles + "validate-job.test"},
                    &out),
            0)
      << out;
}

// Through a CUPS queue that lpadmin -m everywhere makes on the program's
// printer, lp reaches the printer and both queues show the job completed.
TEST_F(printJobService, AnEverywhereQueueOnThePrinterPrints) {
  makeDocuments();
  std::string out;
  ASSERT_EQ(runCommand({"lpadmin", "-p", clientQueue, "-E", "-v", uriOf(printerQueue), "-m", "everywhere"}, "", &out), 0)
      << out;
  // The formats CUPS lists for the new queue, and the filters of its PPD.
  auto formatsOfClientQueue = [&] {
    std::string attributes, line;
    runCommand({"ipptool", "-T", "5", "-tv", "ipp://localhost/printers/" + clientQueue,
                ipptoolFiles + "get-printer-attributes.test"},
               "", &attributes);
    std::stringstream lines(attributes);
    while (std::getline(lines, line))
      if (line.find("document-format-supported (") != std::string::npos) return line;
    return std::string();
  };
  auto filtersOfClientQueue = [&] {
    std::ifstream ppd("/etc/cups/ppd/" + clientQueue + ".ppd");
    std::string filters, line;
    while (std::getline(ppd, line))
      if (line.rfind("*cupsFilter", 0) == 0) filters += line + "\n";
    return filters;
  };
  // CUPS may take a moment before the new queue takes PDF.
  std::string formats;
  for (int i = 0; i < 40 && formats.find("application/pdf") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    formats = formatsOfClientQueue();
  }
  const printed::FileTimes before = printed::printerFiles(printerQueue);
  ASSERT_EQ(runCommand({"lp", "-d", clientQueue, document("doc.pdf")}, "", &out), 0)
      << out << formats << "\n" << filtersOfClientQueue() << program->logText();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(out, id, std::regex(clientQueue + "-([0-9]+)"))) << out;
  const std::string clientJob = clientQueue + "-" + id[1].str();
  bool completed = false;
  for (int i = 0; i < 240 && !completed; ++i) {
    std::string done;
    runCommand({"lpstat", "-W", "completed", "-o", clientQueue}, "", &done);
    completed = done.find(clientJob + " ") != std::string::npos;
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string printedFile = printed::newPrinterFile(printerQueue, before);
  std::string colour;
  runCommand({"lpstat", "-W", "completed", "-o", printerQueue}, "", &colour);
  cupstest::removeQueue(clientQueue);
  EXPECT_TRUE(completed) << program->logText();
  EXPECT_EQ(printed::pdfInfo(printedFile).pages, 2);
  // The program's own job on the colour queue, completed, owned by its account.
  EXPECT_NE(colour.find(printerQueue + "-"), std::string::npos) << colour;
}

// As a phone does it: the printer found by DNS-SD, its attributes, a
// Validate-Job, a URF Print-Job and Get-Job-Attributes until it completed.
TEST_F(printJobService, APhoneLikeRun) {
  PB_SKIP_UNLESS_LOOPBACK_AVAHI();
  makeDocuments();
  const std::string uuid = rows.at(printerQueue)["uuid"].asString();
  std::string address, port, resource;
  for (int i = 0; i < 40 && resource.empty(); ++i) {
    std::string out;
    runCommand({"timeout", "20", "avahi-browse", "-rpt", "_ipp._tcp"}, "", &out);
    // =;interface;protocol;name;type;domain;host;address;port;"txt" ...
    std::stringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("=;", 0) != 0 || line.find("\"rp=printer/" + uuid + "\"") == std::string::npos) continue;
      std::vector<std::string> fields;
      std::stringstream parts(line);
      for (std::string f; fields.size() < 9 && std::getline(parts, f, ';');) fields.push_back(f);
      // The protocol column names how the record came, not the address's
      // family: an IPv6 address may come over IPv4. IPv4 is preferred.
      const bool v6 = fields.size() >= 9 && fields[7].find(':') != std::string::npos;
      if (fields.size() < 9 || (!address.empty() && v6)) continue;
      address = v6 ? "[" + fields[7] + "]" : fields[7];
      port = fields[8];
      resource = "printer/" + uuid;
    }
    if (resource.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(resource.empty()) << "the printer is not announced";
  const std::string uri = "ipp://" + address + ":" + port + "/" + resource;
  std::string out;
  EXPECT_EQ(ipptool({"-tv", uri, ipptoolFiles + "get-printer-attributes.test"}, &out), 0) << out;
  EXPECT_EQ(ipptool({"-tv", "-d", "filetype=image/urf", uri, ipptoolFiles + "validate-job.test"}, &out), 0) << out;
  const printed::FileTimes before = printed::printerFiles(printerQueue);
  EXPECT_EQ(ipptool({"-tv", "-f", document("doc.urf"), "-d", "filetype=image/urf", uri,
                     ipptoolFiles + "print-job-and-wait.test"},
                    &out),
            0)
      << out << program->logText();
  EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos)
      << out << program->logText() << printed::describePrinter(printerQueue);
  const std::string reference = document("reference.pdf");
  ASSERT_TRUE(urftest::rastertopdf(document("doc.urf"), reference, "image/urf"));
  EXPECT_EQ(printed::pdfInfo(printed::newPrinterFile(printerQueue, before)).pages, printed::pdfInfo(reference).pages);
}

// The default paper of a CUPS queue of the test's own, as the program
// reports it and prints a job without media on it, before and after
// lpadmin changes it.
TEST_F(printJobService, AJobWithoutMediaFollowsTheQueuesDefaultPaper) {
  makeDocuments();
  const std::string queue = "pb-paper-" + std::to_string(getpid());
  // Removed however the test ends.
  const std::shared_ptr<void> removed(nullptr, [&](void*) { cupstest::removeQueue(queue); });
  std::string out;
  ASSERT_EQ(runCommand({"lpadmin", "-p", queue, "-v", "ipp://localhost:18631/ipp/print", "-m", "everywhere", "-o",
                        "printer-is-shared=false", "-E"},
                       "", &out),
            0)
      << out;
  auto mediaDefault = [&] {
    std::string attributes, line;
    ipptool({"-tv", uriOf(queue), ipptoolFiles + "get-printer-attributes.test"}, &attributes);
    std::stringstream lines(attributes);
    while (std::getline(lines, line))
      if (line.find("media-default (keyword) = ") != std::string::npos) return line.substr(line.find('=') + 2);
    return std::string();
  };
  auto printedPaper = [&] {
    const printed::FileTimes before = printed::printerFiles(printerQueue);
    std::string printedOut;
    EXPECT_EQ(ipptool({"-tv", "-f", document("doc.pdf"), "-d", "filetype=application/pdf", uriOf(queue),
                       ipptoolFiles + "print-job-and-wait.test"},
                      &printedOut),
              0)
        << printedOut << program->logText();
    return printed::pdfInfo(printed::newPrinterFile(printerQueue, before)).pageSize;
  };
  struct step {
    const char* pageSize;  // lpadmin's; null: as made
    const char* keyword;
    const char* printed;
  } steps[] = {
      {nullptr, "na_letter_8.5x11in", "612 x 792 pts (letter)"},
      {"A4", "iso_a4_210x297mm", "595.276 x 841.89 pts (A4)"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.keyword);
    if (s.pageSize) ASSERT_EQ(runCommand({"lpadmin", "-p", queue, "-o", std::string("PageSize=") + s.pageSize}, "", &out), 0) << out;
    // The program follows CUPS's change notification.
    ASSERT_TRUE(waitForRows({queue})) << program->logText();
    std::string reported;
    for (int i = 0; i < 60 && (reported = mediaDefault()) != s.keyword; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(reported, s.keyword) << program->logText();
    EXPECT_EQ(printedPaper(), s.printed);
  }
}

TEST_F(printJobService, BadDocumentsGetClearAnswers) {
  makeDocuments();
  const std::string urf = urftest::fileHeader(1) + urftest::pageHeader(24, 4, 2) + urftest::bytes({1, 0x80});
  const struct {
    const char* name;
    const char* type;
    std::string document;
    const char* status;
    const char* message;
  } cases[] = {
      {"truncated URF", "image/urf", urf.substr(0, urf.size() - 1), "client-error-document-format-error",
       "Unable to parse urf"},
      {"URF header of huge sizes", "image/urf",
       urftest::fileHeader(1) + urftest::pageHeader(24, 0xFFFFFFF0u, 0xFFFFFFF0u) + urftest::bytes({0, 0x80}),
       "client-error-request-entity-too-large", "Document too large."},
      {"PWG raster that is not", "image/pwg-raster", "RaS2", "client-error-document-format-error",
       "Unable to parse pwg-raster"},
      {"PDF that is not one", "application/pdf", "%PDF-1.7 and nothing else", "server-error-internal-error",
       "Unable to start printing"},
  };
  const fs::path bad = documents() / "bad";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    urftest::writeFile(bad.string(), c.document);
    std::string out;
    // ipptool's test wants success: the answer it shows is what counts.
    ipptool({"-tv", "-f", bad.string(), "-d", std::string("filetype=") + c.type, uriOf(printerQueue),
             ipptoolFiles + "print-job.test"},
            &out);
    EXPECT_NE(out.find("status-code = " + std::string(c.status)), std::string::npos) << out << program->logText();
    EXPECT_NE(out.find(std::string("status-message (textWithoutLanguage) = ") + c.message), std::string::npos) << out;
    EXPECT_TRUE(program->running());
    // The document goes with its request, once the program has seen the close.
    bool empty = false;
    for (int i = 0; i < 50 && !(empty = spoolFiles().empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(empty);
  }
  // Still printing.
  std::string out;
  EXPECT_EQ(ipptool({"-tv", "-d", "filetype=application/pdf", uriOf(printerQueue), ipptoolFiles + "validate-job.test"},
                    &out),
            0)
      << out;
}

// "copies" beyond what the printer takes (1 to 99): refused with fidelity,
// else the nearest value, said in the answer; CUPS prints what it says.
TEST_F(printJobService, CopiesOutsideTheRangeAreRefusedOrSubstitutedAsAnswered) {
  makeDocuments();
  const struct {
    int copies;
    bool fidelity;
    const char* status;
    int printed;  // CUPS's copies; 0: no job
  } cases[] = {
      {0, false, "successful-ok-ignored-or-substituted-attributes", 1},
      {-1, false, "successful-ok-ignored-or-substituted-attributes", 1},
      {1000000, false, "successful-ok-ignored-or-substituted-attributes", 99},
      {0, true, "client-error-attributes-or-values-not-supported", 0},
      {-1, true, "client-error-attributes-or-values-not-supported", 0},
      {1000000, true, "client-error-attributes-or-values-not-supported", 0},
      {3, true, "successful-ok", 3},
  };
  for (const auto& c : cases) {
    const std::string copies = std::to_string(c.copies);
    const std::string fidelity = c.fidelity ? "true" : "false";
    SCOPED_TRACE(copies + " copies, fidelity " + fidelity);
    for (const char* operation : {"Validate-Job", "Print-Job"}) {
      SCOPED_TRACE(operation);
      std::string out;
      EXPECT_EQ(ipptool({"-tv", "-f", document("doc.pdf"), "-d", "filetype=application/pdf", "-d", "copies=" + copies,
                         "-d", "fidelity=" + fidelity, "-d", std::string("operation=") + operation,
                         uriOf(printerQueue), ourFile("print-job-copies.test")},
                        &out),
                0)
          << out << program->logText();
      EXPECT_NE(out.find("status-code = " + std::string(c.status)), std::string::npos) << out;
      // The value asked for comes back, in the unsupported group (the test
      // file checks the group), whenever it was not used.
      const bool refusedOrChanged = c.copies < 1 || c.copies > 99;
      const size_t received = out.find("RECEIVED:");
      ASSERT_NE(received, std::string::npos) << out;
      EXPECT_EQ(out.find("copies (integer) = " + copies, received) != std::string::npos, refusedOrChanged) << out;
      const size_t at = out.find("job-id (integer) = ");
      if (std::string(operation) == "Validate-Job" || c.printed == 0) {
        EXPECT_EQ(at, std::string::npos) << out;
        continue;
      }
      ASSERT_NE(at, std::string::npos) << out;
      pressbridge::model::job_ptr row = pressbridge::model::job::findByOID(std::stoll(out.substr(at + 19)));
      ASSERT_TRUE(row);
      EXPECT_EQ(row->copies, c.printed);
      ASSERT_GT(row->platformID, 0);
      EXPECT_EQ(ipptool({"-tv", "-d", "job=" + std::to_string(row->platformID),
                         "ipp://localhost/printers/" + printerQueue, ourFile("cups-job-copies.test")},
                        &out),
                0)
          << out;
      // CUPS leaves a single copy unsaid.
      if (c.printed > 1) EXPECT_NE(out.find("copies (integer) = " + std::to_string(c.printed)), std::string::npos) << out;
      else EXPECT_EQ(out.find("copies (integer)"), std::string::npos) << out;
    }
  }
}

}  // namespace
