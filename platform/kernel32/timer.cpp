// Waitable timers on timerfd: the run loop watches them like any handle, so
// a deadline never needs a thread or a blocking wait.
#include <windows.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include "kernel32/errors.h"
#include "kernel32/handle.h"

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01 (FILETIME and Unix epochs).
constexpr long long epochDifference = 116444736000000000LL;

// The signalled state is an event of its own (a manual-reset timer stays
// signalled after its expiry has been read from the timerfd); the timerfd
// only feeds it.
class Timer : public pb::kernel::Waitable {
 public:
  explicit Timer(bool manual)
      : fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)), manualReset(manual), state(true, false) {}
  ~Timer() override {
    if (fd >= 0) ::close(fd);
  }
  bool valid() const { return fd >= 0 && state.valid(); }

  bool arm(long long dueNanoseconds, long periodMilliseconds) {
    std::lock_guard<std::mutex> guard(lock);
    itimerspec schedule = {};
    if (dueNanoseconds < 1) dueNanoseconds = 1;  // due now: 0 would disarm
    schedule.it_value.tv_sec = static_cast<time_t>(dueNanoseconds / 1000000000LL);
    schedule.it_value.tv_nsec = static_cast<long>(dueNanoseconds % 1000000000LL);
    schedule.it_interval.tv_sec = periodMilliseconds / 1000;
    schedule.it_interval.tv_nsec = (periodMilliseconds % 1000) * 1000000L;
    // Setting a timer makes it non-signalled, as on Windows.
    state.reset();
    return timerfd_settime(fd, 0, &schedule, nullptr) == 0;
  }

  // Leaves the signalled state as it is.
  bool disarm() {
    std::lock_guard<std::mutex> guard(lock);
    itimerspec schedule = {};
    return timerfd_settime(fd, 0, &schedule, nullptr) == 0;
  }

  int preparePoll(pollfd* fds, std::shared_ptr<void>&) override {
    std::shared_ptr<void> unused;
    state.preparePoll(fds, unused);  // the event alone: no source is attached
    fds[1] = {fd, POLLIN, 0};
    return 2;
  }
  bool isSignalled() override {
    std::lock_guard<std::mutex> guard(lock);
    collect();
    return state.isSignalled();
  }
  bool tryAcquire() override {
    std::lock_guard<std::mutex> guard(lock);
    collect();
    if (!state.isSignalled()) return false;
    if (!manualReset) state.reset();
    return true;
  }
  void undoAcquire() override {
    if (!manualReset) state.set();
  }

 private:
  // Moves expiries from the timerfd into the signalled state.
  void collect() {
    uint64_t expiries = 0;
    if (::read(fd, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries) && expiries > 0) state.set();
  }

  int fd;
  bool manualReset;
  pb::kernel::Event state;  // manual-reset; an auto-reset timer resets it when taken
  std::mutex lock;
};

std::shared_ptr<Timer> timerOf(HANDLE handle) {
  auto timer = pb::kernel::lookupAs<Timer>(handle);
  if (!timer) SetLastError(ERROR_INVALID_HANDLE);
  return timer;
}

}  // namespace

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name) {
  if (name && *name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto timer = std::make_shared<Timer>(manualReset != FALSE);
  if (!timer->valid()) {
    pb::setLastErrorFromErrno();
    return nullptr;
  }
  HANDLE handle = pb::kernel::insert(timer);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE completion,
                      LPVOID argument, BOOL resume) {
  auto timer = timerOf(handle);
  if (!timer) return FALSE;
  if (dueTime == nullptr || period < 0 || completion != nullptr) {
    SetLastError(completion != nullptr ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  long long due;
  if (dueTime->QuadPart < 0) {
    // Relative, in 100 ns units.
    due = dueTime->QuadPart < -(LLONG_MAX / 100) ? LLONG_MAX : -dueTime->QuadPart * 100;
  } else {
    // Absolute, as a FILETIME: the time left from now on the real clock.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long nowUnits = epochDifference + now.tv_sec * 10000000LL + now.tv_nsec / 100;
    const long long left = dueTime->QuadPart - nowUnits;  // in the past: due now
    due = left > 0 ? (left > LLONG_MAX / 100 ? LLONG_MAX : left * 100) : 0;
  }
  if (!timer->arm(due, period)) {
    pb::setLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE handle) {
  auto timer = timerOf(handle);
  if (!timer) return FALSE;
  if (!timer->disarm()) {
    pb::setLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}
