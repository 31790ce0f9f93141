// `cmake --install` of this build into folders of the test's own, with a
// prefix and with DESTDIR: the programs, the renderer and its modules land
// where the programs find them, the desktop entries validate and start the
// installed program, and the installed service sets itself up from there and
// prints through its renderer on a CUPS queue of a print server of the
// test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "airprint/spooler/fixtures.h"
#include "integration/observer.h"
#include "integration/own_cups.h"
#include "integration/service_process.h"
#include "platform/advapi32/run_command.h"
#include "platform/gdi32/printed_output.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string printerQueue = "pb-install";
const fs::path prefix = PB_INSTALL_PREFIX;  // as configured
const fs::path programDir = PB_INSTALL_PROGRAMDIR;

// An install into folders of the test's own: `base` is where the prefix's
// files landed, `prefixSeen` the prefix the installed files name.
struct installed {
  fs::path base, prefixSeen, autostart;
  bool done = false;
  std::string log;
};

fs::path under(const fs::path& root, const fs::path& absolute) { return root / absolute.relative_path(); }

class install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = box().root;
    // The renderer's account reaches the programs it runs.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const char* binary = std::getenv("PB_BINARY_DIR");
    const std::string build = binary ? binary : ".";

    own.base = own.prefixSeen = root / "prefix";
    own.autostart = own.base / "etc/xdg/autostart";
    own.done = runCommand({PB_CMAKE, "--install", build, "--prefix", own.base.string()}, "", &own.log) == 0;

    // A package's staging: the configured prefix under DESTDIR, and the
    // autostart entry where desktop sessions look.
    const fs::path stage = root / "stage";
    staged.base = under(stage, prefix);
    staged.prefixSeen = prefix;
    const bool system = prefix == "/usr" || prefix == "/usr/local";
    staged.autostart = system ? stage / "etc/xdg/autostart" : staged.base / "etc/xdg/autostart";
    staged.done = runCommand({"env", "DESTDIR=" + stage.string(), PB_CMAKE, "--install", build}, "", &staged.log) == 0;
  }

  static maintest::sandbox& box() {
    static maintest::sandbox b;
    return b;
  }

  static inline fs::path root;
  static inline installed own, staged;
};

TEST_F(install, TheProgramsFindEachOtherAndTheEntriesValidate) {
  for (const installed* i : {&own, &staged}) {
    SCOPED_TRACE(i->base.string());
    ASSERT_TRUE(i->done) << i->log;
    const fs::path programs = i->base / programDir;
    // Each program finds the others, its help and its pictures in its own
    // folder.
    for (const char* file : {"PressbridgeService", "PressbridgeRenderer", "PressbridgePDF.so", "QuickPDFDLL0812.so",
                             "Pressbridge", "Help/index.html", "icons/printer.svg", "icons/pressbridge.svg"})
      EXPECT_TRUE(fs::is_regular_file(programs / file)) << file << " is not in " << programs << "\n" << i->log;
    // The links lead there: /proc/self/exe names the program folder.
    const std::pair<const char*, const char*> links[] = {{"sbin/PressbridgeService", "PressbridgeService"},
                                                         {"bin/Pressbridge", "Pressbridge"}};
    for (const auto& [link, program] : links) {
      std::error_code e;
      EXPECT_TRUE(fs::is_symlink(i->base / link)) << link;
      EXPECT_EQ(fs::canonical(i->base / link, e), fs::canonical(programs / program, e)) << link;
    }
    EXPECT_TRUE(fs::is_regular_file(i->base / "share/icons/hicolor/scalable/apps/pressbridge.svg"));

    const fs::path entries[] = {i->base / "share/applications/pressbridge.desktop", i->autostart / "pressbridge.desktop"};
    for (const fs::path& entry : entries) {
      SCOPED_TRACE(entry.string());
      std::string out;
      EXPECT_EQ(runCommand({"desktop-file-validate", entry.string()}, "", &out), 0) << out;
      EXPECT_EQ(out, "");
      const std::string text = maintest::readText(entry);
      // The program under the prefix the install was made for, which the
      // icon theme names as its icon.
      EXPECT_NE(text.find("\nExec=" + (i->prefixSeen / "bin/Pressbridge").string() + "\n"), std::string::npos)
          << text;
      EXPECT_NE(text.find("\nIcon=pressbridge\n"), std::string::npos) << text;
    }
  }
}

TEST_F(install, TheInstalledServiceSetsItselfUpAndPrintsThroughItsRenderer) {
  ASSERT_TRUE(own.done) << own.log;
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  const fs::path link = own.base / "sbin/PressbridgeService";
  const fs::path program = fs::canonical(own.base / programDir / "PressbridgeService");
  maintest::sandbox& b = box();
  // A print server of the test's own with one IPP Everywhere queue, whose
  // printer keeps what it prints where printed:: looks.
  owncups::ownCups cups(root / "cups");
  ASSERT_TRUE(cups.start()) << cups.errorLog();
  setenv("PB_TEST_PRINTERS_DIR", (root / "printers").c_str(), 1);
  owncups::ownPrinter printer(root / "printers" / printerQueue, "Install Test");
  ASSERT_TRUE(printer.started()) << maintest::readText(printer.folder.string() + ".log");
  ASSERT_EQ(cups.run({"lpadmin", "-p", printerQueue, "-v", printer.uri(), "-m", "everywhere", "-E"}), 0)
      << cups.errorLog();
  for (int i = 0; i < 100 && cups.run({"lpoptions", "-p", printerQueue, "-l"}) != 0; ++i)
    std::this_thread::sleep_for(100ms);
  // The account exists, or a stand-in "makes" it: the computer's accounts
  // stay as they are.
  const std::vector<std::string> extra = {"PB_USERADD=/bin/true", "CUPS_SERVER=" + cups.socket};

  // -install through the link: the unit starts the installed program.
  {
    maintest::process setup(b, link.string(), {"-install"}, extra);
    const maintest::outcome o = setup.finish(30000);
    ASSERT_TRUE(maintest::exitedWithZero(o)) << o.log;
    EXPECT_NE(o.log.find("installed service"), std::string::npos) << o.log;
    const std::string unit = maintest::readText(b.unitFile());
    EXPECT_NE(unit.find("ExecStart=\"" + program.string() + "\" -start\n"), std::string::npos) << unit;
    EXPECT_NE(maintest::readText(b.systemctlCalls).find("start -- Pressbridge.service"), std::string::npos);
  }

  // The console run of the installed program prints a PDF (the PDF module)
  // and a JPEG (the image module), each drawn by the installed renderer.
  ASSERT_TRUE(maintest::waitForFreePort(integration::servicePort, 120000)) << "port 6631 stays taken";
  maintest::process service(b, link.string(), {}, extra);
  std::map<std::string, Json::Value> rows;
  integration::observer desktop(rows);
  for (int i = 0; i < 600 && !desktop.connect(); ++i) {
    ASSERT_TRUE(service.running()) << service.log();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(desktop.call(R"({"method":"observe","params":[true],"id":1})", 1)) << service.log();
  ASSERT_TRUE(desktop.waitForRows({printerQueue})) << service.log();
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(integration::servicePort) + "/printer/" +
                          rows.at(printerQueue)["uuid"].asString();

  const fs::path documents = root / "documents";
  fs::create_directories(documents);
  fixtures::makePdf((documents / "doc.pdf").string(), 2, 612, 792);
  fixtures::makeJpeg((documents / "doc.jpg").string(), 640, 480);
  const fs::path client = root / "ipptool";
  fs::create_directories(client / "ssl");
  const struct {
    const char* file;
    const char* type;
    int pages;
  } documentsToPrint[] = {{"doc.pdf", "application/pdf", 2}, {"doc.jpg", "image/jpeg", 1}};
  for (const auto& d : documentsToPrint) {
    SCOPED_TRACE(d.type);
    const printed::FileTimes before = printed::printerFiles(printerQueue);
    std::string out;
    EXPECT_EQ(runCommand({"timeout", "120", "env", "HOME=" + client.string(), "CUPS_SERVERROOT=" + client.string(),
                          "ipptool", "-T", "20", "-tv", "-f", (documents / d.file).string(), "-d",
                          std::string("filetype=") + d.type, uri,
                          "/usr/share/cups/ipptool/print-job-and-wait.test"},
                         "", &out),
              0)
        << out << service.log();
    const std::string arrived = printed::newPrinterFile(printerQueue, before);
    ASSERT_FALSE(arrived.empty()) << "nothing arrived\n" << printed::describePrinter(printerQueue) << service.log();
    EXPECT_EQ(printed::pdfInfo(arrived).pages, d.pages);
  }
  service.signal(SIGINT);
  EXPECT_TRUE(maintest::exitedWithZero(service.finish(20000)));
}

}  // namespace
