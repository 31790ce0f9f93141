/*
 * Checks threads started with _beginthreadex, thread ids and critical sections. The start tests
 * hold the new thread on an event, so that its state can be looked at while it surely runs, and
 * then set the event to let it go on. The id and critical section tests use std::thread, which
 * shows that the calls also work on threads not started through _beginthreadex.
 */
#include <windows.h>
#include <process.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Lives on the test's stack, so the thread must have ended before the loop's turn does. The test
// fills in go, result and useEnd before the start; the thread writes id, which is read after the
// wait.
struct Shared {
  HANDLE go;
  DWORD id = 0;
  unsigned result = 0;
  bool useEnd = false;
};

unsigned __stdcall body(void* raw) {
  Shared* shared = static_cast<Shared*>(raw);
  shared->id = GetCurrentThreadId();
  WaitForSingleObject(shared->go, INFINITE);
  // Does not return; the exit code must come out the same as from the return below.
  if (shared->useEnd) _endthreadex(shared->result);
  return shared->result;
}

}  // namespace

TEST(Thread, HandleIsSignalledWhenTheThreadEnds) {
  for (bool useEnd : {false, true}) {
    SCOPED_TRACE(useEnd ? "_endthreadex" : "return");
    Shared shared;
    // Manual reset and not yet set.
    shared.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    shared.result = useEnd ? 7 : 42;
    shared.useEnd = useEnd;
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &shared, 0, &id));
    ASSERT_NE(thread, nullptr);
    // The thread is still held on go, so the wait runs out and the exit code reads STILL_ACTIVE.
    // That is 259, distinct from the results 7 and 42.
    EXPECT_EQ(WaitForSingleObject(thread, 100), DWORD(WAIT_TIMEOUT));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    SetEvent(shared.go);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_EQ(shared.id, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, shared.result);
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(shared.go);
  }
}

TEST(Thread, ClosingTheHandleEarlyLetsTheThreadRunOn) {
  // Static, so the lambda needs no capture and can convert to a plain function pointer.
  static std::atomic<bool> ran{false};
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
      nullptr, 0,
      [](void* raw) -> unsigned {
        WaitForSingleObject(static_cast<HANDLE>(raw), INFINITE);
        ran = true;
        return 0;
      },
      go, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(go);
  // With the handle closed there is nothing to wait on, so the flag is polled, for about 2 s at
  // most (200 x 10 ms).
  for (int i = 0; i < 200 && !ran; ++i) Sleep(10);
  EXPECT_TRUE(ran);
  CloseHandle(go);
}

TEST(Thread, BadStartsFail) {
  SetLastError(0);
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Thread, IdsAreSmallStableAndDistinct) {
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(GetCurrentThreadId(), DWORD(getpid()));  // the main thread
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
  std::set<DWORD> ids{GetCurrentThreadId()};
  std::vector<DWORD> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = GetCurrentThreadId(); });
  for (auto& t : threads) t.join();
  ids.insert(seen.begin(), seen.end());
  EXPECT_EQ(ids.size(), 5u);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner enters again
  bool otherGot = true;
  // Tried from another thread, since the owner would get in again. A blocking enter would hang the
  // join.
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&section);
    if (otherGot) LeaveCriticalSection(&section);
  }).join();
  EXPECT_FALSE(otherGot);
  // Two entries need two leaves before another thread gets in.
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&section);
    if (otherGot) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(otherGot);

  // A plain long: without exclusion, increments would be lost and the sum would miss 4 x 20000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  DeleteCriticalSection(&section);
}
