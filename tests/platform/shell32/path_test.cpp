/*
 * Runs tables of paths with Unix and Windows separators through the shlwapi path functions.
 * PathRemoveFileSpecW and PathAppendW edit their argument in place, so each case first copies its
 * text into a buffer of MAX_PATH characters and then compares both the result and the text.
 */
#include <windows.h>
#include <shlwapi.h>
#include <gtest/gtest.h>
#include <string>

// The result tells whether something was cut: /opt/dir/ loses just its trailing separator and
// still counts as TRUE. /program shrinks to the root, which itself stays as it is and gives FALSE.
TEST(PathRemoveFileSpec, CutsTheLastElement) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
    BOOL removed;
  } cases[] = {
      {L"/usr/lib/pressbridge/PressbridgeService", L"/usr/lib/pressbridge", TRUE},
      {L"/opt/dir/", L"/opt/dir", TRUE},
      {L"/program", L"/", TRUE},
      {L"/", L"/", FALSE},
      {L"program", L"", TRUE},
      {L"", L"", FALSE},
      {L"C:\\dir\\file.exe", L"C:\\dir", TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.in)));
    wchar_t path[MAX_PATH];
    wcscpy(path, c.in);
    EXPECT_EQ(PathRemoveFileSpecW(path), c.removed);
    EXPECT_STREQ(path, c.out);
  }
  EXPECT_FALSE(PathRemoveFileSpecW(nullptr));
}

TEST(PathAppend, JoinsWithOneSeparator) {
  struct Case {
    const wchar_t* path;
    const wchar_t* more;
    const wchar_t* out;
  } cases[] = {
      {L"/var/lib", L"PressbridgeService", L"/var/lib/PressbridgeService"},
      {L"/var/lib/", L"PressbridgeService", L"/var/lib/PressbridgeService"},
      {L"/var/lib", L"/pressbridge.db", L"/var/lib/pressbridge.db"},
      {L"/tmp/", L"\\x", L"/tmp/x"},
      {L"", L"name", L"name"},
      {L"/var", L"", L"/var"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path) + L" + " + c.more));
    wchar_t path[MAX_PATH];
    wcscpy(path, c.path);
    EXPECT_TRUE(PathAppendW(path, c.more));
    EXPECT_STREQ(path, c.out);
  }
  wchar_t path[MAX_PATH];
  wcscpy(path, L"/base");
  // MAX_PATH characters fill the buffer without a terminator, so the joined path cannot fit.
  std::wstring tooLong(MAX_PATH, L'x');
  EXPECT_FALSE(PathAppendW(path, tooLong.c_str()));
  EXPECT_STREQ(path, L"/base");  // unchanged
}

TEST(PathFileExists, SeesFilesAndFolders) {
  EXPECT_TRUE(PathFileExistsW(L"/tmp"));
  EXPECT_TRUE(PathFileExistsW(L"/proc/self/exe"));
  EXPECT_FALSE(PathFileExistsW(L"/tmp/pb-surely-not-here/x"));
  EXPECT_FALSE(PathFileExistsW(nullptr));
}
