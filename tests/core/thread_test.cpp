#include <gtest/gtest.h>

#include <atomic>
#include "core/thread.h"
#include "core/runloop_support.h"

using pressbridge::smart_ptr;
using runloop_support::freshLoop;
using runloop_support::runUntil;

namespace {

// Records on which thread it was destroyed.
class watched_thread : public pressbridge::thread {
 public:
  explicit watched_thread(std::atomic<DWORD>* destroyedOn) : destroyedOn(destroyedOn) {}
  ~watched_thread() override { destroyedOn->store(GetCurrentThreadId()); }
  std::atomic<DWORD>* destroyedOn;
};

TEST(Thread, RunsItsBodyOnANewThreadWhoseHandleIsSignalledAtTheEnd) {
  smart_ptr<pressbridge::thread> t(new pressbridge::thread());
  std::atomic<DWORD> ranOn{0};
  ASSERT_TRUE(t->start([&] { ranOn = GetCurrentThreadId(); }));
  ASSERT_NE(t->handle, nullptr);
  ASSERT_EQ(WaitForSingleObject(t->handle, 5000), WAIT_OBJECT_0);
  EXPECT_NE(ranOn.load(), 0u);
  EXPECT_NE(ranOn.load(), GetCurrentThreadId());
}

// The usual pattern: the body holds the thread object and posts its result
// back with everything it holds moved into the closure. Once the closure has
// run, nothing keeps the thread object: it is freed, on the run-loop thread.
TEST(Thread, ABodyHoldingItsOwnThreadLetsItGoOnceItAndItsClosureAreGone) {
  win32runloop* loop = freshLoop();
  std::atomic<DWORD> destroyedOn{0};
  std::atomic<bool> answered{false};
  {
    smart_ptr<pressbridge::thread> t(new watched_thread(&destroyedOn));
    ASSERT_TRUE(t->start([self = t, loop, &answered]() mutable {
      loop->dispatch([self = std::move(self), &answered] { answered = true; });
    }));
  }
  EXPECT_TRUE(runUntil(loop, [&] { return answered && destroyedOn != 0; }));
  EXPECT_EQ(destroyedOn.load(), GetCurrentThreadId());
}

// A body that keeps its reference to the end still frees the object when it
// is destroyed after running, on the thread itself.
TEST(Thread, ABodyThatKeepsItsReferenceFreesTheObjectWhenItEnds) {
  std::atomic<DWORD> destroyedOn{0};
  std::atomic<DWORD> ranOn{0};
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    smart_ptr<pressbridge::thread> t(new watched_thread(&destroyedOn));
    ASSERT_TRUE(t->start([self = t, &ranOn, go] {
      WaitForSingleObject(go, 5000);  // until the starter has let go
      ranOn = GetCurrentThreadId();
    }));
  }
  EXPECT_EQ(destroyedOn.load(), 0u);
  SetEvent(go);
  for (int i = 0; i < 500 && destroyedOn == 0; ++i) Sleep(10);
  CloseHandle(go);
  EXPECT_NE(destroyedOn.load(), 0u);
  EXPECT_EQ(destroyedOn.load(), ranOn.load());
}

TEST(Thread, ASecondStartRunsTheNewBody) {
  smart_ptr<pressbridge::thread> t(new pressbridge::thread());
  std::atomic<int> runs{0};
  ASSERT_TRUE(t->start([&] { ++runs; }));
  ASSERT_EQ(WaitForSingleObject(t->handle, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(t->start([&] { runs += 10; }));
  ASSERT_EQ(WaitForSingleObject(t->handle, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(runs.load(), 11);
}

}  // namespace
