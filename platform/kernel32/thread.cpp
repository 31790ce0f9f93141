// Threads of the C runtime's thread start, thread ids, Sleep.
#include <windows.h>
#include <process.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include "kernel32/handle.h"

namespace {

// A thread's handle object: an event signalled when the thread has ended.
class Thread : public pb::kernel::Event {
 public:
  Thread() : Event(true, false) {}
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<DWORD> id{0};
  _beginthreadex_proc_type procedure = nullptr;
  void* argument = nullptr;
};

struct Start {
  std::shared_ptr<Thread> thread;
  // The creator waits for the new thread's id on this.
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
};

thread_local Thread* current = nullptr;

// Ends the thread's wait state however the procedure leaves: by returning
// or by _endthreadex (pthread_exit unwinds the stack through this).
struct Finish {
  std::shared_ptr<Thread> thread;
  ~Finish() { thread->set(); }
};

void* threadMain(void* raw) {
  Finish finish{static_cast<Start*>(raw)->thread};
  Thread* self = finish.thread.get();
  current = self;
  self->id = GetCurrentThreadId();
  {
    Start* start = static_cast<Start*>(raw);  // gone once started is seen
    std::lock_guard<std::mutex> guard(start->lock);
    start->started = true;
    start->changed.notify_one();
  }
  self->exitCode = self->procedure(self->argument);
  return nullptr;
}

}  // namespace

uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress, void* argList,
                         unsigned initFlag, unsigned* threadId) {
  // Suspended starts (CREATE_SUSPENDED) have no caller here.
  if (!startAddress || initFlag != 0) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto thread = std::make_shared<Thread>();
  Start start;
  start.thread = thread;
  if (!thread->valid()) {
    errno = EAGAIN;
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return 0;
  }
  thread->procedure = startAddress;
  thread->argument = argList;
  HANDLE handle = pb::kernel::insert(thread);
  if (!handle) {
    errno = ENOMEM;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) pthread_attr_setstacksize(&attributes, stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
  pthread_t id;
  int error = pthread_create(&id, &attributes, threadMain, &start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    pb::kernel::erase(handle);
    errno = error;
    SetLastError(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The id is known once the thread runs; waiting for it also keeps 'start'
  // alive for as long as the thread reads it.
  {
    std::unique_lock<std::mutex> guard(start.lock);
    start.changed.wait(guard, [&] { return start.started; });
  }
  if (threadId) *threadId = thread->id;
  return reinterpret_cast<uintptr_t>(handle);
}

void _endthreadex(unsigned exitCode) {
  if (current) current->exitCode = exitCode;
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  auto thread = pb::kernel::lookupAs<Thread>(handle);
  if (!thread || !exitCode) {
    SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The code is stored before the thread is signalled.
  *exitCode = thread->isSignalled() ? thread->exitCode.load() : DWORD(STILL_ACTIVE);
  return TRUE;
}

DWORD GetCurrentThreadId() {
  static thread_local DWORD id = DWORD(syscall(SYS_gettid));
  return id;
}

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec ts = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}
