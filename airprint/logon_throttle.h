// Failed Basic logons, counted per user name whatever the address and per
// device (a neighbour by its link-layer address, a peer beyond the links by
// its IPv4 address or IPv6 /64, every local account as one), so
// that nobody can guess a password at the speed of the network: a user who
// keeps failing is checked only once every few seconds (a try waits for its
// turn, nobody is locked out), and an address that keeps failing is refused
// for a while. Checks under way count as failures to come, so that a burst
// cannot start before the first answers; a check never made counts nothing.
#pragma once
#include <winsock2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace pressbridge {
namespace airprint {

class logon_throttle {
 public:
  // Tests shorten them.
  static int userFailuresBeforeWait;        // 5 recent failures of a name...
  static uint64_t userCheckMilliseconds;    // ...then one check every 3 s
  static uint64_t maxWaitMilliseconds;      // a try that would wait longer is refused
  static int addressFailuresBeforeLock;     // 10 recent failures from an address...
  static uint64_t firstLockMilliseconds;    // ...lock it for 60 s, doubling
  static uint64_t maxLockMilliseconds;      // up to 15 min
  static uint64_t forgetMilliseconds;       // failures older than 15 min are forgotten
  // Entries of each table; beyond it the oldest goes.
  static constexpr size_t capacity = 4096;

  static logon_throttle& instance();

  // The key an address is counted under (peerIdentity's, for logons).
  static std::string addressKey(const sockaddr_storage& address);

  // Locked for a while after repeated failures.
  bool addressLocked(const std::string& address);
  // The address may start one more check: it is not locked, and its checks
  // under way, counted as failures to come, would not reach the lock (after
  // a lock has ended, one at a time, since the next failure locks again).
  bool addressMayTry(const std::string& address);
  // Milliseconds until the name may be checked, 0 for at once; the turn is
  // taken. `refused` when its turn is further away than maxWaitMilliseconds.
  uint64_t reserveCheck(const std::string& user, bool& refused);
  // A check of the address is under way (after reserveCheck of its name).
  void reserveAddress(const std::string& address);
  // A reserved check that was not made after all (it could not be queued,
  // or its connection closed first): no failure for anyone.
  void released(const std::string& address, const std::string& user);
  // A failure of a listed person's password: counts for both.
  void failed(const std::string& address, const std::string& user);
  // A name that is not on the list, or no person: the address alone.
  void failedUnlisted(const std::string& address);
  // A success forgets the name's failures (not the address's: a guesser
  // may hold an account of its own).
  void succeeded(const std::string& address, const std::string& user);
  void clear();

  size_t users() const { return userTable.size(); }
  size_t addresses() const { return addressTable.size(); }

 private:
  struct entry {
    int failures = 0;
    int pending = 0;           // checks reserved and not yet answered
    uint64_t last = 0;         // the last failure or reserved check
    uint64_t order = 0;        // of that use among all, for the age index
    uint64_t nextCheck = 0;    // users: the first free turn
    uint64_t lockedUntil = 0;  // addresses
    uint64_t lockLength = 0;
  };
  // Entries by key, and the same keys in the order of their last use, so
  // that the forgotten and the oldest go in O(log n) each.
  struct table {
    std::map<std::string, entry> entries;
    std::set<std::pair<uint64_t, std::string>> byAge;
    uint64_t touches = 0;
    entry* find(const std::string& key);
    entry& touch(const std::string& key, uint64_t now);
    void erase(const std::string& key);
    void prune(uint64_t now);
    size_t size() const { return entries.size(); }
    void clear();
  };

  table userTable;
  table addressTable;
};

}  // namespace airprint
}  // namespace pressbridge
