/*
 * Checks three separate groups of system calls against what the host itself reports: the computer
 * name against gethostname, local memory, and the loading of shared libraries with lookup of their
 * functions. The tests share no state. Where an error code matters, the last error is set to 0
 * first, so that the code read afterwards comes from the call under test.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

TEST(ComputerName, IsTheShortHostName) {
  // One byte more than is passed to gethostname, so the text stays terminated even when the name
  // is cut.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  if (char* dot = strchr(host, '.')) *dot = 0;
  std::wstring expected(host, host + strlen(host));

  wchar_t name[256];
  // Goes in as the buffer's capacity and comes back as the length without the terminator. For
  // "desk", 256 becomes 4; a capacity of 4 fails and becomes 5.
  DWORD size = 256;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(std::wstring(name), expected);

  // Too small: the size needed with the terminator.
  size = DWORD(expected.size());
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, expected.size() + 1);
}

TEST(LocalMemory, ZeroInitAndFree) {
  auto* bytes = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0);
  // LocalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(LocalFree(bytes), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(Modules, LoadFindAndFree) {
  HMODULE math = LoadLibraryW(L"libm.so.6");
  ASSERT_NE(math, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(reinterpret_cast<void*>(GetProcAddress(math, "cos")));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(math, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  EXPECT_NE(std::wstring(path).find(L"libm.so.6"), std::wstring::npos);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(math, "no_such_function_here"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(math));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(L"pb-no-such-module.so"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}
