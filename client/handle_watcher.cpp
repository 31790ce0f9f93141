// The window's run loop cannot wait on handles itself (the class library's
// modal loop drives it), so one thread waits for it and posts what it sees.
#include "client/handle_watcher.h"

#include "core/log.h"

namespace pressbridge {

// Lets one thread wait on handles and brings each signal to the run loop as a callback. waitLoop
// waits on the entries not held, marks the signalled one held and dispatches fire, which runs the
// callback, clears the mark and wakes the thread to watch the handle again. The lock guards the
// entries, which both threads use. A signal travels by serial number, so one for an entry removed
// meanwhile finds nothing.
handleWatcher::handleWatcher() { InitializeCriticalSection(&lock); }

handleWatcher& handleWatcher::shared() {
  static handleWatcher* watcher = new handleWatcher();  // its thread may outlive static destruction
  return *watcher;
}

handleWatcher::entry* handleWatcher::find(uint64_t serial) {
  // The caller holds the lock, and the pointer is good only until the entries change.
  for (entry& e : entries)
    if (e.serial == serial) return &e;
  return nullptr;
}

bool handleWatcher::add(HANDLE handle, runloop::handle_callback callback, void* context) {
  // The thread starts at the first add; on failure waiter stays null, so a later add tries again.
  if (!waiter) {
    wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    smart_ptr<thread> t(new thread());
    if (!wake || !t->start([this] { waitLoop(); })) {
      PB_LOG(log::error, "pressbridge::handleWatcher::add", "unable to start the wait thread: %d",
             static_cast<int>(GetLastError()));
      if (wake) CloseHandle(wake);
      wake = nullptr;
      return false;
    }
    waiter = t;
  }
  EnterCriticalSection(&lock);
  bool added = false;
  for (entry& e : entries)
    if (e.handle == handle) {
      e.callback = callback;
      e.context = context;
      added = true;
    }
  // One of the 64 places in the wait belongs to wake, which leaves 63.
  if (!added && entries.size() < MAXIMUM_WAIT_OBJECTS - 1) {
    entries.push_back(entry{handle, callback, context, ++lastSerial, false});
    added = true;
  }
  LeaveCriticalSection(&lock);
  SetEvent(wake);
  return added;
}

void handleWatcher::remove(HANDLE handle) {
  EnterCriticalSection(&lock);
  for (auto e = entries.begin(); e != entries.end(); ++e)
    if (e->handle == handle) {
      entries.erase(e);
      break;
    }
  LeaveCriticalSection(&lock);
  if (wake) SetEvent(wake);
}

void handleWatcher::waitLoop() {
  for (;;) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    uint64_t serials[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    handles[count++] = wake;
    EnterCriticalSection(&lock);
    for (const entry& e : entries)
      if (!e.held) {
        // Same index as the handle's; place 0 is wake and has no serial.
        serials[count] = e.serial;
        handles[count++] = e.handle;
      }
    LeaveCriticalSection(&lock);
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) continue;
    if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
      const uint64_t serial = serials[result - WAIT_OBJECT_0];
      EnterCriticalSection(&lock);
      entry* e = find(serial);
      if (e) e->held = true;
      LeaveCriticalSection(&lock);
      // The lock is released, so e serves only as a yes or no here and must not be followed.
      if (e) runloop::instance()->dispatch([this, serial] { fire(serial); });
      continue;
    }
    // A handle closed while it was watched: its removal follows; do not spin.
    Sleep(10);
  }
}

void handleWatcher::fire(uint64_t serial) {
  EnterCriticalSection(&lock);
  entry* e = find(serial);
  // Copied so that the callback runs without the lock and may itself call add or remove.
  const entry copy = e ? *e : entry{};
  LeaveCriticalSection(&lock);
  if (!e) return;
  copy.callback(copy.handle, copy.context);
  EnterCriticalSection(&lock);
  // Looked up again, since the callback may have removed the entry or moved it.
  if ((e = find(serial))) e->held = false;
  LeaveCriticalSection(&lock);
  SetEvent(wake);
}

}  // namespace pressbridge
