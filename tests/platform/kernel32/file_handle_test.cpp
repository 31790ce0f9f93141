// File handles: create, write, read back, size; folders only with backup
// semantics, where the DACL calls then work.
#include <windows.h>
#include <aclapi.h>
#include <sys/stat.h>
#include "file_test_support.h"

using pbtest::wide;

TEST(FileHandle, WritesReadsAndSizesAFile) {
  pbtest::temporaryFolder folder("file-handle");
  const std::wstring path = wide(folder.path() + "/data.bin");
  HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(out, "hello world", 11, &written, nullptr));
  EXPECT_EQ(written, 11u);
  EXPECT_TRUE(CloseHandle(out));

  HANDLE in = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  // Starts at 7 so that the 0 expected below must have been written by the call.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(in, &high), 11u);
  EXPECT_EQ(high, 0u);
  char buffer[32] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(in, buffer, sizeof buffer, &read, nullptr));  // short read at the end succeeds
  EXPECT_EQ(std::string(buffer, read), "hello world");
  // Access is fixed when the file is opened, so the handle refuses even though the file itself can
  // be written.
  EXPECT_FALSE(WriteFile(in, "x", 1, &written, nullptr));  // opened for reading only
  EXPECT_TRUE(CloseHandle(in));
  // The value of a closed handle must be recognised as such, not used as if it were still open.
  EXPECT_FALSE(ReadFile(in, buffer, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(FileHandle, DispositionsAndMissingFiles) {
  pbtest::temporaryFolder folder("file-handle");
  const std::wstring path = wide(folder.path() + "/new.txt");
  struct Case {
    DWORD disposition;
    bool exists;
    DWORD error;  // 0: opens
  } cases[] = {
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND}, {CREATE_NEW, false, 0}, {CREATE_NEW, true, ERROR_FILE_EXISTS},
      {OPEN_ALWAYS, true, 0},                       {CREATE_ALWAYS, true, 0},
  };
  // The cases run in order on one path: the first finds nothing, the second makes the file, and
  // the later ones meet it. The handle is closed in each round that opens one.
  for (const Case& c : cases) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
    if (c.error) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.disposition;
      EXPECT_EQ(GetLastError(), c.error) << c.disposition;
    } else {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.disposition;
      CloseHandle(h);
    }
  }
  const std::wstring nowhere = wide(folder.path() + "/missing/file");
  EXPECT_EQ(CreateFileW(nowhere.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // A missing folder on the way is a different error from a missing last part, which gave
  // ERROR_FILE_NOT_FOUND above.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST(FileHandle, AFolderOpensWithBackupSemanticsForItsDacl) {
  pbtest::temporaryFolder folder("file-handle");
  const std::wstring path = wide(folder.path());
  // The rights asked for are the same as in the next call; the missing flag alone makes this one
  // fail.
  EXPECT_EQ(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl points into the block that sd receives, so sd alone is freed, at the end.
  EXPECT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  // A header with no entries: an empty DACL, which grants nothing to anyone. A null DACL would
  // mean the opposite, full access for everyone.
  ACL empty{ACL_REVISION, 0, sizeof(ACL), 0, 0};
  EXPECT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &empty, nullptr),
            DWORD(ERROR_SUCCESS));
  struct stat st;
  ASSERT_EQ(stat(folder.path().c_str(), &st), 0);
  // Group and others end up with no rights, while the owner's digit stays 7 although the DACL
  // names nobody.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  LocalFree(sd);
  CloseHandle(h);
}
