// Events on eventfd.
#include <windows.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include "kernel32/errors.h"
#include "kernel32/handle.h"

namespace pb::kernel {

// Implements Windows events over an eventfd, so that a wait can poll a descriptor. The signalled
// flag and the eventfd counter move together under stateLock: set writes 1, while reset or taking
// an auto-reset event drains it. An attached Source can add descriptors of its own to the poll,
// and the event is set when the source reports a signal. The handle functions at the end look up
// the Event, call its methods and turn a failure into the last error.
Event::Event(bool manual, bool initialState) : fd(-1), manualReset(manual), signalled(initialState) {
  fd = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Event::~Event() {
  if (fd >= 0) ::close(fd);
}

bool Event::set() {
  std::lock_guard<std::mutex> guard(stateLock);
  // Setting a signalled event writes nothing, so the counter stays at 1.
  if (signalled) return true;
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0) {
    if (errno != EINTR) return false;
  }
  signalled = true;
  return true;
}

bool Event::reset() {
  std::lock_guard<std::mutex> guard(stateLock);
  return !signalled || clearLocked();
}

// Under stateLock, with the event signalled: the counter back to zero.
bool Event::clearLocked() {
  uint64_t value;
  while (::read(fd, &value, sizeof value) < 0) {
    // The descriptor does not block, so an empty counter ends here; it is already zero, which
    // counts as success.
    if (errno == EAGAIN) break;
    if (errno != EINTR) return false;
  }
  signalled = false;
  return true;
}

void Event::attach(std::shared_ptr<Source> s) {
  std::lock_guard<std::mutex> guard(sourceLock);
  source = std::move(s);
}

void Event::detach(const Source* s) {
  std::shared_ptr<Source> old;  // released after the lock
  std::lock_guard<std::mutex> guard(sourceLock);
  // Only the source named by the caller is removed; one that a later attach put in its place
  // stays.
  if (source.get() == s) old = std::move(source);
}

std::shared_ptr<Event::Source> Event::attached() {
  std::lock_guard<std::mutex> guard(sourceLock);
  return source;
}

int Event::preparePoll(pollfd* fds, std::shared_ptr<void>& state) {
  fds[0] = {fd, POLLIN, 0};
  std::shared_ptr<Source> s = attached();
  if (!s) return 1;
  bool signal = false;
  int used = s->preparePoll(fds + 1, maxPollFds - 1, signal);
  // A source that is ready before the poll sets the event, which makes fds[0] readable so that the
  // poll returns at once.
  if (signal) set();
  // Keeps the source alive for afterPoll even if it is detached during the wait.
  state = s;
  return 1 + used;
}

void Event::afterPoll(const pollfd* fds, int count, const std::shared_ptr<void>& state) {
  if (!state || count < 2) return;
  auto s = std::static_pointer_cast<Source>(state);
  if (s->afterPoll(fds + 1, count - 1)) set();
}

bool Event::isSignalled() {
  std::lock_guard<std::mutex> guard(stateLock);
  return signalled;
}

bool Event::tryAcquire() {
  std::lock_guard<std::mutex> guard(stateLock);
  if (!signalled) return false;  // taken by another waiter
  // A manual-reset event stays signalled for other waiters. An auto-reset one is cleared under the
  // same lock as the test, so one signal releases one waiter.
  return manualReset || clearLocked();
}

void Event::undoAcquire() {
  // tryAcquire changed only an auto-reset event, so only that kind has a signal to give back.
  if (!manualReset) set();
}

}  // namespace pb::kernel

namespace {

std::shared_ptr<pb::kernel::Event> eventOf(HANDLE handle) {
  auto event = pb::kernel::lookupAs<pb::kernel::Event>(handle);
  if (!event) SetLastError(ERROR_INVALID_HANDLE);
  return event;
}

// Sets or resets the event of the handle.
BOOL change(HANDLE handle, bool (pb::kernel::Event::*state)()) {
  auto event = eventOf(handle);
  if (!event) return FALSE;
  if (!((*event).*state)()) {
    pb::setLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  // Named events would be shared between processes; nothing here asks for that.
  if (name && *name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto event = std::make_shared<pb::kernel::Event>(manualReset != FALSE, initialState != FALSE);
  if (!event->valid()) {
    pb::setLastErrorFromErrno();
    return nullptr;
  }
  HANDLE handle = pb::kernel::insert(event);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name && *name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return CreateEventW(attributes, manualReset, initialState, nullptr);
}

BOOL SetEvent(HANDLE handle) { return change(handle, &pb::kernel::Event::set); }

BOOL ResetEvent(HANDLE handle) { return change(handle, &pb::kernel::Event::reset); }
