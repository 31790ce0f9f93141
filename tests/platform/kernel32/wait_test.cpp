/*
 * Checks events, waits on one or many handles, and handle lifetime, by setting events and looking
 * at which wait returns what. Most checks use a zero timeout, which polls the state and, for an
 * auto-reset event, also consumes the signal, so the order of the waits is part of each test.
 * Where blocking matters, helper threads set or wait on events while short sleeps give them time
 * to get there. Each test makes and closes its own handles and joins its threads before it ends.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Adds user and system time of the calling thread alone, so other test threads do not count. The
// microsecond parts are added before the division: 600 and 700 give 1 ms, where dividing each
// first would give 0.
long threadCpuMs() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Owns a row of unnamed events, all initially non-signalled, and closes them at scope end even
// when an ASSERT leaves the test early. Keep it uncopied: a copy would close the same handles a
// second time.
struct Events {
  std::vector<HANDLE> handles;
  Events(size_t n, BOOL manual) {
    for (size_t i = 0; i < n; ++i) handles.push_back(CreateEventW(nullptr, manual, FALSE, nullptr));
  }
  ~Events() {
    for (HANDLE h : handles) CloseHandle(h);
  }
};

}  // namespace

TEST(Event, AutoAndManualReset) {
  struct Case {
    BOOL manual;
    // An auto-reset event gives its signal to the first wait, while a manual-reset one stays set
    // until ResetEvent.
    DWORD second;  // result of a second wait after one SetEvent
  } cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    HANDLE event = CreateEventW(nullptr, c.manual, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));  // a second set does not count twice
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST(Event, InitiallySignalled) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(event);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 3000) == WAIT_OBJECT_0) ++woken;
    });
  }
  // Gives the three threads time to block, so that the first set meets several waiters at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SetEvent(event);
  // Waits longer than a wake-up takes, so a second thread released by the same set would show in
  // the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(woken.load(), 1);
  SetEvent(event);
  // Polls for up to 200 x 10 ms = 2 s instead of sleeping a fixed time, and goes on as soon as the
  // second waiter has counted itself.
  for (int i = 0; i < 200 && woken.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(woken.load(), 2);
  // Releases the last waiter so that join can return. Sets made while the event is still signalled
  // merge into one, hence the repetition.
  while (woken.load() < 3) {
    SetEvent(event);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : waiters) t.join();
  CloseHandle(event);
}

TEST(Wait, LowestSignalledIndexWinsAndOnlyItIsTaken) {
  Events events(64, FALSE);
  // The higher index is set first, so the result shows that position in the array decides and not
  // the order of signalling.
  SetEvent(events.handles[50]);
  SetEvent(events.handles[40]);
  EXPECT_EQ(WaitForMultipleObjects(64, events.handles.data(), FALSE, 0), WAIT_OBJECT_0 + 40);
  // The auto-reset event at 50 was not consumed.
  EXPECT_EQ(WaitForMultipleObjects(64, events.handles.data(), FALSE, 0), WAIT_OBJECT_0 + 50);
  // Both signals are used up by now, one by each of the two waits above.
  EXPECT_EQ(WaitForMultipleObjects(64, events.handles.data(), FALSE, 0), DWORD(WAIT_TIMEOUT));
}

// The run loop's wait: every object signalled at the look is taken at once,
// in handle order; one set meanwhile by nobody stays as it was.
TEST(Wait, EverySignalledObjectIsTakenByOneLook) {
  Events autoReset(4, FALSE);
  Events manual(2, TRUE);
  HANDLE handles[6] = {autoReset.handles[0], manual.handles[0], autoReset.handles[1],
                       autoReset.handles[2], manual.handles[1], autoReset.handles[3]};
  // Set out of order on purpose: the result must come back as 0, 1, 3, 5, sorted by index. Indices
  // 0, 3 and 5 are auto-reset, 1 is manual-reset, and 2 and 4 stay unset.
  for (int i : {5, 0, 1, 3}) SetEvent(handles[i]);
  DWORD signalled[6] = {};
  // A value the call could not produce for six handles, so the checks prove that the count was
  // written.
  DWORD taken = 99;
  ASSERT_EQ(pbWaitForSignalledObjects(6, handles, 1000, signalled, &taken), WAIT_OBJECT_0);
  ASSERT_EQ(taken, 4u);
  EXPECT_EQ(std::vector<DWORD>(signalled, signalled + 4), std::vector<DWORD>({0, 1, 3, 5}));
  // The auto-reset ones were taken; the manual one stays set.
  for (int i : {0, 3, 5}) EXPECT_EQ(WaitForSingleObject(handles[i], 0), DWORD(WAIT_TIMEOUT)) << i;
  EXPECT_EQ(WaitForSingleObject(handles[1], 0), WAIT_OBJECT_0);
  // Clears the last event still set, so the next call finds nothing, times out and must report a
  // count of 0.
  ResetEvent(handles[1]);
  EXPECT_EQ(pbWaitForSignalledObjects(6, handles, 20, signalled, &taken), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(pbWaitForSignalledObjects(6, handles, 0, nullptr, &taken), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(pbWaitForSignalledObjects(0, handles, 0, signalled, &taken), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Wait, LastOfSixtyFourIsSeen) {
  Events events(64, TRUE);
  SetEvent(events.handles[63]);
  EXPECT_EQ(WaitForMultipleObjects(64, events.handles.data(), FALSE, 1000), WAIT_OBJECT_0 + 63);
}

TEST(Wait, BadArgumentsFail) {
  Events events(65, TRUE);
  // Created signalled and then closed, so a wait that still reached the object would succeed
  // instead of failing.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  HANDLE mixed[2] = {events.handles[0], closed};
  HANDLE garbage[1] = {reinterpret_cast<HANDLE>(0x12345678)};
  HANDLE nullHandle[1] = {nullptr};
  HANDLE invalidValue[1] = {INVALID_HANDLE_VALUE};
  HANDLE twice[2] = {events.handles[0], events.handles[0]};
  // With the one good handle signalled, a wait that looked at states before checking all its
  // handles would return success for the mixed pair.
  SetEvent(events.handles[0]);
  struct Case {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"65 handles", 65, events.handles.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"no handles", 0, events.handles.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"closed handle", 2, mixed, FALSE, ERROR_INVALID_HANDLE},
      {"garbage", 1, garbage, FALSE, ERROR_INVALID_HANDLE},
      {"null handle", 1, nullHandle, FALSE, ERROR_INVALID_HANDLE},
      {"INVALID_HANDLE_VALUE", 1, invalidValue, FALSE, ERROR_INVALID_HANDLE},
      {"same handle twice, all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the error code left by the previous case, which could otherwise satisfy the check
    // below.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(Wait, TimesOutWithoutSpinning) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  long cpu = threadCpuMs();
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 300), DWORD(WAIT_TIMEOUT));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 300);
  // The upper limit is generous, so a loaded machine does not fail the test; the lower one is
  // exact, because a wait must not end early.
  EXPECT_LT(waited, 2000);
  // A busy loop would burn close to the whole 300 ms of CPU time, while a blocked thread uses
  // almost none.
  EXPECT_LT(threadCpuMs() - cpu, 50);
  CloseHandle(event);
}

TEST(Wait, InfiniteWaitEndsWhenAnotherThreadSets) {
  HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SetEvent(events[1]);
  });
  // Without a timeout only the setter thread can end this wait. It sets the second event, hence
  // the index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

TEST(Wait, AllNeedsEverySignalAndTakesThemTogether) {
  HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  SetEvent(events[0]);
  SetEvent(events[1]);
  // The third event is not set, so the wait for all must run out although two of its three are
  // ready.
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 50), DWORD(WAIT_TIMEOUT));
  // Nothing was taken by the failed wait.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
  // The check above consumed this auto-reset signal, so it has to be set again. The manual-reset
  // event at index 1 is still set.
  SetEvent(events[0]);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(events[2]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 2000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(events[0], 0), DWORD(WAIT_TIMEOUT));  // auto: taken
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);         // manual: stays
  // Auto-reset as well: the signal that completed the wait was taken together with the first one.
  EXPECT_EQ(WaitForSingleObject(events[2], 0), DWORD(WAIT_TIMEOUT));
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Handle, CloseTwiceAndSetAfterCloseFail) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(event));
  // Clears the error code so that the value read afterwards can come only from the second close.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // A new object never gets the old value back.
  HANDLE next = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(next, event);
  CloseHandle(next);
}

TEST(Handle, ClosingDuringAWaitKeepsTheObjectForTheWaiter) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The close happens about 50 ms into this 300 ms wait. The waiter must still run into its
  // timeout and not fail with an invalid handle.
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(event, 300), DWORD(WAIT_TIMEOUT)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(CloseHandle(event));
  waiter.join();
}
