// Waitable handles for the window's run loop: a thread waits on them and
// hands each signal to the window's thread, where the callback runs; a
// handle is out of the wait until its callback has run, so that one signal
// is one call.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

#include "core/runloop.h"
#include "core/thread.h"

namespace pressbridge {

class handleWatcher {
 public:
  // The process's one watcher; its thread lives with the process and hands
  // signals to whichever window is the run loop then.
  static handleWatcher& shared();

  // Run-loop thread only. False when the wait thread cannot start or 63
  // handles are watched already.
  bool add(HANDLE handle, runloop::handle_callback callback, void* context);
  // After this returns the callback is not called again for the handle.
  void remove(HANDLE handle);

 private:
  struct entry {
    HANDLE handle;
    runloop::handle_callback callback;
    void* context;
    uint64_t serial;
    bool held;  // signalled, its callback not yet run
  };

  void waitLoop();
  void fire(uint64_t serial);
  entry* find(uint64_t serial);

  CRITICAL_SECTION lock;
  std::vector<entry> entries;
  uint64_t lastSerial = 0;
  HANDLE wake = nullptr;
  smart_ptr<thread> waiter;

  handleWatcher();
};

}  // namespace pressbridge
