/*
 * Takes readings from the tick counters and the performance counter around one 100 ms sleep and
 * checks that they advance alike.
 */
#include <windows.h>
#include <mmsystem.h>
#include <gtest/gtest.h>

TEST(Time, CountersFollowTheMonotonicClock) {
  LARGE_INTEGER frequency, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 1000000000);
  DWORD tick = GetTickCount();
  ULONGLONG tick64 = GetTickCount64();
  DWORD mm = timeGetTime();
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  Sleep(100);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  // Unsigned subtraction stays right when the 32-bit count wraps in between.
  DWORD ticked = GetTickCount() - tick;
  EXPECT_GE(ticked, 100u);
  EXPECT_LT(ticked, 1000u);
  EXPECT_GE(GetTickCount64() - tick64, 100u);
  EXPECT_GE(timeGetTime() - mm, 100u);
  // Multiplied before dividing, which keeps the milliseconds: 100000000 * 1000 / 1000000000 = 100.
  LONGLONG elapsedMs = (after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart;
  EXPECT_GE(elapsedMs, 100);
  EXPECT_LT(elapsedMs, 1000);
  // The 32-bit counts are the 64-bit one cut.
  EXPECT_LT(DWORD(GetTickCount64()) - GetTickCount(), 5u);
}
