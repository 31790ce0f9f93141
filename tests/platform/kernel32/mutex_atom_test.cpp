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

TEST_F(runtimeFolder, aFolderOthersCanWriteIsRefused) {
  chmod(folder.c_str(), 0777);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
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
