// Failed Basic logons counted per (peer address, user name): a pair that
// keeps failing is refused for a while without asking PAM, so that nobody
// can guess passwords at the speed of the network, and a stranger elsewhere
// cannot lock a listed user out.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace pressbridge {
namespace airprint {

class logon_throttle {
 public:
  // Tests shorten them.
  static int failuresBeforeLock;        // 5
  static uint64_t firstLockMilliseconds;  // 30 s
  static uint64_t maxLockMilliseconds;    // 15 min
  // Pairs kept before the forgotten ones are dropped.
  static constexpr size_t pruneAbove = 4096;

  static logon_throttle& instance();

  // True while the pair is refused without a logon.
  bool locked(const std::string& address, const std::string& user);
  // A failure; the lock starts, or doubles, once enough have come.
  void failed(const std::string& address, const std::string& user);
  // A success forgets the pair's failures.
  void succeeded(const std::string& address, const std::string& user);
  void clear();

  size_t size() const { return entries.size(); }

 private:
  struct entry {
    int failures = 0;
    uint64_t lastFailure = 0;
    uint64_t lockedUntil = 0;
    uint64_t lockLength = 0;  // of the last lock, 0 before the first
  };
  void prune(uint64_t now);

  std::map<std::pair<std::string, std::string>, entry> entries;
};

}  // namespace airprint
}  // namespace pressbridge
