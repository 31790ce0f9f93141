// The process list: this process is listed and its image file name read.
#include <windows.h>
#include <psapi.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>
#include <vector>

TEST(Processes, ListsThisProcessWithItsImageFileName) {
  std::vector<DWORD> ids(4096);
  DWORD bytes = 0;
  ASSERT_TRUE(EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes));
  ids.resize(bytes / sizeof(DWORD));
  bool found = false;
  for (DWORD id : ids) found |= id == DWORD(getpid());
  EXPECT_TRUE(found);

  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, DWORD(getpid()));
  ASSERT_NE(self, nullptr);
  wchar_t name[MAX_PATH] = {};
  ASSERT_GT(GetProcessImageFileNameW(self, name, MAX_PATH), 0u);
  EXPECT_NE(std::wstring(name).find(L"test_platform_psapi_processes_test"), std::wstring::npos);
  wchar_t small[5];
  EXPECT_EQ(GetProcessImageFileNameW(self, small, 5), 4u);  // cut and terminated
  EXPECT_EQ(small[4], 0);
  CloseHandle(self);
}

TEST(Processes, SmallBufferAndUnknownProcess) {
  DWORD one[1];
  DWORD bytes = 0;
  ASSERT_TRUE(EnumProcesses(one, sizeof one, &bytes));
  EXPECT_EQ(bytes, sizeof one);  // full: the caller asks again with more room
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}
