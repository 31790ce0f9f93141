/*
 * Runs the start-up of workspace_impl against real folders. Start-up chooses the data folder,
 * takes over a database from the per-user folder, and falls back to a private temporary folder
 * when the data folder cannot be made. The start-up tests first redirect the environment through
 * folders, then create a workspace and call applicationWillInitialize before they check
 * dataDirectory. Success clears needsInitialization; a failure leaves it at 1, so that the next
 * call tries again.
 */
#include "core/win32/win32workspace.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/stderr_capture.h"
#include "platform/kernel32/file_test_support.h"

using namespace pressbridge;
using pbtest::readFile;
using pbtest::writeFile;

namespace {

// Each test's folders stand in for the machine-wide and per-user application
// data and the temporary folder.
struct folders {
  // The environment variables and the umask belong to the whole process, so a test must build its
  // folders before start-up reads them. The fixed umask keeps the expected modes independent of
  // the shell: 0777 would become 0755.
  folders() {
    common = root + "/common";
    local = root + "/local";
    temp = root + "/tmp";
    mkdir(common.c_str(), 0755);
    mkdir(local.c_str(), 0755);
    mkdir(temp.c_str(), 0755);
    setenv("PB_COMMON_APPDATA", common.c_str(), 1);
    setenv("PB_LOCAL_APPDATA", local.c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    umask(022);
  }
  std::string dataFolder() const { return common + "/PressbridgeService"; }
  std::string oldFolder() const { return local + "/PressbridgeService"; }
  pbtest::temporaryFolder folder{"workspace"};
  // Members are initialized in declaration order, so folder has to stand before root, which takes
  // its path. The other three are filled in the constructor body.
  std::string root = folder.path(), common, local, temp;
};

// A workspace of its own for each test; components are never unlinked, so
// they stay reachable through the component list.
workspace_impl& freshWorkspace() { return *new workspace_impl(); }

std::string narrow(const std::wstring& text) { return ustring(text).utf8(); }

bool exists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat info;
  // The mask keeps the permission bits and drops the file type. A path that cannot be read gives
  // 0, which matches none of the modes expected here.
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

TEST(workspace, instanceIsTheServicesWorkspace) {
  EXPECT_NE(dynamic_cast<workspace_impl*>(&workspace::instance()), nullptr);
  bool listed = false;
  // The workspace must also be reachable through the component list, not only through instance().
  for (component* c = component::first; c; c = c->next) listed |= c == &workspace::instance();
  EXPECT_TRUE(listed);
}

TEST(workspace_impl, startUpMakesTheDataFolderWritableByItsOwnerOnly) {
  folders f;
  workspace_impl& ws = freshWorkspace();
  EXPECT_EQ(ws.needsInitialization, 1);
  EXPECT_TRUE(ws.dataDirectory().wide.empty());

  EXPECT_EQ(ws.applicationWillInitialize(), 0);
  EXPECT_EQ(ws.needsInitialization, 0);
  EXPECT_EQ(narrow(ws.dataDirectory().wide), f.dataFolder());
  EXPECT_EQ(modeOf(f.dataFolder()), 0755u);
  struct stat info;
  ASSERT_EQ(stat(f.dataFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());

  char program[4096];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  ASSERT_GT(n, 0);
  std::string programPath(program, n);
  EXPECT_EQ(narrow(ws.programDirectory.wide), programPath.substr(0, programPath.rfind('/')));
}

TEST(workspace_impl, secondStartUpDoesNothing) {
  folders f;
  workspace_impl& ws = freshWorkspace();
  ASSERT_EQ(ws.applicationWillInitialize(), 0);
  // If the second call read the environment again, it would move to this folder or log a failure.
  // The unchanged path and empty capture rule out both.
  std::string elsewhere = f.root + "/elsewhere";
  setenv("PB_COMMON_APPDATA", elsewhere.c_str(), 1);
  stderrCapture capture;
  EXPECT_EQ(ws.applicationWillInitialize(), 0);
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(narrow(ws.dataDirectory().wide), f.dataFolder());
  EXPECT_FALSE(exists(elsewhere));
}

// The mode 0755 applies only to a folder that start-up makes itself; one already there with 0700
// is used as it is.
TEST(workspace_impl, existingDataFolderKeepsItsPermissions) {
  folders f;
  ASSERT_EQ(mkdir(f.dataFolder().c_str(), 0700), 0);
  chmod(f.dataFolder().c_str(), 0700);
  workspace_impl& ws = freshWorkspace();
  EXPECT_EQ(ws.applicationWillInitialize(), 0);
  EXPECT_EQ(narrow(ws.dataDirectory().wide), f.dataFolder());
  EXPECT_EQ(modeOf(f.dataFolder()), 0700u);
}

// A database at the new path wins and the old one stays untouched. An old one alone is moved, so
// it is gone from the per-user folder afterwards. If the copy fails, the old file remains with its
// content and start-up still succeeds without logging.
TEST(workspace_impl, takesOverTheDatabaseOfThePerUserFolder) {
  enum { none, file, dangling };
  struct {
    const char* what;
    int newDatabase;  // what stands at the new path before start-up
    bool oldDatabase;
    bool oldFolder;
    const char* newAfter;  // nullptr: nothing there
    bool oldAfter;
  } cases[] = {
      {"both there", file, true, true, "new", true},
      {"only the old one", none, true, true, "old", false},
      {"neither", none, false, true, nullptr, false},
      {"no per-user folder", none, false, false, nullptr, false},
      {"copy fails", dangling, true, true, nullptr, true},
  };
  for (const auto& c : cases) {
    folders f;
    // The data folder is made beforehand only to hold a file or link; in the other rows start-up
    // has to make it.
    if (c.newDatabase != none) {
      ASSERT_EQ(mkdir(f.dataFolder().c_str(), 0755), 0);
    }
    std::string newPath = f.dataFolder() + "/pressbridge.db";
    std::string oldPath = f.oldFolder() + "/pressbridge.db";
    if (c.newDatabase == file) writeFile(newPath, "new");
    // Not there for PathFileExists, yet in the way of a copy that must not
    // overwrite.
    if (c.newDatabase == dangling) {
      ASSERT_EQ(symlink((f.root + "/nowhere").c_str(), newPath.c_str()), 0);
    }
    if (c.oldFolder) {
      ASSERT_EQ(mkdir(f.oldFolder().c_str(), 0755), 0);
    }
    if (c.oldDatabase) writeFile(oldPath, "old");
    if (!c.oldFolder) setenv("PB_LOCAL_APPDATA", (f.root + "/missing").c_str(), 1);

    workspace_impl& ws = freshWorkspace();
    stderrCapture capture;
    EXPECT_EQ(ws.applicationWillInitialize(), 0) << c.what;
    EXPECT_EQ(capture.finish(), "") << c.what;
    if (c.newAfter) {
      EXPECT_EQ(readFile(newPath), c.newAfter) << c.what;
    } else {
      // The dangling link itself is still there for lstat, so that row is exempt.
      EXPECT_FALSE(exists(newPath) && c.newDatabase != dangling) << c.what;
    }
    EXPECT_EQ(exists(oldPath), c.oldAfter) << c.what;
    if (c.oldAfter) {
      EXPECT_EQ(readFile(oldPath), "old") << c.what;
    }
    // The copy must not write through the link and create its target.
    EXPECT_FALSE(exists(f.root + "/nowhere")) << c.what;
  }
}

// The temporary folder is shared with every account: the fallback is a new
// folder of the service's own inside it, kept while start-up retries.
TEST(workspace_impl, failedStartUpFallsBackToAPrivateFolderAndRetries) {
  folders f;
  // Application data that is a plain file cannot hold the data folder.
  std::string blocked = f.root + "/blocked";
  writeFile(blocked, "x");
  setenv("PB_COMMON_APPDATA", blocked.c_str(), 1);
  workspace_impl& ws = freshWorkspace();
  // regex_match covers the whole capture and the dot does not match a newline, so each attempt
  // must log exactly one line. Either of the two calls may be the one that fails.
  std::regex line(
      "[0-9]+ .* win32workspace.cpp pressbridge::workspace_impl::applicationWillInitialize:[0-9]+ "
      "(SHGetFolderPath|CreateDirectory)\\(\\) failed: [0-9]+\n");

  std::string fallback;
  // Attempt 0 makes a fallback folder, attempt 1 must reuse it, and attempt 2 must make another
  // because the mode was widened to 0755.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // A fallback folder that is gone, or no longer its own, is made anew.
    if (attempt == 2) ASSERT_EQ(chmod(fallback.c_str(), 0755), 0);
    stderrCapture capture;
    EXPECT_NE(ws.applicationWillInitialize(), 0);
    std::string text = capture.finish();
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(ws.needsInitialization, 1);
    std::string folder = narrow(ws.dataDirectory().wide);
    // The six characters at the end are the part that mkdtemp fills in to make the name unique.
    EXPECT_TRUE(std::regex_match(folder, std::regex(f.temp + "/PressbridgeService-[A-Za-z0-9]{6}"))) << folder;
    EXPECT_EQ(modeOf(folder), 0700u);
    struct stat info;
    // lstat looks at the entry itself, so a link to a folder would not pass as one.
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    if (attempt == 1) EXPECT_EQ(folder, fallback);
    if (attempt == 2) EXPECT_NE(folder, fallback);
    fallback = folder;
  }

  // Once the data folder can be made, the empty fallback goes.
  setenv("PB_COMMON_APPDATA", f.common.c_str(), 1);
  EXPECT_EQ(ws.applicationWillInitialize(), 0);
  EXPECT_EQ(narrow(ws.dataDirectory().wide), f.dataFolder());
  EXPECT_FALSE(exists(fallback));
}

TEST(workspace_impl, withoutAnyFolderTheDataFolderStaysEmpty) {
  folders f;
  std::string blocked = f.root + "/blocked";
  writeFile(blocked, "x");
  setenv("PB_COMMON_APPDATA", blocked.c_str(), 1);
  // With the temporary folder missing too, mkdtemp fails with ENOENT and no fallback is left.
  setenv("TMPDIR", (f.root + "/missing").c_str(), 1);
  workspace_impl& ws = freshWorkspace();
  stderrCapture capture;
  EXPECT_NE(ws.applicationWillInitialize(), 0);
  std::string text = capture.finish();
  // Searches within the capture, since the failure of the data folder may be logged there as well.
  EXPECT_NE(text.find(" mkdtemp() failed: " + std::to_string(ENOENT) + "\n"), std::string::npos) << text;
  // An empty path is how callers can tell that there is no data folder.
  EXPECT_TRUE(ws.dataDirectory().wide.empty());
  EXPECT_FALSE(exists(f.root + "/missing"));
}
