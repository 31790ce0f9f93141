// The spooler's actions on files: the spool folder, job file names, copies
// into a printer's folder, opening with a program, formats it cannot print
// and cancels that need no print job.
#include <windows.h>
#include <mmsystem.h>
#include <sys/stat.h>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include "airprint/spooler/spooler_win32.h"
#include "core/stderr_capture.h"
#include "fixtures.h"

using namespace pressbridge;

namespace {

// Runs the spooler's single instance on files in temporary folders and checks the error, state and
// id it reports, as well as what happened to the files. The helpers build a printer and a job,
// pass them to print and gather the callback's values in an Outcome. printNow serves actions that
// finish inside print, and printAndWait turns the run loop for those that start a program. In
// these tests state 9 goes with success and 8 with failure. The start values differ from every
// expected result, so a callback that never came can't look like a success.
struct Outcome {
  int error = -2, state = 0, id = -1;
};

// The callback writes into this function's locals, so use it only for actions that call back
// before print returns. Jobs that start a program need printAndWait.
Outcome printNow(smart_ptr<model::printer> p, smart_ptr<model::job> j) {
  Outcome o;
  bool done = false;
  spooler_impl::instance().print(p, j, [&](int e, int s, int id) {
    o = Outcome{e, s, id};
    done = true;
  });
  EXPECT_TRUE(done);  // these actions complete before print returns
  return o;
}

// The directory matters to actionKeep and the program to actionOpen, where an empty program means
// the desktop's own handler.
smart_ptr<model::printer> printerWith(int action, const std::string& directory, const std::string& program = "") {
  smart_ptr<model::printer> p(new model::printer());
  p->action = action;
  p->setDirectory(ustring(directory));
  p->setActionParam(ustring(program));
  return p;
}

// The file need not exist: some tests name one that is never written.
smart_ptr<model::job> jobOf(const std::string& file, const char* format = "application/pdf") {
  smart_ptr<model::job> j(new model::job());
  j->setFilename(ustring(file));
  j->setFormat(ustring(format));
  return j;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The data folder is shared by the whole suite, because the spooler is one instance with one spool
// folder. The work folder is made and removed with each test's fixture object, so files can't leak
// from one test into the next.
class SpoolerActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("PB_COMMON_APPDATA", data.path.c_str(), 1); }
  static fixtures::folder data;
  fixtures::folder work{"spooler-actions"};
};
fixtures::folder SpoolerActions::data{"spooler-actions-data"};

}  // namespace

TEST_F(SpoolerActions, TheSpoolFolderIsOwnerOnlyInTheDataFolder) {
  spooler_impl& s = spooler_impl::instance();
  // An ASSERT, since the checks below make sense only with a spool folder that was set up.
  ASSERT_EQ(s.needsInitialization, 0);
  const std::string folder = s.spoolFolder().utf8();
  EXPECT_EQ(folder, data.path + "/PressbridgeService/{501201E7-E925-4623-9F70-3F944DA46F7B}");
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link in the folder's place would not pass with
  // its target's mode.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opens the folder to everyone first, to show that applyPermissions tightens a folder that
  // already exists.
  chmod(folder.c_str(), 0777);
  EXPECT_TRUE(spooler_impl::applyPermissions(s.spoolFolder().wide.c_str()));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string name = s.uniqueName(ustring("doc")).utf8();
  // The suffix is the millisecond counter in whole seconds: at 12345 ms the name is "doc-12".
  EXPECT_EQ(name, "doc-" + std::to_string(timeGetTime() / 1000));
}

TEST_F(SpoolerActions, CopiesIntoThePrinterFolderUnderAFreeName) {
  const std::string target = work.file("target");
  mkdir(target.c_str(), 0755);
  fixtures::writeText(target + "/doc-1.pdf", "taken");
  // Takes "doc-1.pdf" and numbers 0 to 4, which leaves " (5)" as the first free name. The number
  // goes before the extension.
  for (int n = 0; n < 5; ++n) fixtures::writeText(target + "/doc-1 (" + std::to_string(n) + ").pdf", "taken");
  const std::string document = work.file("doc-1.pdf");
  fixtures::writeText(document, "new");
  Outcome o = printNow(printerWith(model::actionKeep, target), jobOf(document));
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.id, 0);
  EXPECT_FALSE(exists(document));  // moved out of the spool folder
  EXPECT_TRUE(exists(target + "/doc-1 (5).pdf"));

  // Up to " (99)", which is taken without a test; when it exists the copy fails.
  for (int n = 5; n <= 99; ++n) fixtures::writeText(target + "/doc-1 (" + std::to_string(n) + ").pdf", "taken");
  // The first print moved the document away, so it has to be written again.
  fixtures::writeText(document, "newer");
  stderrCapture captured;
  o = printNow(printerWith(model::actionKeep, target), jobOf(document));
  EXPECT_NE(captured.finish().find("CopyFile() failed: 80"), std::string::npos);
  EXPECT_EQ(o.error, int(ERROR_FILE_EXISTS));
  EXPECT_EQ(o.state, 8);
  EXPECT_TRUE(exists(document));  // stays where it was

  // Without an extension the number goes at the very end, and counting starts at 0.
  const std::string plain = work.file("noextension");
  fixtures::writeText(plain, "x");
  fixtures::writeText(target + "/noextension", "taken");
  o = printNow(printerWith(model::actionKeep, target), jobOf(plain));
  EXPECT_EQ(o.state, 9);
  EXPECT_TRUE(exists(target + "/noextension (0)"));
}

namespace {

// print, then the run loop until the job completes.
Outcome printAndWait(smart_ptr<model::printer> p, smart_ptr<model::job> j, int milliseconds = 30000) {
  Outcome o;
  bool done = false;
  spooler_impl::instance().print(p, j, [&](int e, int s, int id) {
    o = Outcome{e, s, id};
    done = true;
  });
  // A steady clock, so that a change of the system time can't shorten or stretch the wait. The
  // loop runs in 20 ms slices and checks done after each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done && std::chrono::steady_clock::now() < until) runloop::instance()->run(20);
  EXPECT_TRUE(done);
  return o;
}

// The started program is a process of its own and may write its file after the job has completed.
// This tries up to 100 times, 50 ms apart, so about 5 seconds, and returns an empty string if
// nothing came.
std::string firstLine(const std::string& path) {
  std::string seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    std::ifstream in(path);
    std::getline(in, seen);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

}  // namespace

TEST_F(SpoolerActions, OpensWithTheProgramGettingTheExactPath) {
  const std::string out = work.file("args");
  const std::string program = work.file("viewer");
  // The script puts each argument it gets in brackets, so a path split at its spaces would show as
  // several pairs instead of one.
  fixtures::writeText(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " + out + "\n");
  chmod(program.c_str(), 0755);
  // Spaces, quotes, a semicolon and $(x) would be split or expanded if the path went through a
  // shell unquoted.
  const std::string document = work.file("my \"odd\" doc; $(x).pdf");
  fixtures::writeText(document, "%PDF");
  Outcome o = printAndWait(printerWith(model::actionOpen, "", program), jobOf(document));
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(firstLine(out), "[" + document + "]");
}

// A document counts as opened only when its program started and did not
// fail; the reason of a failure is the job's, for the user.
TEST_F(SpoolerActions, AProgramThatDoesNotOpenTheDocumentAbortsTheJob) {
  const std::string failing = work.file("failing");
  fixtures::writeText(failing, "#!/bin/sh\nexit 1\n");
  chmod(failing.c_str(), 0755);
  const std::string staying = work.file("staying");
  const std::string stayingPid = work.file("staying.pid");
  // The shell writes its own process id and exec then turns it into sleep under the same id, so
  // the file names the process to end later.
  fixtures::writeText(staying, "#!/bin/sh\necho $$ > " + stayingPid + "\nexec sleep 10\n");
  chmod(staying.c_str(), 0755);
  const std::string document = work.file("doc.pdf");
  fixtures::writeText(document, "%PDF");
  struct Case {
    std::string program;
    int error, state;
    const char* reason;
  } cases[] = {
      {"/nonexistent/x", int(ERROR_FILE_NOT_FOUND), 8, "The program /nonexistent/x was not found."},
      {failing, -1, 8, "ended with exit code 1."},
      {staying, 0, 9, ""},  // still open when the check ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // A new job for each case, because a failure leaves its reason in the job's stateMessage.
    smart_ptr<model::job> j = jobOf(document);
    stderrCapture captured;
    Outcome o = printAndWait(printerWith(model::actionOpen, "", c.program), j);
    const std::string log = captured.finish();
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.state, c.state);
    EXPECT_EQ(o.id, 0);
    // Searching for an empty reason would match any message, so the successful case is compared
    // with "" instead.
    if (*c.reason) {
      EXPECT_NE(j->stateMessage.find(c.reason), std::string::npos) << j->stateMessage;
      EXPECT_NE(log.find(j->stateMessage), std::string::npos) << log;
    } else {
      EXPECT_EQ(j->stateMessage, "");
    }
  }
  // The staying program outlives its job and is ended here. If no id was written, atoi gives 0,
  // and kill with 0 would signal the test's own process group, hence the test for more than 1.
  const pid_t left = std::atoi(firstLine(stayingPid).c_str());
  if (left > 1) kill(left, SIGKILL);
}

// The desktop's handler (xdg-open, here through gio) with a desktop of the
// test's own: without a program for PDF it fails, with one it opens.
TEST_F(SpoolerActions, TheDesktopHandlerMustFindAProgram) {
  const std::string home = work.file("desktop");
  std::filesystem::create_directories(home + "/data/applications");
  std::filesystem::create_directories(home + "/config");
  std::filesystem::create_directories(home + "/share");
  // Links the system's MIME database into the private share folder, so file types are still
  // recognised while the system's applications stay out of sight.
  std::filesystem::create_symlink("/usr/share/mime", home + "/share/mime");
  // Keeps each variable's old value; was tells one that was unset from one that was set but empty.
  struct saved {
    const char* name;
    std::string value;
    bool was;
  } vars[] = {{"XDG_DATA_HOME"}, {"XDG_DATA_DIRS"}, {"XDG_CONFIG_HOME"}, {"XDG_CONFIG_DIRS"},
              {"XDG_CURRENT_DESKTOP"}, {"DBUS_SESSION_BUS_ADDRESS"}};
  for (saved& v : vars)
    if (const char* now = getenv(v.name)) v.value = now, v.was = true;
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (home + "/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  // This folder is never created, so no system-wide defaults are found there.
  setenv("XDG_CONFIG_DIRS", (home + "/none").c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const std::string document = work.file("doc-7.pdf");
  // A real PDF of one A4 page (595 by 842 points), so its content fits its type as well as its
  // name does.
  fixtures::makePdf(document, 1, 595, 842);
  smart_ptr<model::job> j = jobOf(document);
  stderrCapture captured;
  Outcome o = printAndWait(printerWith(model::actionOpen, ""), j);
  captured.finish();
  EXPECT_EQ(o.error, -1);
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(j->stateMessage, "No program on this computer opens this type of document.");

  const std::string out = work.file("opened");
  const std::string viewer = work.file("pdf-viewer");
  fixtures::writeText(viewer, "#!/bin/sh\necho \"$1\" > " + out + "\n");
  chmod(viewer.c_str(), 0755);
  // Makes the viewer known as a program for PDF; %f stands for the path of the file to open. The
  // mimeapps.list written next makes it the default.
  fixtures::writeText(home + "/data/applications/pb-viewer.desktop",
                      "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer +
                          " %f\nMimeType=application/pdf;\n");
  fixtures::writeText(home + "/config/mimeapps.list", "[Default Applications]\napplication/pdf=pb-viewer.desktop\n");
  // A new job, since the first one still carries its failure message.
  j = jobOf(document);
  o = printAndWait(printerWith(model::actionOpen, ""), j);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(firstLine(out), document);

  // Puts the environment back for later tests in the same process. The checks above are EXPECTs,
  // which don't leave the test early, so a failed one still gets here.
  for (const saved& v : vars) {
    if (v.was) setenv(v.name, v.value.c_str(), 1);
    else unsetenv(v.name);
  }
}

TEST_F(SpoolerActions, QuotingFollowsTheCommandLineRules) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"/a/b.pdf", L"\"/a/b.pdf\""},
      {L"a \"b\"", L"\"a \\\"b\\\"\""},
      {L"c:\\dir\\", L"\"c:\\dir\\\\\""},
      {L"x\\\"y", L"\"x\\\\\\\"y\""},
  };
  for (const Case& c : cases) EXPECT_EQ(spooler_impl::quoteArgument(c.in), c.out);
}

TEST_F(SpoolerActions, OtherFormatsActionsAndCancelsWithoutAPrintJob) {
  stderrCapture captured;
  // The file x is never written, so the job is refused for its format and not for what the file
  // holds.
  Outcome o = printNow(printerWith(model::actionPrint, ""), jobOf(work.file("x"), "application/octet-stream"));
  EXPECT_NE(captured.finish().find("Unsupported format: application/octet-stream"), std::string::npos);
  EXPECT_EQ(o.error, -1);
  EXPECT_EQ(o.state, 8);
  // An action number with no work behind it completes as done, even though the file does not
  // exist.
  o = printNow(printerWith(7, ""), jobOf(work.file("x")));
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.state, 9);
  // A print job is there to cancel only for actionPrint with a positive platformID. With 0 or -3,
  // or with 12 under another action, cancel just reports success.
  struct Case {
    int action, platformID;
  } cases[] = {{model::actionPrint, 0}, {model::actionPrint, -3}, {model::actionKeep, 12}, {model::actionOpen, 12}};
  for (const Case& c : cases) {
    smart_ptr<model::job> j = jobOf(work.file("x"));
    j->platformID = c.platformID;
    // No expected result is -5, so it remains only if the callback was not called before cancel
    // returned.
    int result = -5;
    spooler_impl::instance().cancel(printerWith(c.action, ""), j, [&](int e) { result = e; });
    EXPECT_EQ(result, 0) << c.action << " " << c.platformID;  // at once
  }
}
