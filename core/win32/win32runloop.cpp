#include "core/win32/win32runloop.h"

#include <algorithm>
#include <memory>
#include <process.h>
#include "core/log.h"
#include "core/socket.h"

using pressbridge::smart_ptr;
using pressbridge::task;

namespace {

constexpr int unspecifiedError = -6700;
constexpr DWORD removeTimeout = 5000;

// The network events selected for the run loop's event bits.
long networkEventsFor(int events) {
  long selected = 0;
  if (events & pressbridge::runloop::event_connect) selected |= FD_CONNECT;
  if (events & pressbridge::runloop::event_accept) selected |= FD_ACCEPT | FD_CLOSE;
  if (events & pressbridge::runloop::event_read) selected |= FD_READ | FD_CLOSE;
  if (events & pressbridge::runloop::event_write) selected |= FD_WRITE;
  if (events & pressbridge::runloop::event_close) selected |= FD_CLOSE;
  return selected;
}

// A closed connection is reported as readable (its owner's read returns 0),
// and as a close to a registration that asked for that.
int eventBitsFor(long networkEvents, int wanted) {
  using pressbridge::runloop;
  int events = 0;
  if (networkEvents & FD_ACCEPT) events |= runloop::event_accept;
  if (networkEvents & FD_CONNECT) events |= runloop::event_connect;
  if (networkEvents & FD_READ) events |= runloop::event_read;
  if (networkEvents & FD_WRITE) events |= runloop::event_write;
  if (networkEvents & FD_CLOSE) {
    if (wanted & runloop::event_close) events |= runloop::event_close;
    if ((wanted & (runloop::event_read | runloop::event_accept)) || !(wanted & runloop::event_close))
      events |= runloop::event_read;
  }
  return events;
}

}  // namespace

// The service's run loop; the desktop program links its own accessor, which
// takes precedence over this one.
__attribute__((weak)) pressbridge::runloop* pressbridge::runloop::instance() {
  static win32runloop* loop = new win32runloop();
  return loop;
}

// ---------------------------------------------------------------------------
// Source records

win32runloop::source::source()
    : handle(nullptr),
      context(nullptr),
      worker(nullptr),
      kind(0),
      callback{nullptr},
      sock(INVALID_SOCKET),
      removed(false),
      held(false) {}

// The event of a socket source is closed only when nobody waits on it any
// more; a handle source's handle belongs to whoever registered it.
win32runloop::source::~source() {
  if (kind == kind_socket && handle) WSACloseEvent(handle);
}

// ---------------------------------------------------------------------------
// Workers

win32runloop::worker::worker(win32runloop* owner)
    : thread(nullptr),
      wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      count(0),
      handles{},
      running(true),
      recovered(false),
      served(false),
      stopped(false),
      owner(owner),
      assigned(0),
      retired(false),
      successor(false) {
  InitializeCriticalSection(&queueLock);
  InitializeCriticalSection(&runningLock);
  if (!wake) return;
  smart_ptr<source> own(new source());
  own->kind = kind_handle;
  own->handle = wake;
  own->context = this;
  own->worker = this;
  own->callback.onHandle = wakeNotification;
  add(own);
}

// Only a worker whose thread never started is ever destroyed.
win32runloop::worker::~worker() {
  for (int i = 0; i < count; ++i) items[i] = nullptr;
  if (thread) CloseHandle(thread);
  if (wake) CloseHandle(wake);
  DeleteCriticalSection(&runningLock);
  DeleteCriticalSection(&queueLock);
}

void win32runloop::worker::add(const smart_ptr<source>& record) {
  if (count >= MAXIMUM_WAIT_OBJECTS) {
    PB_LOG(pressbridge::log::error, "win32runloop::worker::add", "no room for source (%d entries)", count);
    return;
  }
  items[count] = record;
  handles[count] = record->handle;
  ++count;
}

void win32runloop::worker::unregister_source(source* record) {
  int index = 0;
  while (index < count && items[index].get() != record) ++index;
  if (index == count) {
    PB_LOG(pressbridge::log::error, "win32runloop::worker::unregister_source", "source not found in list");
    return;
  }
  for (int i = index; i + 1 < count; ++i) {
    items[i] = std::move(items[i + 1]);
    handles[i] = handles[i + 1];
  }
  --count;
  items[count] = nullptr;
  handles[count] = nullptr;
}

// The removal task: a record whose event is being forwarded is not in the
// wait array, and must not be put back.
void win32runloop::worker::let_go(source* record) {
  if (record->held) {
    record->held = false;
    return;
  }
  unregister_source(record);
}

void win32runloop::worker::post(source* tag, task work) {
  EnterCriticalSection(&queueLock);
  if (stopped) {
    // Only the run-loop thread posts to an extra worker, and a stopped
    // worker's arrays are its own now.
    LeaveCriticalSection(&queueLock);
    if (work) work();
    return;
  }
  tasks.emplace_back(tag, std::move(work));
  LeaveCriticalSection(&queueLock);
  SetEvent(wake);
}

size_t win32runloop::worker::purge(source* tag) {
  std::list<tagged_task> purged;
  EnterCriticalSection(&queueLock);
  for (auto it = tasks.begin(); it != tasks.end();) {
    auto next = std::next(it);
    if (it->first == tag) purged.splice(purged.end(), tasks, it);
    it = next;
  }
  LeaveCriticalSection(&queueLock);
  return purged.size();  // destroyed here, outside the lock
}

// Runs what was queued when the drain began. Tasks posted meanwhile (the
// events extra workers forward without end under load) set the wake event
// again and wait for the next pass, so that this worker's own sources get
// their turn between drains.
void win32runloop::worker::drainTasks() {
  EnterCriticalSection(&queueLock);
  size_t due = tasks.size();
  LeaveCriticalSection(&queueLock);
  for (; due > 0; --due) {
    EnterCriticalSection(&queueLock);
    if (tasks.empty()) {
      LeaveCriticalSection(&queueLock);
      return;
    }
    task work = std::move(tasks.front().second);
    tasks.pop_front();
    LeaveCriticalSection(&queueLock);
    if (work) work();
  }
}

void win32runloop::worker::wakeNotification(HANDLE, void* context) {
  static_cast<worker*>(context)->drainTasks();
}

// The wake event and every source of the main worker are served on this
// thread; an extra worker hands its sources' events to the run-loop thread.
void win32runloop::worker::serve(const smart_ptr<source>& record) {
  if (record->handle == wake && record->kind == kind_handle) {
    drainTasks();
  } else if (this == &owner->main) {
    owner->dispatchSource(record);
  } else {
    served = true;
    owner->forward(record);
  }
}

bool win32runloop::worker::run(int timeout) {
  recovered = false;
  // One wait takes every signalled entry, and they are served in the
  // order of the wait array. Entry 0, the worker's own tasks, stays first;
  // the sources take turns after it, starting behind the one served first
  // last time, so that no source is always served behind the others.
  HANDLE order[MAXIMUM_WAIT_OBJECTS];
  int index[MAXIMUM_WAIT_OBJECTS];
  int n = 0;
  const int start = nextFirst >= 1 && nextFirst < count ? nextFirst : 1;
  if (count > 0) {
    order[n] = handles[0];
    index[n++] = 0;
  }
  for (int i = start; i < count; ++i) {
    order[n] = handles[i];
    index[n++] = i;
  }
  for (int i = 1; i < start && i < count; ++i) {
    order[n] = handles[i];
    index[n++] = i;
  }
  DWORD signalled[MAXIMUM_WAIT_OBJECTS];
  DWORD taken = 0;
  const DWORD r = pbWaitForSignalledObjects(static_cast<DWORD>(count), order, static_cast<DWORD>(timeout),
                                            signalled, &taken);
  if (r == WAIT_FAILED) {
    DWORD lastError = GetLastError();
    int code = lastError ? static_cast<int>(lastError) : unspecifiedError;
    PB_LOG(pressbridge::log::error, "win32runloop::worker::run", "WaitForMultipleObjects() returned error: %d", code);
    recovered = dropFailingHandles();
    return false;
  }
  if (r == WAIT_TIMEOUT) {
    PB_LOG(pressbridge::log::verbose, "win32runloop::worker::run", "timeout");
    return true;
  }
  // Serving one may remove others (or run tasks that do): each is served
  // only while it is still in the wait array.
  smart_ptr<source> batch[MAXIMUM_WAIT_OBJECTS];
  DWORD batched = 0;
  bool rotated = false;
  for (DWORD k = 0; k < taken; ++k) {
    if (signalled[k] >= static_cast<DWORD>(count)) {
      PB_LOG(pressbridge::log::error, "win32runloop::worker::run", "waitItemIndex (%d) is >= numSources (%d)",
             static_cast<int>(signalled[k]), count);
      continue;
    }
    const int at = index[signalled[k]];
    if (at != 0 && !rotated) {
      nextFirst = at + 1;
      rotated = true;
    }
    batch[batched++] = items[at];
  }
  for (DWORD k = 0; k < batched; ++k) {
    if (std::find(items, items + count, batch[k]) == items + count) continue;
    serve(batch[k]);
  }
  return true;
}

// After a failed wait: probe each entry alone, drop those the wait fails on,
// and serve those found signalled (the probe may have consumed their signal).
bool win32runloop::worker::dropFailingHandles() {
  std::vector<smart_ptr<source>> failing, signalled;
  for (int i = 0; i < count; ++i) {
    DWORD r = WaitForSingleObject(handles[i], 0);
    if (r == WAIT_FAILED) {
      failing.push_back(items[i]);
    } else if (r == WAIT_OBJECT_0) {
      signalled.push_back(items[i]);
    }
  }
  for (const auto& record : failing) {
    PB_LOG(pressbridge::log::error, "win32runloop::worker::run", "dropping source %p: waiting on its handle fails",
           static_cast<void*>(record.get()));
    unregister_source(record.get());
  }
  for (const auto& record : signalled) serve(record);
  return !failing.empty();
}

unsigned __stdcall win32runloop::worker::threadMain(void* self) {
  auto* w = static_cast<worker*>(self);
  for (;;) {
    EnterCriticalSection(&w->runningLock);
    bool running = w->running;
    LeaveCriticalSection(&w->runningLock);
    if (!running) break;
    if (!w->run(static_cast<int>(INFINITE)) && !w->recovered) break;
  }
  w->stop();
  return 0;
}

// The thread's last work: what was posted until now runs here, then the
// run-loop thread takes its sources back.
void win32runloop::worker::stop() {
  for (bool done = false; !done;) {
    drainTasks();
    EnterCriticalSection(&queueLock);
    done = tasks.empty();
    if (done) stopped = true;
    LeaveCriticalSection(&queueLock);
  }
  win32runloop* loop = owner;
  worker* self = this;
  loop->main.post(nullptr, [loop, self]() { loop->handBack(self); });
}

// ---------------------------------------------------------------------------
// The run loop

win32runloop::win32runloop() : main(this) {
  if (!main.valid()) {
    PB_LOG(pressbridge::log::error, "win32runloop::win32runloop", "CreateEvent() failed: %d",
           static_cast<int>(GetLastError()));
  }
}

bool win32runloop::registerSource(smart_ptr<pressbridge::socket> socket, int events, socket_callback callback,
                                  void* context) {
  if (!socket) return false;
  smart_ptr<source> record(new source());
  record->kind = kind_socket;
  record->socket = socket;
  record->sock = socket->sock;
  record->context = context;
  record->callback.onSocket = callback;
  record->events = events;

  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return false;
  record->handle = event;  // closed with the record from here on

  if (WSAEventSelect(record->sock, event, networkEventsFor(events)) == SOCKET_ERROR) return false;
  if (addSource(record) != 0) {
    WSAEventSelect(record->sock, nullptr, 0);
    return false;
  }
  return true;
}

void win32runloop::unregisterSource(smart_ptr<pressbridge::socket> socket) {
  if (!socket) return;
  smart_ptr<source> found;
  for (const auto& record : sources) {
    if (record->kind == kind_socket && record->socket.get() == socket.get()) {
      found = record;
      break;
    }
  }
  // Else the connection this object took over: the newest record of its
  // descriptor, when that record's own object holds it no more.
  if (!found && socket->sock != INVALID_SOCKET) {
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
      const smart_ptr<source>& record = *it;
      if (record->kind != kind_socket || record->sock != socket->sock) continue;
      if (record->socket->sock != record->sock) found = record;
      break;
    }
  }
  if (!found) return;
  // A descriptor closed meanwhile may be a newer connection's now: its
  // selection is not this record's to cancel.
  if (socket->sock == found->sock && !superseded(found.get())) WSAEventSelect(found->sock, nullptr, 0);
  unregisterSource(found);
  found->socket = nullptr;  // released here, on the run-loop thread
}

bool win32runloop::registerHandle(HANDLE handle, handle_callback callback, void* context) {
  smart_ptr<source> record(new source());
  record->kind = kind_handle;
  record->handle = handle;
  record->context = context;
  record->callback.onHandle = callback;
  return addSource(record) == 0;
}

void win32runloop::unregisterHandle(HANDLE handle) {
  for (const auto& record : sources) {
    if (record->kind == kind_handle && record->handle == handle) {
      smart_ptr<source> found = record;
      unregisterSource(found);
      return;
    }
  }
}

void win32runloop::dispatch(task work) { main.post(nullptr, std::move(work)); }

bool win32runloop::run(int timeout) { return main.run(timeout); }

int win32runloop::addSource(const smart_ptr<source>& record) {
  sources.push_back(record);
  int result = place(record, sources.size() < MAXIMUM_WAIT_OBJECTS, true);
  if (result != 0) sources.pop_back();
  return result;
}

// Gives the record to the main worker (when it may take it), else to the
// first extra worker with room, else to a new one. A held record is out for
// dispatch: it joins its worker's arrays when that dispatch is done.
int win32runloop::place(const smart_ptr<source>& record, bool mainMayTake, bool newWorker) {
  if (mainMayTake && main.assigned < MAXIMUM_WAIT_OBJECTS - 1) {
    record->worker = &main;
    ++main.assigned;
    if (!record->held) main.add(record);
    return 0;
  }
  for (worker* w : workers) {
    if (!w->retired && 1 + w->assigned < MAXIMUM_WAIT_OBJECTS) {
      record->worker = w;
      ++w->assigned;
      if (!record->held) w->post(record.get(), [w, record]() { w->add(record); });
      return 0;
    }
  }
  if (!newWorker) return -1;

  auto* w = new worker(this);
  if (!w->valid()) {
    delete w;
    return -1;
  }
  worker* before = record->worker;
  record->worker = w;
  if (!record->held) w->add(record);
  w->assigned = 1;
  unsigned id = 0;
  uintptr_t started = _beginthreadex(nullptr, 0, worker::threadMain, w, 0, &id);
  if (!started) {
    DWORD lastError = GetLastError();
    record->worker = before;
    delete w;
    return lastError ? static_cast<int>(lastError) : unspecifiedError;
  }
  w->thread = reinterpret_cast<HANDLE>(started);
  workers.push_back(w);
  return 0;
}

// A stopped worker's sources go where registration would put them, so that
// they are served again. A successor that stops before it has served any
// of them gets no successor in turn: the failure would only repeat.
void win32runloop::handBack(worker* stopped) {
  stopped->retired = true;
  std::vector<smart_ptr<source>> moving;
  for (const auto& record : sources) {
    if (record->worker != stopped) continue;
    auto* end = stopped->items + stopped->count;
    bool waiting = std::find(stopped->items + 1, end, record) != end;
    if (waiting) stopped->unregister_source(record.get());
    // Neither waiting nor out for dispatch: dropped for a failing handle.
    if (waiting || record->held) moving.push_back(record);
  }
  PB_LOG(pressbridge::log::error, "win32runloop::handBack", "a worker stopped waiting: %d sources handed back",
         static_cast<int>(moving.size()));
  const bool newWorkers = !stopped->successor || stopped->served;
  const size_t made = workers.size();
  int lost = 0;
  for (const auto& record : moving) {
    --stopped->assigned;
    if (place(record, true, newWorkers) != 0) {
      record->worker = nullptr;
      ++lost;
    }
  }
  for (size_t i = made; i < workers.size(); ++i) workers[i]->successor = true;
  if (lost) {
    PB_LOG(pressbridge::log::error, "win32runloop::handBack", "%d sources are no longer watched", lost);
  }
}

// A newer record holds the same descriptor: this record's connection was
// closed, and the number now belongs to another.
bool win32runloop::superseded(const source* record) const {
  auto it = std::find_if(sources.begin(), sources.end(),
                         [record](const smart_ptr<source>& entry) { return entry.get() == record; });
  if (it == sources.end()) return false;
  return std::any_of(std::next(it), sources.end(), [record](const smart_ptr<source>& entry) {
    return entry->kind == kind_socket && entry->sock == record->sock;
  });
}

void win32runloop::unregisterSource(const smart_ptr<source>& record) {
  record->removed = true;
  sources.erase(std::remove(sources.begin(), sources.end(), record), sources.end());
  worker* w = record->worker;
  if (!w) return;
  if (w == &main) {
    --main.assigned;
    main.let_go(record.get());
    return;
  }

  --w->assigned;
  // The confirmation outlives a time-out: the worker may still set it later.
  std::shared_ptr<void> done(CreateEventW(nullptr, FALSE, FALSE, nullptr), [](void* event) {
    if (event) CloseHandle(event);
  });
  w->post(record.get(), [w, record, done]() {
    w->let_go(record.get());
    if (done) SetEvent(done.get());
  });
  DWORD r = done ? WaitForSingleObject(done.get(), removeTimeout) : WAIT_FAILED;
  if (r == WAIT_FAILED) {
    PB_LOG(pressbridge::log::error, "win32runloop::unregisterSource",
           "error while waiting to synchronize remove source: %d", static_cast<int>(GetLastError()));
  } else if (r == WAIT_TIMEOUT) {
    PB_LOG(pressbridge::log::error, "win32runloop::unregisterSource", "timed out waiting to synchronize remove source");
  }
  main.purge(record.get());
}

void win32runloop::dispatchSource(const smart_ptr<source>& record) {
  if (record->removed) return;
  if (record->kind == kind_socket) {
    WSANETWORKEVENTS networkEvents{};
    int events = 0;
    // A superseded record must not take the newer connection's events; with
    // nothing to read, its own event must not stay signalled either.
    bool closed = record->socket->sock != record->sock && superseded(record.get());
    if (!closed && WSAEnumNetworkEvents(record->sock, record->handle, &networkEvents) == 0)
      events = eventBitsFor(networkEvents.lNetworkEvents, record->events);
    else
      WSAResetEvent(record->handle);
    smart_ptr<pressbridge::socket> socket = record->socket;
    record->callback.onSocket(socket, events, record->context);
  } else {
    record->callback.onHandle(record->handle, record->context);
  }
}

// On an extra worker's thread: the entry leaves the wait array until the
// run-loop thread has dispatched it, so the same readiness is sent once.
void win32runloop::forward(const smart_ptr<source>& record) {
  record->worker->unregister_source(record.get());
  record->held = true;
  main.post(record.get(), [this, record]() {
    if (record->removed) return;
    dispatchSource(record);
    if (record->removed) return;
    // Its worker may have changed meanwhile (a hand-back).
    worker* w = record->worker;
    if (!w) return;
    if (w == &main) {
      record->held = false;
      main.add(record);
      return;
    }
    w->post(record.get(), [w, record]() {
      if (!record->held) return;
      record->held = false;
      w->add(record);
    });
  });
}
