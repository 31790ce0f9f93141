// Following the print jobs of dispatched jobs: one thread polls every
// watched job once a second and posts each change of state to the run loop,
// where the job is updated and saved. The thread keeps its own copy of each
// job's state, so it never reads a job the run loop writes.
#include <windows.h>
#include <psapi.h>
#include <algorithm>
#include <list>
#include <mutex>
#include <vector>
#include "core/log.h"
#include "core/runloop.h"
#include "core/thread.h"
#include "service/PressbridgeService.h"

using pressbridge::smart_ptr;
using pressbridge::model::job;
using pressbridge::model::printer;

namespace {

struct watched {
  smart_ptr<job> target;
  std::wstring printerName;
  std::string printerUtf8;
  int platformID = 0;
  int state = 0;           // as last posted
  HANDLE handle = nullptr;  // the printer, opened on the first poll
  bool opened = false;
  bool absent = false;      // the spooler does not answer
  DWORD retryAt = 0;        // while absent: the next poll, after a growing pause
  DWORD pause = 0;
};

std::mutex lock;
std::list<watched*> entries;  // guarded by lock; the polling thread takes them out
bool polling = false;         // guarded by lock

void post(const smart_ptr<job>& target, int state) {
  pressbridge::runloop::instance()->dispatch([target, state]() {
    if (target->state != state) {
      target->state = state;
      target->modified = true;
    }
    target->save();
  });
}

// A spooler that does not answer (it restarts, or is away for long) keeps
// the job's state: it ends only by what the spooler says once it answers.
// True when the error is that; the next poll waits a growing pause.
bool awaitSpooler(watched& w, DWORD error) {
  if (error != RPC_S_SERVER_UNAVAILABLE) return false;
  if (!w.absent) {
    w.absent = true;
    w.pause = 0;
    PB_LOG(pressbridge::log::warning, "PressbridgeService::watchJob", "job(%d): the spooler does not answer, waiting",
           w.platformID);
  }
  w.pause = std::min<DWORD>(std::max<DWORD>(w.pause * 2, PressbridgeService::watchIntervalMilliseconds),
                            PressbridgeService::spoolerRetryMaxMilliseconds);
  w.retryAt = GetTickCount() + w.pause;
  return true;
}

// One poll of one job; false when its watch has ended.
bool poll(watched& w) {
  static const char* const function = "PressbridgeService::watchJob";
  if (w.absent && static_cast<int32_t>(GetTickCount() - w.retryAt) < 0) return true;
  if (!w.opened) {
    if (!OpenPrinterW(w.printerName.c_str(), &w.handle, nullptr)) {
      const DWORD error = GetLastError();
      w.handle = nullptr;
      if (awaitSpooler(w, error)) return true;
      w.opened = true;
      PB_LOG(pressbridge::log::error, function, "OpenPrinter(name = '%s') failed: %d", w.printerUtf8.c_str(),
             static_cast<int>(error));
      post(w.target, 8);
      return false;
    }
    w.opened = true;
  }
  DWORD needed = 0;
  GetJobW(w.handle, DWORD(w.platformID), 1, nullptr, 0, &needed);
  DWORD error = GetLastError();
  if (awaitSpooler(w, error)) return true;
  if (error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_INVALID_PARAMETER) w.absent = false;
  if (error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_INVALID_PARAMETER) {
    PB_LOG(pressbridge::log::error, function, "GetJob(%d) failed: %d", w.platformID, static_cast<int>(error));
    post(w.target, 8);
    return false;
  }
  if (error == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<BYTE> buffer(needed, 0);
    if (GetJobW(w.handle, DWORD(w.platformID), 1, buffer.data(), needed, &needed)) {
      const DWORD status = reinterpret_cast<JOB_INFO_1W*>(buffer.data())->Status;
      PB_LOG(pressbridge::log::verbose, function, "job(%d) state: %d", w.platformID, static_cast<int>(status));
      const int state = PressbridgeService::jobStateForStatus(status, w.state);
      if (state != w.state) {
        w.state = state;
        post(w.target, state);
        if (state >= 7) return false;
      }
      return true;
    }
    error = GetLastError();
    // The job's record grew between the two calls (its state reason
    // changed): read it again at the next poll rather than abort a job
    // that is printing.
    if (error == ERROR_INSUFFICIENT_BUFFER || awaitSpooler(w, error)) return true;
    if (error != ERROR_INVALID_PARAMETER) {
      PB_LOG(pressbridge::log::error, function, "GetJob() failed: %d", static_cast<int>(error));
      post(w.target, 8);
      return false;
    }
  }
  // CUPS keeps the jobs it ended; one it no longer knows went with its
  // queue or was purged, and nobody can say it printed.
  PB_LOG(pressbridge::log::verbose, function, "job(%d) is done", w.platformID);
  post(w.target, 8);
  return false;
}

void pollAll() {
  for (;;) {
    Sleep(PressbridgeService::watchIntervalMilliseconds);
    std::vector<watched*> round;
    {
      std::lock_guard<std::mutex> guard(lock);
      round.assign(entries.begin(), entries.end());
    }
    std::vector<watched*> ended;
    for (watched* w : round)
      if (!poll(*w)) ended.push_back(w);
    std::lock_guard<std::mutex> guard(lock);
    for (watched* w : ended) {
      entries.remove(w);
      if (w->handle) ClosePrinter(w->handle);
      delete w;
    }
    if (entries.empty()) {
      polling = false;
      return;
    }
  }
}

}  // namespace

int PressbridgeService::jobStateForStatus(DWORD status, int current) {
  if (status == 0) return 3;  // queued: not yet printed
  if (status & JOB_STATUS_BLOCKED_DEVQ) return 6;
  if (status & JOB_STATUS_DELETED) return 7;  // canceled, never printed
  if (status & JOB_STATUS_ERROR) return 8;
  if (status & (JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT)) return 4;
  if (status & JOB_STATUS_PAUSED) return isProcessRunning() ? 9 : 4;
  if (status & JOB_STATUS_PRINTED) return 9;
  if (status & (JOB_STATUS_PRINTING | JOB_STATUS_RESTART)) return 5;
  return current;
}

bool PressbridgeService::isProcessRunning() {
  std::vector<DWORD> ids(1024);
  DWORD bytes = 0;
  for (;;) {
    if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes)) return false;
    if (bytes < ids.size() * sizeof(DWORD)) break;
    ids.resize(ids.size() * 2);
  }
  ids.resize(bytes / sizeof(DWORD));
  for (DWORD id : ids) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
    if (!process) continue;
    wchar_t name[MAX_PATH] = {};
    const DWORD n = GetProcessImageFileNameW(process, name, MAX_PATH);
    CloseHandle(process);
    if (n > 0 && std::wstring(name).find(L"pc-print.exe") != std::wstring::npos) return true;
  }
  return false;
}

void PressbridgeService::watchJob(smart_ptr<printer> target, smart_ptr<job> watchedJob) {
  if (!target || !watchedJob) return;
  auto* w = new watched;
  w->target = watchedJob;
  w->printerName = target->name.wide;
  w->printerUtf8 = target->name.utf8();
  w->platformID = watchedJob->platformID;
  w->state = watchedJob->state;
  std::lock_guard<std::mutex> guard(lock);
  entries.push_back(w);
  if (polling) return;
  smart_ptr<pressbridge::thread> worker(new pressbridge::thread());
  polling = worker->start([worker]() mutable {
    pollAll();
    worker = nullptr;
  });
  if (!polling) {
    // Without a thread nothing can follow the job: it stays as it is.
    PB_LOG(pressbridge::log::error, "PressbridgeService::watchJob", "unable to start the job watcher: %d",
           static_cast<int>(GetLastError()));
    entries.remove(w);
    delete w;
  }
}
