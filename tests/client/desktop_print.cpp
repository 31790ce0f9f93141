// Print mode end to end: the built desktop program runs under a local
// account of lpadmin with folders of its own, the real service hands it a
// phone's Print-Job for a printer of the computer, and the desktop prints it
// on the CUPS queue as that account; the PDF reaches the test printer and
// the IPP job completes. A printer of the desktop's own that keeps documents
// in a folder gets the file there as the account's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "airprint/spooler/fixtures.h"
#include "core/utility.h"
#include "data/model.h"
#include "data/printer.h"
#include "integration/ipp_service.h"
#include "platform/gdi32/printed_output.h"

using namespace ipptest;

extern char** environ;

namespace {

const std::string queue = "pressbridge-color";

using maintest::readText;

class desktopPrint : public ippService {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    ippService::SetUpTestSuite();
    if (!started) return;
    desk = "pbdesk" + std::to_string(getpid());
    deskMade = accounts::make(desk, "lpadmin");
    // The folders above the service's data folder let everyone through, as
    // /var/lib does; the job's own file is opened to the desktop's account
    // alone while its request lasts.
    chmod(program->box.root.c_str(), 0711);
    chmod((program->box.root / "common").c_str(), 0711);
    home = program->box.root / "desk-home";
    fs::create_directories(home);
    chown(home.c_str(), static_cast<uid_t>(accounts::uidOf(desk)), static_cast<gid_t>(-1));
    chmod(home.c_str(), 0700);
  }
  static void TearDownTestSuite() {
    stopDesktop();
    ippService::TearDownTestSuite();
    if (deskMade) accounts::remove(desk);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
    ippService::SetUp();
    ASSERT_TRUE(deskMade) << "useradd " << desk;
  }

  // The built program as the account, with HOME and the XDG folders in its
  // own home; its standard error goes to `log`.
  static bool startDesktop() {
    std::vector<std::string> variables;
    static const char* const replaced[] = {"PB_", "XDG_", "HOME=", "TMPDIR=", "ASAN_OPTIONS=", "DISPLAY=",
                                           "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      bool keep = true;
      for (const char* prefix : replaced) keep = keep && entry.rfind(prefix, 0) != 0;
      if (keep) variables.push_back(entry);
    }
    const std::string h = home.string();
    variables.insert(variables.end(),
                     {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
                      "XDG_CACHE_HOME=" + h + "/.cache", "XDG_RUNTIME_DIR=" + h + "/run", "TMPDIR=" + h + "/tmp",
                      "PB_COMMON_APPDATA=" + (program->box.root / "common").string(), "QT_QPA_PLATFORM=offscreen",
                      "ASAN_OPTIONS=detect_leaks=0"});
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(PB_DESKTOP_PROGRAM), nullptr};
    log = program->box.root / "desk.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    desktop = fork();
    if (desktop == 0) {
      dup2(out, 1);
      dup2(out, 2);
      if (!accounts::become(desk)) _exit(120);
      for (const char* sub : {"/.config", "/.local", "/.local/share", "/.cache", "/run", "/tmp"})
        mkdir((h + sub).c_str(), 0700);
      execve(argv[0], argv, envp.data());
      _exit(121);
    }
    close(out);
    return desktop > 0;
  }
  static void stopDesktop() {
    if (desktop <= 0) return;
    kill(desktop, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(desktop, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(desktop, &status, WNOHANG) == 0) {
      kill(desktop, SIGKILL);
      waitpid(desktop, &status, 0);
    }
    desktop = -1;
  }
  // The desktop's log once it holds `line`; false when it ended or the
  // time is up.
  static bool desktopLogs(const std::string& line, int seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readText(log).find(line) != std::string::npos) return true;
      int status;
      if (waitpid(desktop, &status, WNOHANG) == desktop) {
        desktop = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline std::string desk;
  static inline bool deskMade = false;
  static inline fs::path home, log;
  static inline pid_t desktop = -1;
};

TEST_F(desktopPrint, aPhonesJobForAComputerPrinterIsPrintedByTheDesktop) {
  const fs::path document = program->box.root / "doc.pdf";
  fixtures::makePdf(document.string(), 2, 612, 792);
  chmod(document.c_str(), 0644);
  ASSERT_TRUE(startDesktop());
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();

  const printed::FileTimes before = printed::printerFiles(queue);
  std::string out;
  EXPECT_EQ(ipptool({"-tv", "-f", document.string(), "-d", "filetype=application/pdf", uriOf(queue),
                     ipptoolFiles + "print-job-and-wait.test"},
                    &out),
            0)
      << out << readText(log) << program->logText() << printed::describePrinter(queue);
  EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos) << out;
  EXPECT_EQ(printed::pdfInfo(printed::newPrinterFile(queue, before)).pages, 2)
      << readText(log) << printed::describePrinter(queue);

  // The desktop printed it, not the service: CUPS names the desktop's
  // account as the job's owner.
  std::string jobs;
  runCommand({"lpstat", "-W", "completed", "-o", queue}, "", &jobs);
  EXPECT_NE(jobs.find(" " + desk + " "), std::string::npos) << jobs << readText(log);
}

// The desktop's own table holds a printer that keeps documents in a folder
// of the account; the desktop publishes it at its connect, and a phone's job
// for it lands in that folder byte for byte, in a file of the account.
TEST_F(desktopPrint, aFolderPrinterKeepsThePhonesDocumentAsTheAccount) {
  stopDesktop();
  const fs::path folder = home / "Scans";
  const fs::path data = home / ".local" / "share";
  fs::create_directories(folder);
  // This process writes the row into a new database where the desktop
  // opens its own; a desktop that ran before left one of the account's.
  fs::remove_all(data / "Pressbridge");
  fs::create_directories(data);
  setenv("PB_LOCAL_APPDATA", data.c_str(), 1);
  ASSERT_EQ(pressbridge::model::manager::instance().applicationWillInitialize(), 0);
  const std::string host = pressbridge::hostName().utf8();
  pressbridge::smart_ptr<pressbridge::model::printer> scans(new pressbridge::model::printer());
  scans->uuid = pressbridge::createUUID();
  scans->setName(pressbridge::ustring("pb-scans"));
  scans->setDisplayName("\xEE\x80\x8C" "Scans " + std::to_string(getpid()) + " @ " + host);
  scans->setLocation(pressbridge::ustring("Pressbridge @ " + host));
  scans->formats = pressbridge::model::printer::defaultFormats();
  for (const auto& m : pressbridge::model::media::defaultMedia())
    scans->media.push_back(pressbridge::model::media_ptr(new pressbridge::model::media(*m)));
  scans->action = pressbridge::model::actionKeep;
  scans->setDirectory(pressbridge::ustring(folder.string()));
  scans->modified = true;
  ASSERT_TRUE(scans->save());
  ASSERT_EQ(runCommand({"chown", "-R", desk, home.string()}), 0);

  const fs::path document = program->box.root / "scan.pdf";
  fixtures::makePdf(document.string(), 1, 612, 792);
  chmod(document.c_str(), 0644);
  ASSERT_TRUE(startDesktop());
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();
  ASSERT_TRUE(waitForRows({"pb-scans"})) << readText(log) << program->logText();

  std::string out;
  EXPECT_EQ(ipptool({"-tv", "-f", document.string(), "-d", "filetype=application/pdf",
                     "ipp://127.0.0.1:" + std::to_string(port) + "/printer/" + scans->uuid,
                     ipptoolFiles + "print-job-and-wait.test"},
                    &out),
            0)
      << out << readText(log) << program->logText();
  EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos) << out;
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(folder)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u) << readText(log) << program->logText();
  EXPECT_EQ(readText(kept[0]), readText(document));
  struct stat st;
  ASSERT_EQ(lstat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_uid), accounts::uidOf(desk));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
