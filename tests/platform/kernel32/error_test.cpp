/*
 * Checks that a new thread starts at 0 and leaves its creator's error alone.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <thread>

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ALREADY_EXISTS);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 183u);
}
