#include "core/thread.h"

#include <memory>
#include <process.h>
#include <windows.h>

namespace pressbridge {

namespace {

// The body belongs to the thread alone: it is destroyed here once it has run,
// so a smart pointer to the thread object that it captured goes with it.
unsigned __stdcall threadProcedure(void* argument) {
  std::unique_ptr<task> body(static_cast<task*>(argument));
  if (*body) (*body)();
  return 0;
}

}  // namespace

thread::thread() : handle(nullptr) {}

thread::~thread() {
  if (handle) CloseHandle(handle);
}

bool thread::start(task body) {
  auto* work = new task(std::move(body));
  unsigned id = 0;
  uintptr_t started = _beginthreadex(nullptr, 0, threadProcedure, work, 0, &id);
  if (!started) {
    delete work;
    return false;
  }
  if (handle) CloseHandle(handle);
  handle = reinterpret_cast<HANDLE>(started);
  return true;
}

}  // namespace pressbridge
