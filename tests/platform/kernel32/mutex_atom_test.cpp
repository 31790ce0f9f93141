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
