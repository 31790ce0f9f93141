// Console control handlers over SIGINT, SIGQUIT, SIGHUP and SIGTERM.
//
// The signals are blocked before main runs, so every thread the program
// starts inherits the block and none of them can be ended by one. A thread
// of ours takes them with sigwait and calls the handlers there: a handler
// may then do anything a thread may, which it could not inside a signal
// handler.
#include <windows.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "kernel32/console_signals.h"

namespace {

const int consoleSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

struct State {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> handlers;
  bool ignoreCtrlC = false;
  void (*terminationHook)() = nullptr;
  pid_t threadProcess = 0;  // the process our thread runs in (not a fork's)
  bool ignoredAtStart[4] = {};
};

State& state() {
  static State* s = new State;  // used until the process ends
  return *s;
}

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : consoleSignals) sigaddset(&set, sig);
  return set;
}

DWORD controlType(int sig) {
  switch (sig) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGQUIT:
      return CTRL_BREAK_EVENT;
    case SIGHUP:
      return CTRL_CLOSE_EVENT;
    default:
      return CTRL_SHUTDOWN_EVENT;
  }
}

int signalIndex(int sig) {
  for (int i = 0; i < 4; ++i) {
    if (consoleSignals[i] == sig) return i;
  }
  return 0;
}

// What the signal would have done without handlers: end the process (or
// nothing, when the program was started with it ignored, as by nohup).
void defaultAction(int sig) {
  if (state().ignoredAtStart[signalIndex(sig)]) return;
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

void deliver(int sig) {
  State& s = state();
  std::vector<PHANDLER_ROUTINE> handlers;
  void (*hook)() = nullptr;
  bool ignore = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    handlers = s.handlers;
    hook = s.terminationHook;
    ignore = s.ignoreCtrlC;
  }
  if (sig == SIGTERM && hook) return hook();
  DWORD type = controlType(sig);
  if (type == CTRL_C_EVENT && ignore) return;
  // The last handler added is asked first.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(type)) return;
  }
  defaultAction(sig);
}

void* signalThread(void*) {
  sigset_t set = signalSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) deliver(sig);
  }
  return nullptr;
}

// Starts the thread unless this process has it already. Lock held.
bool startThread(State& s) {
  if (s.threadProcess == getpid()) return true;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, signalThread, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (started) s.threadProcess = getpid();
  return started;
}

__attribute__((constructor(101))) void takeConsoleSignals() {
  State& s = state();
  for (int i = 0; i < 4; ++i) {
    struct sigaction current {};
    sigaction(consoleSignals[i], nullptr, &current);
    s.ignoredAtStart[i] = current.sa_handler == SIG_IGN;
  }
  sigset_t set = signalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::lock_guard<std::mutex> guard(s.lock);
  if (!startThread(s)) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handlerRoutine, BOOL add) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // A forked child has no signal thread of its own yet.
  if (!startThread(s)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (!handlerRoutine) {
    s.ignoreCtrlC = add != FALSE;
    return TRUE;
  }
  if (add) {
    s.handlers.push_back(handlerRoutine);
    return TRUE;
  }
  for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it) {
    if (*it == handlerRoutine) {
      s.handlers.erase(std::next(it).base());
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

void pbSetTerminationSignalHook(void (*hook)()) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  startThread(s);
  s.terminationHook = hook;
}
