// WaitForMultipleObjects: one poll over every object's descriptors.
#include <windows.h>
#include <cerrno>
#include <climits>
#include "kernel32/errors.h"
#include "kernel32/handle.h"

namespace {

using pb::kernel::Waitable;

// Waits by polling the descriptors of all objects at once. prepare lays them out in fds, pollAll
// sleeps and passes what fired to afterPoll, and tryAcquire then decides, since a ready descriptor
// does not prove that the object can still be had. take and all repeat this until they succeed,
// poll fails or the deadline set by load passes.
struct Wait {
  DWORD count = 0;
  std::shared_ptr<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
  std::shared_ptr<void> states[MAXIMUM_WAIT_OBJECTS];
  int offsets[MAXIMUM_WAIT_OBJECTS];
  int used[MAXIMUM_WAIT_OBJECTS];
  pollfd fds[MAXIMUM_WAIT_OBJECTS * Waitable::maxPollFds];
  int total = 0;
  bool infinite = false;
  uint64_t deadline = 0;

  // Gives each object its own slice of fds. Objects that use 2 and 1 descriptors get offsets 0 and
  // 2, with total 3. It runs again before every new round, because revents and the descriptors
  // masked by all() are stale by then.
  void prepare() {
    total = 0;
    for (DWORD i = 0; i < count; ++i) {
      states[i].reset();
      offsets[i] = total;
      used[i] = objects[i]->preparePoll(fds + total, states[i]);
      total += used[i];
    }
  }

  // Milliseconds for poll: -1 without a deadline.
  int remaining() const {
    if (infinite) return -1;
    uint64_t now = GetTickCount64();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    // A longer rest is cut to INT_MAX. The poll then ends early, expired() is still false and the
    // caller's loop polls again.
    return left > uint64_t(INT_MAX) ? INT_MAX : int(left);
  }

  bool expired() const { return !infinite && GetTickCount64() >= deadline; }

  bool fired(DWORD i) const {
    for (int k = 0; k < used[i]; ++k) {
      if (fds[offsets[i] + k].revents) return true;
    }
    return false;
  }

  // false with the last error set when poll itself fails.
  bool pollAll(int timeout) {
    for (;;) {
      int r = ::poll(fds, nfds_t(total), timeout);
      if (r >= 0) break;
      if (errno != EINTR) {
        pb::setLastErrorFromErrno();
        return false;
      }
      // A signal handler cut the poll short; going on with the old timeout would push the end past
      // the deadline.
      timeout = remaining();
    }
    for (DWORD i = 0; i < count; ++i) {
      if (fired(i)) objects[i]->afterPoll(fds + offsets[i], used[i], states[i]);
    }
    return true;
  }

  // Takes up to `most` signalled objects of one look, lowest index first,
  // and writes their indexes to `signalled`.
  DWORD take(DWORD most, DWORD* signalled, DWORD* taken) {
    for (;;) {
      prepare();
      if (!pollAll(remaining())) return WAIT_FAILED;
      DWORD n = 0;
      for (DWORD i = 0; i < count && n < most; ++i) {
        // An object that fired may have been taken by another thread since. It is then passed
        // over, and with nothing taken the loop polls again.
        if (fired(i) && objects[i]->tryAcquire()) signalled[n++] = i;
      }
      if (n > 0) {
        *taken = n;
        return WAIT_OBJECT_0;
      }
      // Tested only after a look, so a timeout of 0 still takes what is signalled now.
      if (expired()) return WAIT_TIMEOUT;
    }
  }

  // The lowest signalled index wins; only it is taken.
  DWORD any() {
    DWORD index = 0, taken = 0;
    const DWORD r = take(1, &index, &taken);
    return r == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + index : r;
  }

  DWORD all() {
    for (;;) {
      prepare();
      // A look without sleeping: it lets afterPoll run before isSignalled is asked.
      if (!pollAll(0)) return WAIT_FAILED;
      bool ready = true;
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->isSignalled()) {
          // poll skips negative descriptors and clears their revents, so an object already
          // signalled cannot wake the second poll over and over.
          for (int k = 0; k < used[i]; ++k) fds[offsets[i] + k].fd = -1;  // wait only for the rest
        } else {
          ready = false;
        }
      }
      if (ready) {
        DWORD taken = 0;
        while (taken < count && objects[taken]->tryAcquire()) ++taken;
        if (taken == count) return WAIT_OBJECT_0;
        while (taken > 0) objects[--taken]->undoAcquire();
        continue;  // another waiter took one; look again
      }
      if (expired()) return WAIT_TIMEOUT;
      if (!pollAll(remaining())) return WAIT_FAILED;
    }
  }
};

// The wait's objects and deadline; false with the last error set for a
// count or handle the wait cannot take.
bool load(Wait& wait, DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  wait.count = count;
  for (DWORD i = 0; i < count; ++i) {
    wait.objects[i] = pb::kernel::lookupAs<Waitable>(handles[i]);
    if (!wait.objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (waitAll) {
      // Compares objects, not handles, so two handles to one object count as a duplicate. An
      // object that resets when taken could never be acquired twice in all(), which would retry
      // forever.
      for (DWORD j = 0; j < i; ++j) {
        if (wait.objects[j] == wait.objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return false;
        }
      }
    }
  }
  wait.infinite = milliseconds == INFINITE;
  if (!wait.infinite) wait.deadline = GetTickCount64() + milliseconds;
  return true;
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  Wait wait;
  if (!load(wait, count, handles, waitAll != FALSE, milliseconds)) return WAIT_FAILED;
  return waitAll ? wait.all() : wait.any();
}

DWORD pbWaitForSignalledObjects(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD* signalled,
                                DWORD* taken) {
  if (!signalled || !taken) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  *taken = 0;
  Wait wait;
  if (!load(wait, count, handles, false, milliseconds)) return WAIT_FAILED;
  // signalled needs room for count indexes, as every object may be taken in one look.
  return wait.take(count, signalled, taken);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}
