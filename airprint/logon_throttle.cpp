// The logon throttle: a name's checks spaced once it keeps failing, an
// address locked for a while (doubling) once it keeps failing, and both
// tables of a fixed size whose forgotten and oldest entries go first.
#include "airprint/logon_throttle.h"

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include "core/peer_identity.h"

namespace pressbridge {
namespace airprint {

int logon_throttle::userFailuresBeforeWait = 5;
uint64_t logon_throttle::userCheckMilliseconds = 3000;
uint64_t logon_throttle::maxWaitMilliseconds = 10000;
int logon_throttle::addressFailuresBeforeLock = 10;
uint64_t logon_throttle::firstLockMilliseconds = 60 * 1000;
uint64_t logon_throttle::maxLockMilliseconds = 15 * 60 * 1000;
uint64_t logon_throttle::forgetMilliseconds = 15 * 60 * 1000;

logon_throttle& logon_throttle::instance() {
  static logon_throttle throttle;
  return throttle;
}

std::string logon_throttle::addressKey(const sockaddr_storage& address) {
  // Every local account is one key here: the names' own spacing holds for
  // each of them.
  return peerIdentity(address, peer_use::logons, nullptr);
}

logon_throttle::entry* logon_throttle::table::find(const std::string& key) {
  auto found = entries.find(key);
  return found == entries.end() ? nullptr : &found->second;
}

logon_throttle::entry& logon_throttle::table::touch(const std::string& key, uint64_t now) {
  prune(now);
  auto found = entries.find(key);
  if (found == entries.end()) {
    if (entries.size() >= capacity) erase(byAge.begin()->second);
    found = entries.emplace(key, entry()).first;
  } else {
    byAge.erase({found->second.order, key});
  }
  found->second.last = now;
  found->second.order = ++touches;
  byAge.insert({found->second.order, key});
  return found->second;
}

void logon_throttle::table::erase(const std::string& key) {
  auto found = entries.find(key);
  if (found == entries.end()) return;
  byAge.erase({found->second.order, key});
  entries.erase(found);
}

// Quiet for the forgetting time: every lock and turn of it has ended.
void logon_throttle::table::prune(uint64_t now) {
  while (!byAge.empty()) {
    auto oldest = entries.find(byAge.begin()->second);
    if (now - oldest->second.last < forgetMilliseconds) break;
    entries.erase(oldest);
    byAge.erase(byAge.begin());
  }
}

void logon_throttle::table::clear() {
  entries.clear();
  byAge.clear();
}

bool logon_throttle::addressLocked(const std::string& address) {
  const entry* e = addressTable.find(address);
  return e != nullptr && GetTickCount64() < e->lockedUntil;
}

uint64_t logon_throttle::reserveCheck(const std::string& user, bool& refused) {
  refused = false;
  const uint64_t now = GetTickCount64();
  entry& e = userTable.touch(user, now);
  // Checks already under way count as failures to come, so that a burst of
  // tries cannot all start before the first has failed.
  if (e.failures + e.pending < userFailuresBeforeWait) {
    ++e.pending;
    e.nextCheck = now + userCheckMilliseconds;
    return 0;
  }
  const uint64_t turn = e.nextCheck > now ? e.nextCheck : now;
  if (turn - now > maxWaitMilliseconds) {
    refused = true;
    return 0;
  }
  ++e.pending;
  e.nextCheck = turn + userCheckMilliseconds;
  return turn - now;
}

bool logon_throttle::addressMayTry(const std::string& address) {
  const entry* e = addressTable.find(address);
  if (e == nullptr) return true;
  if (GetTickCount64() < e->lockedUntil) return false;
  const int room = e->failures < addressFailuresBeforeLock ? addressFailuresBeforeLock - e->failures : 1;
  return e->pending < room;
}

void logon_throttle::reserveAddress(const std::string& address) {
  ++addressTable.touch(address, GetTickCount64()).pending;
}

namespace {
void unreserve(int& pending) {
  if (pending > 0) --pending;
}
}  // namespace

void logon_throttle::released(const std::string& address, const std::string& user) {
  if (entry* e = userTable.find(user)) unreserve(e->pending);
  if (entry* e = addressTable.find(address)) unreserve(e->pending);
}

void logon_throttle::failed(const std::string& address, const std::string& user) {
  const uint64_t now = GetTickCount64();
  entry& u = userTable.touch(user, now);
  unreserve(u.pending);
  ++u.failures;
  if (entry* a = addressTable.find(address)) unreserve(a->pending);
  failedUnlisted(address);
}

void logon_throttle::failedUnlisted(const std::string& address) {
  const uint64_t now = GetTickCount64();
  entry& a = addressTable.touch(address, now);
  if (++a.failures < addressFailuresBeforeLock || now < a.lockedUntil) return;
  // Each failure once the count is reached (after a lock has ended) locks
  // again, for twice as long as before.
  a.lockLength = a.lockLength == 0 ? firstLockMilliseconds : a.lockLength * 2;
  if (a.lockLength > maxLockMilliseconds) a.lockLength = maxLockMilliseconds;
  a.lockedUntil = now + a.lockLength;
}

void logon_throttle::succeeded(const std::string& address, const std::string& user) {
  userTable.erase(user);
  if (entry* a = addressTable.find(address)) unreserve(a->pending);
}

void logon_throttle::clear() {
  userTable.clear();
  addressTable.clear();
}

}  // namespace airprint
}  // namespace pressbridge
