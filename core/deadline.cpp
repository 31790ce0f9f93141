// One waitable timer for every deadline, set to the earliest one.
#include "core/deadline.h"

#include <map>
#include <utility>
#include <windows.h>
#include "core/log.h"

namespace pressbridge {
namespace deadline {

namespace {

struct entry {
  id which;
  task work;
};

struct table {
  HANDLE timer = nullptr;
  bool watched = false;
  id last = 0;
  std::multimap<ULONGLONG, entry> byTime;
  std::map<id, std::multimap<ULONGLONG, entry>::iterator> byId;
  ULONGLONG armedFor = 0;  // due time the timer is set to, 0 when not set
};

table& state() {
  static table* t = new table();  // lives as long as the process, like the run loop
  return *t;
}

// Connections push their deadlines later on every read and answer; setting
// the timer each time would cost system calls per request. A timer set for
// an earlier time than needed fires, finds nothing due and is set again, so
// only an earliest time that moves earlier is set at once.
void arm(table& t) {
  if (t.byTime.empty()) return;  // a timer still set fires once and finds nothing
  const ULONGLONG due = t.byTime.begin()->first;
  if (t.armedFor != 0 && t.armedFor <= due) return;
  const ULONGLONG now = GetTickCount64();
  LARGE_INTEGER relative;
  // Negative: relative (0 would be an absolute time).
  relative.QuadPart = due > now ? -10000LL * static_cast<LONGLONG>(due - now) : -1;
  if (!SetWaitableTimer(t.timer, &relative, 0, nullptr, nullptr, FALSE)) {
    PB_LOG(log::error, "pressbridge::deadline::arm", "SetWaitableTimer() failed: %d", static_cast<int>(GetLastError()));
    t.armedFor = 0;
    return;
  }
  t.armedFor = due;
}

// Runs what is due; a task may schedule or cancel others.
void expired(HANDLE, void*) {
  table& t = state();
  t.armedFor = 0;
  const ULONGLONG now = GetTickCount64();
  while (!t.byTime.empty() && t.byTime.begin()->first <= now) {
    auto first = t.byTime.begin();
    task work = std::move(first->second.work);
    t.byId.erase(first->second.which);
    t.byTime.erase(first);
    if (work) work();
  }
  arm(t);
}

}  // namespace

id schedule(int milliseconds, task work) {
  table& t = state();
  if (t.timer == nullptr) {
    t.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (t.timer == nullptr) {
      PB_LOG(log::error, "pressbridge::deadline::schedule", "CreateWaitableTimer() failed: %d",
             static_cast<int>(GetLastError()));
      return 0;
    }
  }
  if (!t.watched) {
    t.watched = runloop::instance()->registerHandle(t.timer, expired, nullptr);
    if (!t.watched) {
      PB_LOG(log::error, "pressbridge::deadline::schedule", "the run loop cannot watch the timer");
      return 0;
    }
  }
  const ULONGLONG due = GetTickCount64() + static_cast<ULONGLONG>(milliseconds < 0 ? 0 : milliseconds);
  const id which = ++t.last;
  t.byId[which] = t.byTime.emplace(due, entry{which, std::move(work)});
  arm(t);
  return which;
}

void cancel(id which) {
  if (which == 0) return;
  table& t = state();
  auto found = t.byId.find(which);
  if (found == t.byId.end()) return;
  task work = std::move(found->second->second.work);  // destroyed after the tables are consistent
  t.byTime.erase(found->second);
  t.byId.erase(found);
  arm(t);
}

size_t pending() { return state().byId.size(); }

}  // namespace deadline
}  // namespace pressbridge
