/*
 * Exercises Win32 waitable timers through real waits: each test creates its own timer, arms it
 * with SetWaitableTimer and reads the outcome from the wait functions. Relative due times come
 * from one helper, and elapsed time is measured on a steady clock, so a change of the system time
 * does not disturb it. The tests share no state and depend on timing margins, so the short waits
 * must stay well clear of the due times around them.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// A negative due time is relative and counts in units of 100 ns, so 50 ms becomes -500000. A
// positive value would be read as an absolute time.
LARGE_INTEGER relative(int milliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -10000LL * milliseconds;
  return due;
}

long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

TEST(WaitableTimer, FiresOnceAfterItsDueTime) {
  struct Case {
    BOOL manual;
    DWORD second;  // a second wait after the expiry
  } cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    HANDLE timer = CreateWaitableTimerW(nullptr, c.manual, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WaitForSingleObject(timer, 0), DWORD(WAIT_TIMEOUT));  // never set: not signalled
    LARGE_INTEGER due = relative(50);
    const auto start = Clock::now();
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(timer, 2000), DWORD(WAIT_OBJECT_0));
    // Five milliseconds of slack under the 50 ms due time absorb rounding between the timer and
    // the steady clock.
    EXPECT_GE(elapsedMs(start), 45);
    // The successful wait above consumed the signal of the auto-reset timer, so this one times
    // out; the manual-reset timer stays signalled.
    EXPECT_EQ(WaitForSingleObject(timer, 100), c.second);
    CloseHandle(timer);
  }
}

TEST(WaitableTimer, SettingAgainPostponesAndCancelStops) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER soon = relative(10);
  ASSERT_TRUE(SetWaitableTimer(timer, &soon, 0, nullptr, nullptr, FALSE));
  ASSERT_EQ(WaitForSingleObject(timer, 1000), DWORD(WAIT_OBJECT_0));
  // Set again: non-signalled until the new due time.
  LARGE_INTEGER later = relative(300);
  ASSERT_TRUE(SetWaitableTimer(timer, &later, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 100), DWORD(WAIT_TIMEOUT));
  ASSERT_TRUE(CancelWaitableTimer(timer));
  // With the 100 ms wait above, this goes on to about 500 ms, past the 300 ms due time, so a timer
  // that was still running would be caught.
  EXPECT_EQ(WaitForSingleObject(timer, 400), DWORD(WAIT_TIMEOUT));
  CloseHandle(timer);
}

TEST(WaitableTimer, PeriodicTimerSignalsAgain) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER due = relative(20);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 20, nullptr, nullptr, FALSE));
  // The timer is auto-reset, so each success uses up one signal and the next needs a further
  // expiry.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(timer, 1000), DWORD(WAIT_OBJECT_0)) << i;
  CloseHandle(timer);
}

TEST(WaitableTimer, AbsoluteTimeInThePastIsDueAtOnce) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER past;
  past.QuadPart = 116444736000000000LL;  // 1970-01-01 as a FILETIME
  ASSERT_TRUE(SetWaitableTimer(timer, &past, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 1000), DWORD(WAIT_OBJECT_0));
  CloseHandle(timer);
}

TEST(WaitableTimer, WaitsBesideEventsAndReportsBadHandles) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  LARGE_INTEGER due = relative(30);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  HANDLE both[] = {event, timer};
  // The event at index 0 is never set, so only the timer at index 1 can end the wait.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 2000), DWORD(WAIT_OBJECT_0 + 1));
  // The handle is valid and open but names an event, which must be refused just as a bad handle
  // is.
  EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(event);
  CloseHandle(timer);
}
