// GetTempFileNameW: each call makes a new owner-only file in the folder
// given, with the prefix, and a folder that is missing gives an error.
#include <windows.h>
#include <sys/stat.h>
#include <set>
#include <string>
#include "file_test_support.h"

namespace {

// Takes one byte from each character, so it holds for ASCII paths alone.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(GetTempFileNameW, CreatesUniqueOwnerOnlyFiles) {
  pbtest::temporaryFolder folder("tempname");
  std::set<std::wstring> names;
  for (int i = 0; i < 20; ++i) {
    wchar_t name[MAX_PATH];
    // Number 0 lets the call pick a free number and create the file. The result is that number,
    // and 0 means failure.
    ASSERT_NE(GetTempFileNameW(pbtest::wide(folder.path()).c_str(), L"ippdoc", 0, name), 0u);
    names.insert(name);
    const std::string path = narrow(name);
    // rfind from position 0 tests for a start: "ippdoc" is cut to "ipp".
    EXPECT_EQ(path.rfind(folder.path() + "/ipp", 0), 0u) << path;  // three letters of the prefix
    EXPECT_EQ(path.substr(path.size() - 4), ".tmp");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(names.size(), 20u);
}

// A number other than 0 is put into the name as hexadecimal, 0x1F giving "abc1F.tmp". No file is
// created, so the stat below has to fail.
TEST(GetTempFileNameW, GivenNumberOnlyNamesTheFile) {
  pbtest::temporaryFolder folder("tempname");
  wchar_t name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameW(pbtest::wide(folder.path()).c_str(), L"abc", 0x1F, name), 0x1Fu);
  EXPECT_EQ(narrow(name), folder.path() + "/abc1F.tmp");
  struct stat st;
  EXPECT_NE(stat(narrow(name).c_str(), &st), 0);
}

TEST(GetTempFileNameW, Failures) {
  wchar_t name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameW(L"/nonexistent-pb-folder", L"ipp", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  // Over 300 characters, beyond MAX_PATH (260), so the length is reported and not the missing
  // folder.
  const std::wstring deep = L"/tmp/" + std::wstring(300, L'a');
  EXPECT_EQ(GetTempFileNameW(deep.c_str(), L"ipp", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
}

}  // namespace
