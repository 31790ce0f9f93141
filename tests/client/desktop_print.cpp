// Print mode end to end: the built desktop program runs under a local
// account of lpadmin with folders of its own, the real service hands it a
// phone's Print-Job for a printer of the computer, and the desktop prints it
// on the CUPS queue as that account; the PDF reaches the test printer and
// the IPP job completes. A printer of the desktop's own that keeps documents
// in a folder gets the file there as the account's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "airprint/spooler/fixtures.h"
#include "core/utility.h"
#include "data/model.h"
#include "data/printer.h"
#include "integration/ipp_service.h"
#include "integration/observer.h"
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
  // own home and `extra` variables after them; its standard error goes to
  // `log` (the file `logName`). Without `runtime` it has no XDG_RUNTIME_DIR.
  static bool startDesktop(const std::vector<std::string>& extra = {}, bool runtime = true,
                           const std::string& logName = "desk.log") {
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
    if (!runtime) std::erase_if(variables, [](const std::string& v) { return v.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
    variables.insert(variables.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(PB_DESKTOP_PROGRAM), nullptr};
    log = program->box.root / logName;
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

  // This process writes rows into a new database where the desktop opens
  // its own; a desktop that ran before left one of the account's.
  static void openDeskDatabase() {
    static bool opened = false;
    if (opened) return;
    const fs::path data = home / ".local" / "share";
    fs::remove_all(data / "Pressbridge");
    fs::create_directories(data);
    setenv("PB_LOCAL_APPDATA", data.c_str(), 1);
    ASSERT_EQ(pressbridge::model::manager::instance().applicationWillInitialize(), 0);
    opened = true;
  }
  // The desktop's copies to open or print, in its spool folder.
  static fs::path deskCopies() { return deskSpool() / "copies"; }
  // The desktop's spool folder in the account's data folder.
  static fs::path deskSpool() { return home / ".local" / "share" / "Pressbridge" / "{501201E7-E925-4623-9F70-3F944DA46F7B}"; }
  // A printer of the desktop's own table, written by this process.
  static pressbridge::smart_ptr<pressbridge::model::printer> storeDeskPrinter(const std::string& name, int action,
                                                                             const fs::path& directory) {
    const std::string host = pressbridge::hostName().utf8();
    pressbridge::smart_ptr<pressbridge::model::printer> p(new pressbridge::model::printer());
    p->uuid = pressbridge::createUUID();
    p->setName(pressbridge::ustring(name));
    p->setDisplayName("\xEE\x80\x8C" + name + " " + std::to_string(getpid()) + " @ " + host);
    p->setLocation(pressbridge::ustring("Pressbridge @ " + host));
    p->formats = pressbridge::model::printer::defaultFormats();
    for (const auto& m : pressbridge::model::media::defaultMedia())
      p->media.push_back(pressbridge::model::media_ptr(new pressbridge::model::media(*m)));
    p->action = action;
    if (!directory.empty()) p->setDirectory(pressbridge::ustring(directory.string()));
    p->modified = true;
    return p->save() ? p : pressbridge::smart_ptr<pressbridge::model::printer>();
  }
  static int sendToDesk(const pressbridge::model::printer& p, const fs::path& document, const std::string& format,
                        std::string* out) {
    return ipptool({"-tv", "-f", document.string(), "-d", "filetype=" + format,
                    "ipp://127.0.0.1:" + std::to_string(port) + "/printer/" + p.uuid,
                    ipptoolFiles + "print-job-and-wait.test"},
                   out);
  }
  static std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  // The service's rows of the jobs of one printer, oldest first.
  static std::vector<Json::Value> jobsOf(const std::string& printerUUID) {
    std::string text;
    runCommand({"curl", "-s", "-H", "Content-Type: application/json",
                "http://127.0.0.1:" + std::to_string(port) + "/job"},
               "", &text);
    Json::Value list;
    std::vector<Json::Value> found;
    if (!Json::Reader().parse(text, list) || !list.isArray()) return found;
    for (const Json::Value& j : list)
      if (j["printerID"].asString() == printerUUID) found.push_back(j);
    std::stable_sort(found.begin(), found.end(), [](const Json::Value& a, const Json::Value& b) {
      return a["timeAtCreation"].asInt64() < b["timeAtCreation"].asInt64();
    });
    return found;
  }
  // The state of the printer's last job once it is `state`; what it was
  // when the time ran out otherwise.
  static int lastJobState(const std::string& printerUUID, int state, int seconds) {
    int now = 0;
    for (int i = 0; i < seconds * 10; ++i) {
      const auto jobs = jobsOf(printerUUID);
      now = jobs.empty() ? 0 : jobs.back()["state"].asInt();
      if (now == state) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return now;
  }
  // The service again, with these variables; the desktop reconnects.
  static bool restartService(const std::vector<std::string>& extra) {
    link.reset();
    program->extra = extra;
    started = program->start();
    if (!started) return false;
    link = std::make_unique<integration::observer>(rows);
    return link->connect() && call(R"({"method":"observe","params":[true],"id":1})", 1) && waitForRows(testQueues);
  }
  // CUPS jobs of the queue that the desktop's account owns, in any state.
  static size_t deskJobsAtCups() {
    std::string jobs;
    runCommand({"lpstat", "-W", "all", "-o", queue}, "", &jobs);
    size_t n = 0;
    for (size_t at = 0; (at = jobs.find(" " + desk + " ", at)) != std::string::npos; at += desk.size()) ++n;
    return n;
  }
  static size_t filesIn(const fs::path& folder) {
    std::error_code e;
    size_t n = 0;
    for (auto it = fs::directory_iterator(folder, e); !e && it != fs::directory_iterator(); ++it) ++n;
    return n;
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
  // The desktop's own copy went with the print.
  EXPECT_TRUE(fs::is_empty(deskCopies())) << readText(log);
}

// The desktop's own table holds a printer that keeps documents in a folder
// of the account; the desktop publishes it at its connect, and a phone's job
// for it lands in that folder byte for byte, in a file of the account, under
// the service's name for it ("Device User" on: the job's user in it); a name
// the folder holds already gets "-1".
TEST_F(desktopPrint, aFolderPrinterKeepsThePhonesDocumentAsTheAccount) {
  stopDesktop();
  const fs::path folder = home / "Scans";
  fs::create_directories(folder);
  openDeskDatabase();
  auto scans = storeDeskPrinter("pb-scans", pressbridge::model::actionKeep, folder);
  ASSERT_TRUE(scans);
  ASSERT_EQ(runCommand({"chown", "-R", desk, home.string()}), 0);
  ASSERT_TRUE(call(R"({"method":"saveAttributes","params":[{"filenameGenerationFlags":1}],"id":40})", 40));

  const fs::path document = program->box.root / "scan.pdf";
  fixtures::makePdf(document.string(), 1, 612, 792);
  chmod(document.c_str(), 0644);
  ASSERT_TRUE(startDesktop());
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();
  ASSERT_TRUE(waitForRows({"pb-scans"})) << readText(log) << program->logText();

  std::string out;
  EXPECT_EQ(sendToDesk(*scans, document, "application/pdf", &out), 0) << out << readText(log) << program->logText();
  EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos) << out;
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(folder)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u) << readText(log) << program->logText();
  EXPECT_EQ(readText(kept[0]), readText(document));
  struct stat st;
  ASSERT_EQ(lstat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_uid), accounts::uidOf(desk));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The account's alone, whatever the service's file showed.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // doc-<seconds since start>+<user>.pdf, as the service named it.
  const std::string user = getpwuid(geteuid())->pw_name;
  const std::string first = kept[0].filename().string();
  const std::string tail = "+" + user + ".pdf";
  ASSERT_EQ(first.rfind("doc-", 0), 0u) << first;
  ASSERT_GT(first.size(), tail.size());
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail) << first;
  EXPECT_NE(program->logText().find("setting job filename to '" + (spoolFolder() / first).string() + "'"),
            std::string::npos) << program->logText();

  // The names of the next minute are taken: the second job gets "-1".
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::set<std::string> planted = namesIn(folder);
  for (long t = now.tv_sec - 1; t <= now.tv_sec + 60; ++t) {
    const std::string name = "doc-" + std::to_string(t) + tail;
    if (planted.insert(name).second) std::ofstream(folder / name) << "planted";
  }
  EXPECT_EQ(sendToDesk(*scans, document, "application/pdf", &out), 0) << out << readText(log);
  std::set<std::string> added;
  for (const std::string& name : namesIn(folder))
    if (!planted.count(name)) added.insert(name);
  ASSERT_EQ(added.size(), 1u) << readText(log);
  const std::string second = *added.begin();
  // Before the extension, as the service puts it.
  const std::string suffix = "+" + user + "-1.pdf";
  ASSERT_GT(second.size(), suffix.size());
  EXPECT_EQ(second.substr(second.size() - suffix.size()), suffix) << second;
  EXPECT_EQ(readText(folder / second), readText(document));
  EXPECT_TRUE(call(R"({"method":"saveAttributes","params":[{"filenameGenerationFlags":0}],"id":41})", 41));
}

// "Open On My PC" (the desktop's printer that opens documents with the
// account's default program) opens every format it lists; the copies wait
// in a folder of their own in the desktop's data folder, where copies older
// than a day go at the next start. Nothing else goes: not a kept document
// of the same age in the Default folder.
TEST_F(desktopPrint, everyFormatOfOpenOnMyPCOpens) {
  stopDesktop();
  openDeskDatabase();
  auto open = storeDeskPrinter("open_on_my_pc", pressbridge::model::actionOpen, fs::path());
  ASSERT_TRUE(open);
  // The account's desktop: a recorder is its default for every format.
  const fs::path calls = home / "calls";
  const fs::path recorder = home / "recorder";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << calls.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  fs::create_directories(home / ".local" / "share" / "applications");
  std::ofstream(home / ".local" / "share" / "applications" / "pb-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " %f\n";
  std::ofstream mime(home / ".config" / "mimeapps.list");
  mime << "[Default Applications]\n";
  for (const char* type : {"application/pdf", "image/jpeg", "image/png", "application/octet-stream", "text/plain"})
    mime << type << "=pb-recorder.desktop\n";
  mime.close();
  // A copy of two days ago goes at the start, one of an hour ago stays, and
  // so do a kept document and a file of the spool folder of that age.
  const auto ago = [](int hours) { return fs::file_time_type::clock::now() - std::chrono::hours(hours); };
  const fs::path kept = home / "Pressbridge" / "doc-7.pdf";
  fs::create_directories(deskCopies());
  fs::create_directories(kept.parent_path());
  for (const fs::path& f : {deskCopies() / "doc-1.pdf", deskCopies() / "doc-2.pdf", kept, deskSpool() / "doc-3.pdf"})
    std::ofstream(f) << f.filename().string();
  for (const fs::path& f : {deskCopies() / "doc-1.pdf", kept, deskSpool() / "doc-3.pdf"}) fs::last_write_time(f, ago(48));
  fs::last_write_time(deskCopies() / "doc-2.pdf", ago(1));
  ASSERT_EQ(runCommand({"chown", "-R", desk, home.string()}), 0);

  const fs::path documents = program->box.root / "formats";
  fs::create_directories(documents);
  fixtures::makePdf((documents / "doc.pdf").string(), 1, 612, 792);
  fixtures::makeJpeg((documents / "doc.jpg").string(), 64, 48);
  fixtures::makePng((documents / "doc.png").string(), 32, 24);
  const char raw[] = "raw \0\1\2\3 printer data";
  std::ofstream(documents / "doc.prn", std::ios::binary).write(raw, sizeof raw - 1);
  fs::permissions(documents, fs::perms::all);
  // xdg-open asks for a display before it looks up a default.
  ASSERT_TRUE(startDesktop({"DISPLAY=:0"}));
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();
  ASSERT_TRUE(waitForRows({"open_on_my_pc"})) << readText(log) << program->logText();
  EXPECT_FALSE(fs::exists(deskCopies() / "doc-1.pdf"));
  EXPECT_TRUE(fs::exists(deskCopies() / "doc-2.pdf"));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(deskSpool() / "doc-3.pdf"));

  const struct {
    const char* file;
    const char* format;
    const char* extension;
  } formats[] = {{"doc.pdf", "application/pdf", ".pdf"},
                 {"doc.jpg", "image/jpeg", ".jpg"},
                 {"doc.png", "image/png", ".png"},
                 {"doc.prn", "application/octet-stream", ".prn"}};
  size_t opened = 0;
  for (const auto& f : formats) {
    SCOPED_TRACE(f.format);
    std::string out;
    EXPECT_EQ(sendToDesk(*open, documents / f.file, f.format, &out), 0) << out << readText(log);
    EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos) << out << readText(log);
    // The program may start after the reply.
    ++opened;
    bool recorded = false;
    for (int i = 0; i < 200 && !recorded; ++i) {
      const std::string seen = readText(calls);
      recorded = static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n')) >= opened;
      if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(recorded) << readText(calls) << readText(log);
    std::string last = readText(calls);
    if (!last.empty()) last.pop_back();
    last = last.substr(last.find_last_of('\n') + 1);
    EXPECT_EQ(fs::path(last).parent_path(), deskCopies()) << last;
    EXPECT_EQ(fs::path(last).extension(), f.extension) << last;
    EXPECT_EQ(readText(last), readText(documents / f.file)) << last;
  }
}

// A printer that keeps documents without a folder of its own (every
// printer made with "+" until its folder is set) keeps them in the Default
// folder, "Pressbridge" in the account's documents folder, made when first
// needed; where that cannot be written the job ends aborted, never
// completed without a copy.
TEST_F(desktopPrint, aKeepPrinterWithoutAFolderKeepsInTheDefaultFolder) {
  stopDesktop();
  openDeskDatabase();
  auto keep = storeDeskPrinter("pb-default", pressbridge::model::actionKeep, fs::path());
  ASSERT_TRUE(keep);
  const fs::path documents = home / "Documents";
  const fs::path folder = documents / "Pressbridge";
  fs::remove_all(documents);
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  ASSERT_EQ(runCommand({"chown", "-R", desk, home.string()}), 0);
  const fs::path document = program->box.root / "keep.pdf";
  fixtures::makePdf(document.string(), 1, 612, 792);
  chmod(document.c_str(), 0644);
  ASSERT_TRUE(startDesktop());
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();
  ASSERT_TRUE(waitForRows({"pb-default"})) << readText(log) << program->logText();

  std::string out;
  EXPECT_EQ(sendToDesk(*keep, document, "application/pdf", &out), 0) << out << readText(log) << program->logText();
  EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos) << out;
  ASSERT_TRUE(fs::is_directory(folder)) << readText(log);
  const std::set<std::string> names = namesIn(folder);
  ASSERT_EQ(names.size(), 1u) << readText(log);
  const std::string name = *names.begin();
  EXPECT_NE(program->logText().find("setting job filename to '" + (spoolFolder() / name).string() + "'"),
            std::string::npos)
      << name << program->logText();
  EXPECT_EQ(readText(folder / name), readText(document));
  struct stat st;
  ASSERT_EQ(lstat((folder / name).c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_uid), accounts::uidOf(desk));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A folder the account cannot write: aborted, with the error.
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  chmod(folder.c_str(), 0755);
  sendToDesk(*keep, document, "application/pdf", &out);
  EXPECT_NE(out.find("status-code = server-error-internal-error"), std::string::npos) << out;
  EXPECT_NE(out.find("The printer's folder cannot be written."), std::string::npos) << out;
  EXPECT_TRUE(desktopLogs("CopyFile() failed: 5", 10)) << readText(log);
  const std::string service = program->logText();
  const std::string said = "setting job filename to '";
  const size_t at = service.rfind(said);
  ASSERT_NE(at, std::string::npos);
  const std::string failed = service.substr(at + said.size(), service.find('\'', at + said.size()) - at - said.size());
  EXPECT_EQ(namesIn(folder), names);
  std::string jobs;
  ASSERT_EQ(runCommand({"curl", "-s", "-H", "Content-Type: application/json",
                        "http://127.0.0.1:" + std::to_string(port) + "/job"},
                       "", &jobs),
            0);
  Json::Value list;
  ASSERT_TRUE(Json::Reader().parse(jobs, list)) << jobs;
  int state = 0;
  for (const Json::Value& j : list)
    if (j["filename"].asString() == failed) state = j["state"].asInt();
  EXPECT_EQ(state, 8) << failed << "\n" << jobs;
  stopDesktop();
  fs::remove_all(documents);
  fs::remove(home / ".config" / "user-dirs.dirs");
}

// A desktop program that has stopped after the "print" request went out:
// the phone's Print-Job is answered in time (the real bound) with the job
// processing; once the desktop runs again it performs the job once, and
// the row follows to completed. Kept in a folder, and printed on a queue.
TEST_F(desktopPrint, aStoppedDesktopIsAnsweredInTimeAndItsJobEndsOnceItRuns) {
  stopDesktop();
  openDeskDatabase();
  const fs::path folder = home / "Slow";
  fs::create_directories(folder);
  auto keep = storeDeskPrinter("pb-slow", pressbridge::model::actionKeep, folder);
  ASSERT_TRUE(keep);
  ASSERT_EQ(runCommand({"chown", "-R", desk, home.string()}), 0);
  const fs::path document = program->box.root / "slow.pdf";
  fixtures::makePdf(document.string(), 1, 612, 792);
  chmod(document.c_str(), 0644);
  ASSERT_TRUE(startDesktop());
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();
  ASSERT_TRUE(waitForRows({"pb-slow"})) << readText(log) << program->logText();

  const struct {
    const char* name;
    bool onPaper;
  } cases[] = {{"kept in a folder", false}, {"printed on the computer's queue", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printerUUID = c.onPaper ? rows.at(queue)["uuid"].asString() : keep->uuid;
    const std::string uri = c.onPaper ? uriOf(queue) : "ipp://127.0.0.1:" + std::to_string(port) + "/printer/" + keep->uuid;
    const size_t keptBefore = filesIn(folder), cupsBefore = deskJobsAtCups();
    const printed::FileTimes paperBefore = printed::printerFiles(queue);
    ASSERT_EQ(kill(desktop, SIGSTOP), 0);
    std::string out;
    const auto sent = std::chrono::steady_clock::now();
    // ipptool's own wait is longer than the bound.
    const int code = ipptool({"-T", "60", "-tv", "-f", document.string(), "-d", "filetype=application/pdf", uri,
                              ipptoolFiles + "print-job.test"},
                             &out);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    const int answeredState = lastJobState(printerUUID, 5, 1);
    kill(desktop, SIGCONT);
    EXPECT_EQ(code, 0) << out << program->logText();
    EXPECT_NE(out.find("status-code = successful-ok"), std::string::npos) << out;
    EXPECT_NE(out.find("job-state (enum) = processing"), std::string::npos) << out;
    EXPECT_LT(waited.count(), 35000);
    EXPECT_GE(waited.count(), 29000) << "answered before the bound: the desktop was not stopped";
    EXPECT_EQ(answeredState, 5);
    EXPECT_EQ(lastJobState(printerUUID, 9, 60), 9) << readText(log) << program->logText();
    if (c.onPaper) {
      EXPECT_FALSE(printed::newPrinterFile(queue, paperBefore).empty()) << printed::describePrinter(queue);
      size_t printedCopies = 0;
      for (const auto& [name, time] : printed::printerFiles(queue)) {
        auto was = paperBefore.find(name);
        if (was == paperBefore.end() || was->second != time) ++printedCopies;
      }
      EXPECT_EQ(printedCopies, 1u) << printed::describePrinter(queue);
      EXPECT_EQ(deskJobsAtCups(), cupsBefore + 1);
    } else {
      EXPECT_EQ(filesIn(folder), keptBefore + 1) << readText(log);
    }
  }
}

// A desktop killed before it could start the request: the job ends
// aborted once the desktop has not come back in time (a short bound here),
// the phone hears an error, and nothing is kept or printed later, also
// when the desktop program starts again.
TEST_F(desktopPrint, aDesktopKilledBeforeItStartsPerformsNothingAndTheJobIsAborted) {
  stopDesktop();
  ASSERT_TRUE(restartService({"PB_PRINT_ORPHAN_MS=3000"})) << program->logText();
  openDeskDatabase();
  const fs::path folder = home / "Killed";
  fs::create_directories(folder);
  auto keep = storeDeskPrinter("pb-killed", pressbridge::model::actionKeep, folder);
  ASSERT_TRUE(keep);
  ASSERT_EQ(runCommand({"chown", "-R", desk, home.string()}), 0);
  const fs::path document = program->box.root / "killed.pdf";
  fixtures::makePdf(document.string(), 1, 612, 792);
  chmod(document.c_str(), 0644);

  const struct {
    const char* name;
    bool onPaper;
  } cases[] = {{"a keep printer", false}, {"the computer's queue", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(startDesktop());
    ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();
    ASSERT_TRUE(waitForRows({"pb-killed"})) << readText(log) << program->logText();
    const std::string printerUUID = c.onPaper ? rows.at(queue)["uuid"].asString() : keep->uuid;
    const std::string uri = c.onPaper ? uriOf(queue) : "ipp://127.0.0.1:" + std::to_string(port) + "/printer/" + keep->uuid;
    const size_t keptBefore = filesIn(folder), cupsBefore = deskJobsAtCups();
    // The service's log tells when the job is stored and handed on: no
    // other program may start while the phone's runs, or it holds the
    // phone's output pipe.
    const auto stored = [&] {
      const std::string text = program->logText();
      size_t n = 0;
      for (size_t at = 0; (at = text.find("setting job filename to", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    const size_t storedBefore = stored();
    ASSERT_EQ(kill(desktop, SIGSTOP), 0);
    std::string out;
    int code = -1;
    std::thread phone([&] {
      code = ipptool({"-T", "60", "-tv", "-f", document.string(), "-d", "filetype=application/pdf", uri,
                      ipptoolFiles + "print-job.test"},
                     &out);
    });
    // The request is out once the job is stored and a moment has passed.
    for (int i = 0; i < 100 && stored() == storedBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(stored(), storedBefore);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(desktop, SIGKILL);
    int status;
    waitpid(desktop, &status, 0);
    desktop = -1;
    phone.join();
    const auto tail = [](const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); };
    EXPECT_NE(code, 0) << out;
    EXPECT_NE(out.find("server-error-internal-error"), std::string::npos) << out << tail(program->logText());
    EXPECT_EQ(lastJobState(printerUUID, 8, 10), 8) << tail(program->logText());
    EXPECT_NE(program->logText().find("did not come back within 3000 ms"), std::string::npos) << program->logText();

    // Started again, the program has nothing of the old request.
    ASSERT_TRUE(startDesktop());
    ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(filesIn(folder), keptBefore) << readText(log);
    EXPECT_EQ(deskJobsAtCups(), cupsBefore);
    EXPECT_EQ(lastJobState(printerUUID, 8, 1), 8);
    stopDesktop();
  }
  ASSERT_TRUE(restartService({})) << program->logText();
}

// A keep printer whose folder has gone: the phone's job gets an error that
// says why, the job is aborted, and the desktop tells its user from the
// icon, naming the printer and the document.
TEST_F(desktopPrint, aKeepPrinterWhoseFolderWentFailsAndTellsTheUser) {
  stopDesktop();
  openDeskDatabase();
  const fs::path folder = home / "Gone";
  fs::create_directories(folder);
  auto keep = storeDeskPrinter("pb-gone", pressbridge::model::actionKeep, folder);
  ASSERT_TRUE(keep);
  ASSERT_EQ(runCommand({"chown", "-R", desk, home.string()}), 0);
  const fs::path document = program->box.root / "gone.pdf";
  fixtures::makePdf(document.string(), 1, 612, 792);
  chmod(document.c_str(), 0644);
  ASSERT_TRUE(startDesktop());
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log) << program->logText();
  ASSERT_TRUE(waitForRows({"pb-gone"})) << readText(log) << program->logText();
  fs::remove_all(folder);

  std::string out;
  EXPECT_NE(sendToDesk(*keep, document, "application/pdf", &out), 0) << out;
  EXPECT_NE(out.find("status-code = server-error-internal-error"), std::string::npos) << out;
  EXPECT_NE(out.find("The printer's folder does not exist."), std::string::npos) << out;
  EXPECT_EQ(lastJobState(keep->uuid, 8, 5), 8);
  EXPECT_TRUE(desktopLogs("Pressbridge could not keep a document", 10)) << readText(log);
  const std::string said = readText(log);
  EXPECT_NE(said.find("pb-gone " + std::to_string(getpid())), std::string::npos) << said;
  EXPECT_NE(said.find(folder.string() + " does not exist"), std::string::npos) << said;
  stopDesktop();
}

// Without XDG_RUNTIME_DIR, where another account made the fallback folder
// pressbridge-<uid> in the temporary folder, the program says why and runs
// on a folder of its own.
TEST_F(desktopPrint, aRuntimeFolderOfAnotherAccountIsPassedOver) {
  stopDesktop();
  const fs::path tmp = home / "tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(runCommand({"chown", desk, tmp.string()}), 0);
  const fs::path taken = tmp / ("pressbridge-" + std::to_string(accounts::uidOf(desk)));
  fs::remove_all(taken);
  fs::create_directories(taken);
  chmod(taken.c_str(), 0700);  // root's
  ASSERT_TRUE(startDesktop({}, false));
  EXPECT_TRUE(desktopLogs("connected to the service")) << readText(log);
  EXPECT_NE(readText(log).find("another account made it"), std::string::npos) << readText(log);
  struct stat st;
  ASSERT_EQ(lstat((taken.string() + "-1").c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_uid), accounts::uidOf(desk));
  stopDesktop();
  fs::remove_all(taken);
}

// Another account made pressbridge-<uid> and every fallback name: the
// program runs on a folder in the account's data folder, which holds the
// single-instance lock, so a second start of the account is still refused
// and says why.
TEST_F(desktopPrint, aSecondStartIsRefusedWhenEveryRuntimeFolderIsTaken) {
  stopDesktop();
  const fs::path tmp = home / "tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(runCommand({"chown", desk, tmp.string()}), 0);
  const std::string base = (tmp / ("pressbridge-" + std::to_string(accounts::uidOf(desk)))).string();
  std::vector<fs::path> taken;
  for (int n = 0; n <= 9; ++n) {
    taken.push_back(n == 0 ? base : base + "-" + std::to_string(n));
    fs::remove_all(taken.back());
    fs::create_directories(taken.back());
    chmod(taken.back().c_str(), 0700);  // root's
  }
  ASSERT_TRUE(startDesktop({}, false));
  ASSERT_TRUE(desktopLogs("connected to the service")) << readText(log);
  EXPECT_NE(readText(log).find("pressbridge-runtime instead"), std::string::npos) << readText(log);
  const pid_t first = desktop;
  const fs::path firstLog = log;

  ASSERT_TRUE(startDesktop({}, false, "desk-second.log"));
  const pid_t second = desktop;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 300 && !(ended = waitpid(second, &status, WNOHANG) == second); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string said = readText(log);
  desktop = ended ? -1 : second;
  stopDesktop();
  desktop = first;
  log = firstLog;
  EXPECT_TRUE(ended) << said;
  EXPECT_NE(said.find("Pressbridge already runs for this account"), std::string::npos) << said;
  EXPECT_EQ(said.find("connected to the service"), std::string::npos) << said;
  EXPECT_EQ(kill(first, 0), 0) << "the first program ended";
  stopDesktop();
  for (const fs::path& t : taken) fs::remove_all(t);
}

}  // namespace
