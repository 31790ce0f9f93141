// Named mutexes over lock files and the atom table: what the desktop
// program's single-instance rule relies on.
#include <windows.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

class runtimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pb-mutex-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
};

// A child process asks for the name: 183 while this process holds it.
DWORD errorInChild(const wchar_t* name) {
  pid_t pid = fork();
  if (pid == 0) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    _exit(h ? static_cast<int>(GetLastError() & 0xFF) : 99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 98;
}

TEST_F(runtimeFolder, aNamedMutexExistsWhileItsHandleIsOpen) {
  const wchar_t* name = L"{C62BAF6D-46E9-44b5-B495-2150A230D859}";
  EXPECT_EQ(errorInChild(name), 0u);  // nobody holds it
  HANDLE first = CreateMutexW(nullptr, FALSE, name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(ReleaseMutex(first));  // never owned
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(errorInChild(name), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(first);
  EXPECT_EQ(errorInChild(name), 0u);  // the name went with the handle
}

// A runtime folder others may write to is never used: the name lives in
// the account's data folder instead, where no one can take it first.
TEST_F(runtimeFolder, aFolderOthersCanWriteIsPassedOverForTheDataFolder) {
  chmod(folder.c_str(), 0777);
  const std::string data = folder + "-data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  HANDLE h = CreateMutexW(nullptr, FALSE, L"x");
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(std::filesystem::exists(data + "/pressbridge-runtime/mutex-x.lock"));
  EXPECT_EQ(errorInChild(L"x"), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  if (h) CloseHandle(h);
  unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(data);
}

// Without XDG_RUNTIME_DIR the folder is pressbridge-<uid> in the temporary
// folder; when another account made that one, the account's own
// pressbridge-<uid>-1 serves every process of it, so a second start still
// finds the first one's mutex.
TEST(runtimeFallback, aFolderOfAnotherAccountIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  char pattern[] = "/tmp/pb-fallback-XXXXXX";
  const std::string tmp = mkdtemp(pattern);
  const std::string taken = tmp + "/pressbridge-" + std::to_string(getuid());
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime ? runtime : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp.c_str(), 1);
  const wchar_t* name = L"{C62BAF6D-46E9-44b5-B495-2150A230D859}";
  HANDLE first = CreateMutexW(nullptr, FALSE, name);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(errorInChild(name), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(std::filesystem::is_empty(taken));
  struct stat st;
  ASSERT_EQ(lstat((taken + "-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (first) CloseHandle(first);
  unsetenv("TMPDIR");
  if (runtime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  std::filesystem::remove_all(tmp);
}

// Another account made pressbridge-<uid> and every one of its fallbacks:
// the account's data folder holds the name, so a second start is still
// refused, and a folder of another account there is not taken either.
TEST(runtimeFallback, everyNameTakenInTheTemporaryFolderLeavesTheDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  char pattern[] = "/tmp/pb-squat-XXXXXX";
  const std::string tmp = mkdtemp(pattern);
  const std::string base = tmp + "/pressbridge-" + std::to_string(getuid());
  for (int n = 0; n <= 9; ++n) {
    const std::string taken = n == 0 ? base : base + "-" + std::to_string(n);
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime ? runtime : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string data = tmp + "/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  const wchar_t* name = L"{C62BAF6D-46E9-44b5-B495-2150A230D859}";
  HANDLE first = CreateMutexW(nullptr, FALSE, name);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(errorInChild(name), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  struct stat st;
  ASSERT_EQ(lstat((data + "/pressbridge-runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (first) CloseHandle(first);

  // The data folder's one taken too: refused, never a folder of chance.
  const std::string data2 = tmp + "/data2";
  ASSERT_EQ(mkdir(data2.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((data2 + "/pressbridge-runtime").c_str(), 0700), 0);
  ASSERT_EQ(chown((data2 + "/pressbridge-runtime").c_str(), 65534, 65534), 0);
  setenv("XDG_DATA_HOME", data2.c_str(), 1);
  setenv("TMPDIR", (tmp + "/").c_str(), 1);  // the same folders, chosen afresh
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"y"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  unsetenv("TMPDIR");
  unsetenv("XDG_DATA_HOME");
  if (runtime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  std::filesystem::remove_all(tmp);
}

TEST(atoms, countedAndFoundWithoutCase) {
  ATOM a = GlobalAddAtomW(L"/home/user/file.pdf");
  ASSERT_GE(a, 0xC000);
  EXPECT_EQ(GlobalAddAtomW(L"/HOME/user/FILE.pdf"), a);
  wchar_t text[64];
  EXPECT_EQ(GlobalGetAtomNameW(a, text, 64), 19u);
  EXPECT_STREQ(text, L"/home/user/file.pdf");
  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtomW(L"/home/user/file.pdf"), a);  // one count left
  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtomW(L"/home/user/file.pdf"), 0);
  EXPECT_EQ(GlobalDeleteAtom(a), a);  // gone: the atom comes back
}

TEST(privileges, theTcbPrivilegeIsNeverHeld) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES p{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeTcbPrivilege", &p.Privileges[0].Luid));
  p.PrivilegeCount = 1;
  p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  CloseHandle(token);
}

}  // namespace
