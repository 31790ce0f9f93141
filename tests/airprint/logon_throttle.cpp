// The logon throttle, with its times shortened: when a pair is locked, for
// how long, and that only the failing pair is.
#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include "airprint/logon_throttle.h"

using pressbridge::airprint::logon_throttle;

namespace {

class throttle : public ::testing::Test {
 protected:
  void SetUp() override {
    logon_throttle::failuresBeforeLock = 3;
    logon_throttle::firstLockMilliseconds = 300;
    logon_throttle::maxLockMilliseconds = 1000;
    t.clear();
  }
  void TearDown() override {
    logon_throttle::failuresBeforeLock = 5;
    logon_throttle::firstLockMilliseconds = 30 * 1000;
    logon_throttle::maxLockMilliseconds = 15 * 60 * 1000;
  }
  void fail(int times, const char* address = "192.0.2.1", const char* user = "alice") {
    for (int i = 0; i < times; ++i) t.failed(address, user);
  }
  static void sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

  logon_throttle t;
};

TEST_F(throttle, LocksThePairAfterTheCountAndOnlyThatPair) {
  fail(2);
  EXPECT_FALSE(t.locked("192.0.2.1", "alice"));
  fail(1);
  EXPECT_TRUE(t.locked("192.0.2.1", "alice"));
  // A stranger elsewhere does not lock the user out, nor another name.
  EXPECT_FALSE(t.locked("192.0.2.2", "alice"));
  EXPECT_FALSE(t.locked("192.0.2.1", "bob"));
  sleep(400);
  EXPECT_FALSE(t.locked("192.0.2.1", "alice"));
}

TEST_F(throttle, EachFailureAfterALockDoublesItUpToTheLongest) {
  fail(3);
  sleep(350);
  ASSERT_FALSE(t.locked("192.0.2.1", "alice"));
  fail(1);  // 600 ms now
  sleep(400);
  EXPECT_TRUE(t.locked("192.0.2.1", "alice"));
  sleep(300);
  ASSERT_FALSE(t.locked("192.0.2.1", "alice"));
  fail(1);  // 1200 ms, held to 1000
  sleep(800);
  EXPECT_TRUE(t.locked("192.0.2.1", "alice"));
  sleep(300);
  EXPECT_FALSE(t.locked("192.0.2.1", "alice"));
}

TEST_F(throttle, SuccessForgetsTheFailures) {
  fail(2);
  t.succeeded("192.0.2.1", "alice");
  fail(2);
  EXPECT_FALSE(t.locked("192.0.2.1", "alice"));
  fail(1);
  EXPECT_TRUE(t.locked("192.0.2.1", "alice"));
}

TEST_F(throttle, ManyPairsStayBoundedAndKeepTheirLocks) {
  fail(3);  // locked
  for (size_t i = 0; i < logon_throttle::pruneAbove + 100; ++i) t.failed("198.51.100.7", "guess" + std::to_string(i));
  EXPECT_LE(t.size(), logon_throttle::pruneAbove);
  EXPECT_TRUE(t.locked("192.0.2.1", "alice"));
}

}  // namespace
