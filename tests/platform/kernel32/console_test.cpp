// Console control handlers, driven by signals this process sends itself.
#include <windows.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Call {
  char handler;
  DWORD type;
  pthread_t thread;
};

// Guards calls, which record fills on the handler's thread and the tests read on their own.
std::mutex lock;
std::condition_variable changed;
std::vector<Call> calls;
BOOL answerOfA = TRUE;

void record(char handler, DWORD type) {
  std::lock_guard<std::mutex> guard(lock);
  calls.push_back({handler, type, pthread_self()});
  changed.notify_all();
}

BOOL WINAPI handlerA(DWORD type) {
  record('A', type);
  return answerOfA;
}
BOOL WINAPI handlerB(DWORD type) {
  record('B', type);
  return TRUE;
}
BOOL WINAPI declines(DWORD) { return FALSE; }

// Sends the signal and waits (at most 5 s) until `count` calls were made.
std::vector<Call> signalAndWait(int sig, size_t count) {
  // count is the total since SetUp, not the number of new calls. The condition looks at calls
  // first, so a call made before the wait begins is not missed. After a timeout the copy is simply
  // shorter, which is why callers check its size.
  kill(getpid(), sig);
  std::unique_lock<std::mutex> guard(lock);
  changed.wait_for(guard, std::chrono::seconds(5), [&] { return calls.size() >= count; });
  return calls;
}

class ConsoleCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
    answerOfA = TRUE;
  }
  // Handlers and the ignoring of Ctrl+C belong to the whole process and would reach the next test.
  // Removing a handler that was not added merely fails, so the results are not looked at.
  void TearDown() override {
    SetConsoleCtrlHandler(handlerA, FALSE);
    SetConsoleCtrlHandler(handlerB, FALSE);
    SetConsoleCtrlHandler(nullptr, FALSE);
  }
};

}  // namespace

TEST_F(ConsoleCtrl, EachSignalReachesTheHandlerOnAThreadOfItsOwn) {
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerA, TRUE));
  const struct {
    int sig;
    DWORD type;
  } cases[] = {
      {SIGINT, CTRL_C_EVENT},
      {SIGQUIT, CTRL_BREAK_EVENT},
      {SIGHUP, CTRL_CLOSE_EVENT},
      {SIGTERM, CTRL_SHUTDOWN_EVENT},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    // The calls add up over the loop, so the total wanted grows by one with each signal and the
    // newest call is the last.
    std::vector<Call> seen = signalAndWait(c.sig, ++count);
    ASSERT_EQ(seen.size(), count) << "signal " << c.sig;
    EXPECT_EQ(seen.back().type, c.type) << "signal " << c.sig;
    // Being on an ordinary thread lets record lock a mutex, which it could not do inside a real
    // signal handler.
    EXPECT_FALSE(pthread_equal(seen.back().thread, pthread_self()));
  }
}

TEST_F(ConsoleCtrl, LastAddedIsAskedFirstAndFalsePassesOn) {
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerA, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerB, TRUE));
  std::vector<Call> seen = signalAndWait(SIGINT, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handler, 'B');  // B said TRUE: A is not asked

  // Both are taken out and added in the opposite order, so A is now asked first. Its FALSE passes
  // the event on to B: one earlier call and two new ones make three.
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerB, FALSE));
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerA, FALSE));
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerB, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerA, TRUE));
  answerOfA = FALSE;
  seen = signalAndWait(SIGINT, 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].handler, 'A');
  EXPECT_EQ(seen[2].handler, 'B');
}

TEST_F(ConsoleCtrl, RemovingAnAbsentHandlerFails) {
  SetLastError(0);
  EXPECT_FALSE(SetConsoleCtrlHandler(handlerA, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ConsoleCtrl, NullHandlerIgnoresOnlyCtrlC) {
  ASSERT_TRUE(SetConsoleCtrlHandler(handlerA, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  kill(getpid(), SIGINT);
  // Taken in order: had SIGINT reached the handler, it would come first.
  std::vector<Call> seen = signalAndWait(SIGQUIT, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, CTRL_BREAK_EVENT);

  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  // The total of two is the earlier SIGQUIT and this SIGINT, which shows that the ignored one was
  // dropped and not kept for later.
  seen = signalAndWait(SIGINT, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].type, CTRL_C_EVENT);
}

TEST(ConsoleSignals, AreBlockedInThreadsStartedBeforeAnyHandler) {
  // A thread the program started early must not be the one a signal ends.
  sigset_t mask;
  // With a null set, pthread_sigmask changes nothing and just reports the mask, here the one a new
  // thread inherits from its creator.
  std::thread([&] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); }).join();
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    EXPECT_TRUE(sigismember(&mask, sig)) << "signal " << sig;
  }
}

TEST(ConsoleSignalsDeathTest, WithoutATrueAnswerTheSignalEndsTheProcess) {
  // This style starts the test program afresh for the child, so it has its own threads instead of
  // a fork's single one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The signal is handled on another thread, and the sleep gives it time. A child that outlives
  // the sleep does not die by the signal, and the test fails.
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(declines, TRUE);
        kill(getpid(), SIGINT);
        sleep(10);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(
      {
        kill(getpid(), SIGTERM);
        sleep(10);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}
