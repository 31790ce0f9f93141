// The logon throttle: failures per pair, a lock that doubles while the pair
// keeps failing, and pairs forgotten once quiet for the longest lock.
#include "airprint/logon_throttle.h"

#include <windows.h>

namespace pressbridge {
namespace airprint {

int logon_throttle::failuresBeforeLock = 5;
uint64_t logon_throttle::firstLockMilliseconds = 30 * 1000;
uint64_t logon_throttle::maxLockMilliseconds = 15 * 60 * 1000;

logon_throttle& logon_throttle::instance() {
  static logon_throttle throttle;
  return throttle;
}

bool logon_throttle::locked(const std::string& address, const std::string& user) {
  auto found = entries.find({address, user});
  return found != entries.end() && GetTickCount64() < found->second.lockedUntil;
}

void logon_throttle::failed(const std::string& address, const std::string& user) {
  const uint64_t now = GetTickCount64();
  if (entries.size() >= pruneAbove) prune(now);
  entry& e = entries[{address, user}];
  e.lastFailure = now;
  if (++e.failures < failuresBeforeLock) return;
  // Every failure once the count is reached (each after a lock has ended)
  // locks again, for twice as long as before.
  e.lockLength = e.lockLength == 0 ? firstLockMilliseconds : e.lockLength * 2;
  if (e.lockLength > maxLockMilliseconds) e.lockLength = maxLockMilliseconds;
  e.lockedUntil = now + e.lockLength;
}

void logon_throttle::succeeded(const std::string& address, const std::string& user) {
  entries.erase({address, user});
}

void logon_throttle::clear() { entries.clear(); }

void logon_throttle::prune(uint64_t now) {
  for (auto it = entries.begin(); it != entries.end();) {
    const entry& e = it->second;
    if (now >= e.lockedUntil && now - e.lastFailure >= maxLockMilliseconds)
      it = entries.erase(it);
    else
      ++it;
  }
  // Still full of live pairs: the oldest failures go first, a lock kept.
  while (entries.size() >= pruneAbove) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (now >= it->second.lockedUntil && (oldest == entries.end() || it->second.lastFailure < oldest->second.lastFailure))
        oldest = it;
    if (oldest == entries.end()) break;
    entries.erase(oldest);
  }
}

}  // namespace airprint
}  // namespace pressbridge
