// The logon throttle, with its times shortened: the key an address counts
// under, when a name's checks are spaced, when an address is refused, and
// that the tables stay bounded.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <thread>
#include "airprint/logon_throttle.h"

using pressbridge::airprint::logon_throttle;

namespace {

sockaddr_storage address(const char* text) {
  sockaddr_storage a = {};
  if (std::strchr(text, ':') != nullptr) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &v6.sin6_addr);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &v4.sin_addr);
  }
  return a;
}

class throttle : public ::testing::Test {
 protected:
  void SetUp() override {
    logon_throttle::userFailuresBeforeWait = 3;
    logon_throttle::userCheckMilliseconds = 200;
    logon_throttle::maxWaitMilliseconds = 500;
    logon_throttle::addressFailuresBeforeLock = 5;
    logon_throttle::firstLockMilliseconds = 300;
    logon_throttle::maxLockMilliseconds = 1000;
    logon_throttle::forgetMilliseconds = 1000;
    t.clear();
  }
  void TearDown() override {
    logon_throttle::userFailuresBeforeWait = 5;
    logon_throttle::userCheckMilliseconds = 3000;
    logon_throttle::maxWaitMilliseconds = 10000;
    logon_throttle::addressFailuresBeforeLock = 10;
    logon_throttle::firstLockMilliseconds = 60 * 1000;
    logon_throttle::maxLockMilliseconds = 15 * 60 * 1000;
    logon_throttle::forgetMilliseconds = 15 * 60 * 1000;
  }
  // A check of the name from the address that fails; its wait.
  uint64_t failedCheck(const std::string& from, const char* user = "alice") {
    bool refused = false;
    const uint64_t wait = t.reserveCheck(user, refused);
    EXPECT_FALSE(refused);
    t.failed(from, user);
    return wait;
  }
  static void sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

  logon_throttle t;
};

TEST_F(throttle, AddressKeys) {
  struct {
    const char* peer;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "loopback"},
      {"127.45.3.9", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.2", "loopback"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(logon_throttle::addressKey(address(c.peer)), c.key) << c.peer;
}

// Failures of one name from everywhere: after the count, one check per
// interval; tries wait for their turn and are never locked out for long.
TEST_F(throttle, ANamesChecksAreSpacedWhateverTheAddress) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failedCheck("198.51.100." + std::to_string(i)), 0u) << i;
  bool refused = false;
  // Turns 200 ms apart, up to the longest wait; beyond it refused.
  EXPECT_GT(t.reserveCheck("alice", refused), 100u);
  EXPECT_FALSE(refused);
  const uint64_t second = t.reserveCheck("alice", refused);
  EXPECT_GT(second, 300u);
  EXPECT_LE(second, 400u);
  EXPECT_FALSE(refused);
  t.reserveCheck("alice", refused);
  EXPECT_TRUE(refused);
  // Another name is not held up.
  EXPECT_EQ(t.reserveCheck("bob", refused), 0u);
  EXPECT_FALSE(refused);
  // Quiet for the forgetting time: checked at once again.
  sleep(1100);
  EXPECT_EQ(t.reserveCheck("alice", refused), 0u);
}

// Tries that start together count before their answers come.
TEST_F(throttle, ABurstOfTriesIsSpacedBeforeAnyHasFailed) {
  bool refused = false;
  int atOnce = 0;
  for (int i = 0; i < 10; ++i)
    if (t.reserveCheck("alice", refused) == 0 && !refused) ++atOnce;
  EXPECT_EQ(atOnce, 3);
}

TEST_F(throttle, SuccessForgetsTheNamesFailures) {
  for (int i = 0; i < 3; ++i) failedCheck("198.51.100.1");
  t.succeeded("198.51.100.1", "alice");
  bool refused = false;
  EXPECT_EQ(t.reserveCheck("alice", refused), 0u);
  // A released check gives its turn back.
  t.released("198.51.100.1", "alice");
  for (int i = 0; i < 2; ++i) failedCheck("198.51.100.1");
  EXPECT_EQ(t.reserveCheck("alice", refused), 0u);
}

// Every failure counts for the address, names not on the list too; a lock
// doubles and ends.
TEST_F(throttle, AnAddressThatKeepsFailingIsRefusedForAWhile) {
  for (int i = 0; i < 4; ++i) t.failedUnlisted("loopback");
  EXPECT_FALSE(t.addressLocked("loopback"));
  failedCheck("loopback");
  EXPECT_TRUE(t.addressLocked("loopback"));
  EXPECT_FALSE(t.addressLocked("192.0.2.1"));
  sleep(350);
  ASSERT_FALSE(t.addressLocked("loopback"));
  t.failedUnlisted("loopback");  // 600 ms now
  sleep(400);
  EXPECT_TRUE(t.addressLocked("loopback"));
  sleep(300);
  EXPECT_FALSE(t.addressLocked("loopback"));
}

TEST_F(throttle, TablesStayBoundedAndKeepTheNewest) {
  for (int i = 0; i < 5; ++i) t.failedUnlisted("192.0.2.1");  // locked
  // Unlisted guesses make no name entries; many addresses push out the oldest.
  for (size_t i = 0; i < logon_throttle::capacity + 100; ++i) t.failedUnlisted("10.0." + std::to_string(i));
  EXPECT_EQ(t.users(), 0u);
  EXPECT_EQ(t.addresses(), logon_throttle::capacity);
  EXPECT_FALSE(t.addressLocked("192.0.2.1"));
  for (int i = 0; i < 5; ++i) t.failedUnlisted("192.0.2.1");
  EXPECT_TRUE(t.addressLocked("192.0.2.1"));
  for (size_t i = 0; i < logon_throttle::capacity + 100; ++i) failedCheck("192.0.2.9", ("u" + std::to_string(i)).c_str());
  EXPECT_EQ(t.users(), logon_throttle::capacity);
}

// Checks that have started count for their address before PAM answers: no
// more start than would reach the lock, one at a time once a lock has ended.
TEST_F(throttle, ChecksUnderWayCountTowardsTheAddressLock) {
  const std::string from = "203.0.113.5";
  int started = 0;
  // Each under another name, so that the names' own spacing stays out of it.
  for (int i = 0; i < 10 && t.addressMayTry(from); ++i) {
    bool refused = false;
    t.reserveCheck("n" + std::to_string(i), refused);
    t.reserveAddress(from);
    ++started;
  }
  EXPECT_EQ(started, 5);
  EXPECT_TRUE(t.addressMayTry("203.0.113.6")) << "another address is not held up";
  // One answered right gives its place back.
  t.succeeded(from, "n0");
  EXPECT_TRUE(t.addressMayTry(from));
  for (int i = 1; i < 5; ++i) t.failed(from, ("n" + std::to_string(i)).c_str());
  EXPECT_FALSE(t.addressLocked(from));
  t.reserveAddress(from);
  EXPECT_FALSE(t.addressMayTry(from)) << "four failed and one under way";
  t.failed(from, "n9");
  EXPECT_TRUE(t.addressLocked(from));
  sleep(350);
  ASSERT_TRUE(t.addressMayTry(from));
  t.reserveAddress(from);
  EXPECT_FALSE(t.addressMayTry(from)) << "after a lock, one check at a time";
}

// A check that was never made (it could not be queued, or nobody waited
// for it) books nothing, for the name or the address.
TEST_F(throttle, ChecksNeverMadeBookNothing) {
  const std::string from = "203.0.113.7";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(t.addressMayTry(from)) << i;
    bool refused = false;
    ASSERT_EQ(t.reserveCheck("alice", refused), 0u) << i;
    ASSERT_FALSE(refused);
    t.reserveAddress(from);
    t.released(from, "alice");
  }
  EXPECT_FALSE(t.addressLocked(from));
  failedCheck(from);
  bool refused = false;
  EXPECT_EQ(t.reserveCheck("alice", refused), 0u) << "one failure only";
}

}  // namespace
