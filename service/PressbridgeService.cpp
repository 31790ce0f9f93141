/*
 * Runs a print service from start-up to stop: it prepares the stop event, follows the print
 * spooler's change notifications and answers password checks. Calls that may block for long, such
 * as opening the spooler, subscribing and queued logons, run on worker threads, which dispatch
 * their results to the run loop so that the shared fields change there. Subscription attempts
 * carry a generation number, so late answers can be recognised and discarded. Password checks wait
 * in a queue and run one at a time. shared() must have initialized the object before the run loop
 * starts, and leaving the loop disconnects the spooler.
 */
#include "service/PressbridgeService.h"

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/deadline.h"
#include "core/log.h"
#include "core/runloop.h"
#include "core/thread.h"
#include "core/utility.h"
#include "core/win32/win32runloop.h"
#include "data/database.h"
#include "data/model.h"

using pressbridge::smart_ptr;

namespace {

// With a nonzero fallback the result is never 0, so callers that return 0 for success cannot
// report a failure as one.
int lastErrorOr(int fallback) {
  DWORD code = GetLastError();
  return code != 0 ? static_cast<int>(code) : fallback;
}

// The cast is unchecked: the process's run loop has to be a win32runloop.
win32runloop* loop() { return static_cast<win32runloop*>(pressbridge::runloop::instance()); }

// Win32 calls report failure in two ways: CreateEventW() returns null,
// FindFirstPrinterChangeNotification() returns INVALID_HANDLE_VALUE. Both are rejected.
bool validHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

const wchar_t* const PressbridgeService::settingsKey = L"SOFTWARE\\Vantrell Software\\Pressbridge";

PressbridgeService PressbridgeService::object;

// INVALID_HANDLE_VALUE marks a handle that is not open, which the destructor and
// disconnectSpooler() test for. stopEvent can also become null, when creating it fails.
PressbridgeService::PressbridgeService()
    : printServer(INVALID_HANDLE_VALUE),
      changeNotification(INVALID_HANDLE_VALUE),
      setupRunning(false),
      stopEvent(INVALID_HANDLE_VALUE),
      quit(1) {}

PressbridgeService::~PressbridgeService() {
  // The notification is closed before the print server handle it was obtained from.
  if (changeNotification != INVALID_HANDLE_VALUE) FindClosePrinterChangeNotification(changeNotification);
  if (printServer != INVALID_HANDLE_VALUE) ClosePrinter(printServer);
  if (stopEvent != INVALID_HANDLE_VALUE) {
    // Unregistered before it is closed, so that the run loop does not go on waiting for a closed
    // handle.
    UnregisterStopEvent();
    if (stopEvent != nullptr) CloseHandle(stopEvent);
  }
}

// Until initialization succeeds, each call tries it again. The reference is returned even after a
// failure; applicationDidInitialize() then gives a nonzero value.
PressbridgeService& PressbridgeService::shared() {
  if (object.needsInitialization) object.applicationWillInitialize();
  return object;
}

// Returns 0 once initialized and the nonzero needsInitialization otherwise. It can hold the
// calling thread for a long time, since a failed registration is retried until it succeeds or a
// stop is requested.
int PressbridgeService::applicationWillInitialize() {
  static const char* const function = "PressbridgeService::applicationWillInitialize";
  if (needsInitialization == 0) return 0;

  // Both accessors open what they manage first: the database file and the tables.
  pressbridge::database::manager::instance();
  pressbridge::model::manager::instance();

  // Makes sure that the settings key exists. A failure is not fatal, because intSetting() falls
  // back to the caller's value.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, settingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);

  if (SetupStopEvent() != 0) return needsInitialization;

  for (;;) {
    PB_LOG(pressbridge::log::info, function, "Service initializing");
    int result = RegisterStopEvent();
    if (result == 0) break;
    if (validHandle(stopEvent)) UnregisterStopEvent();
    PB_LOG(pressbridge::log::warning, function, "Service initialization failed with err %d. Waiting %d seconds to retry...",
           result, registerRetrySeconds);
    // Waiting on the stop event instead of sleeping lets a stop request end the retries at once.
    DWORD wait = WaitForSingleObject(stopEvent, registerRetrySeconds * 1000);
    if (wait == WAIT_OBJECT_0) {
      PB_LOG(pressbridge::log::info, function, "Service received a stop event");
      return needsInitialization;
    }
    // If the wait itself fails there is no pause between attempts, so carrying on would spin.
    if (wait != WAIT_TIMEOUT) {
      PB_LOG(pressbridge::log::info, function, "Service received an error in WaitForSingleObject() : %d, %d",
             static_cast<int>(wait), static_cast<int>(GetLastError()));
      return needsInitialization;
    }
  }

  PB_LOG(pressbridge::log::info, function, "Service initialized");
  // Cleared before the spooler is reached: connectSpooler() only starts a worker, so success here
  // does not mean that printers are known yet.
  needsInitialization = 0;
  connectSpooler();
  return 0;
}

int PressbridgeService::applicationDidInitialize() { return needsInitialization; }

void PressbridgeService::applicationWillTerminate() {}

// The closure holds a reference to its own worker, which keeps the thread object alive after this
// function returns.
void PressbridgeService::connectSpooler() {
  smart_ptr<pressbridge::thread> worker(new pressbridge::thread);
  PressbridgeService* service = this;
  worker->start([service, worker]() {
    static const char* const function = "PressbridgeService::connectSpooler";
    PB_LOG(pressbridge::log::verbose, function, "Establishing connection to local print spooler...");
    HANDLE server = INVALID_HANDLE_VALUE;
    // A null name opens the local print server itself rather than a printer. The loop ends only on
    // success, and its pauses hold up the worker alone.
    while (!OpenPrinterW(nullptr, &server, nullptr)) {
      PB_LOG(pressbridge::log::warning, function, "OpenPrinter() failed with err %d. Waiting %d seconds to retry...",
             static_cast<int>(GetLastError()), spoolerRetrySeconds);
      Sleep(spoolerRetrySeconds * 1000);
    }
    // Subscribing asks the spooler several questions: here, never on the
    // main thread.
    HANDLE change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
    // The last error belongs to the thread that made the call, so it is read here and passed
    // along; the main thread could not fetch it later.
    const int error = change == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
    // The handles are handed over with the closure, so that only the main
    // thread ever touches the fields.
    pressbridge::runloop::instance()->dispatch(
        [service, server, change, error]() { service->spoolerConnected(server, change, error); });
  });
}

// Takes over the handle: it ends up either registered and in changeNotification, or closed.
// Resetting the field on failure matters, because the retry in subscribeLater() does nothing while
// the field holds a valid handle.
bool PressbridgeService::watchChanges(HANDLE change) {
  // Set before registering, since printerChangeNotification() reads the field and not the handle
  // it is passed.
  changeNotification = change;
  if (loop()->registerHandle(changeNotification, printerChangeNotification, this)) return true;
  PB_LOG(pressbridge::log::error, "PressbridgeService::spoolerConnected", "unable to watch printer changes: %d",
         lastErrorOr(unspecifiedError));
  FindClosePrinterChangeNotification(changeNotification);
  changeNotification = INVALID_HANDLE_VALUE;
  return false;
}

// Runs on the main thread with the worker's results. The printers are set up even if the
// subscription failed, so the service works without change notifications until a retry succeeds.
void PressbridgeService::spoolerConnected(HANDLE server, HANDLE change, int changeError) {
  static const char* const function = "PressbridgeService::spoolerConnected";
  printServer = server;
  changeNotification = INVALID_HANDLE_VALUE;
  if (validHandle(change)) {
    if (!watchChanges(change)) subscribeLater();
  } else {
    PB_LOG(pressbridge::log::error, function, "FindFirstPrinterChangeNotification() failed: %d", changeError);
    subscribeLater();
  }
  setupPrinters();
}

void PressbridgeService::subscribeLater() {
  // Makes earlier attempts stale. If a timer was set with generation 3 and disconnectSpooler()
  // raises the counter to 4, that timer finds the mismatch and does nothing.
  const unsigned generation = ++subscriptionGeneration;
  PB_LOG(pressbridge::log::warning, "PressbridgeService::subscribeLater",
         "no printer change notifications; asking again in %d seconds", subscriptionRetrySeconds);
  pressbridge::deadline::schedule(subscriptionRetrySeconds * 1000, [this, generation]() {
    if (generation != subscriptionGeneration || !validHandle(printServer) || validHandle(changeNotification)) return;
    // Copied on the main thread, so that the worker does not read the field while it may be
    // changing.
    const HANDLE server = printServer;
    PressbridgeService* service = this;
    smart_ptr<pressbridge::thread> worker(new pressbridge::thread);
    const bool started = worker->start([service, server, generation, worker]() {
      HANDLE change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
      const int error = change == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
      pressbridge::runloop::instance()->dispatch(
          [service, generation, change, error]() { service->subscribed(generation, change, error); });
    });
    // Without a thread no answer would ever arrive, so another wait is scheduled to keep the
    // retries going.
    if (!started) subscribeLater();
  });
}

void PressbridgeService::subscribed(unsigned generation, HANDLE change, int changeError) {
  // Tested again because the spooler may have been disconnected, or another attempt begun, while
  // the worker was asking. Nothing else owns the late handle, so it is closed here.
  if (generation != subscriptionGeneration || !validHandle(printServer) || validHandle(changeNotification)) {
    if (validHandle(change)) FindClosePrinterChangeNotification(change);
    return;
  }
  if (!validHandle(change)) {
    PB_LOG(pressbridge::log::error, "PressbridgeService::subscribed", "FindFirstPrinterChangeNotification() failed: %d",
           changeError);
    subscribeLater();
    return;
  }
  PB_LOG(pressbridge::log::info, "PressbridgeService::subscribed", "printer change notifications are back");
  if (!watchChanges(change)) {
    subscribeLater();
    return;
  }
  // What changed meanwhile went unheard.
  setupPrinters();
}

// Safe to repeat, as each handle is reset once closed. The order matters: stop watching, close the
// notification, then close the server it came from.
void PressbridgeService::disconnectSpooler() {
  // Disowns a pending retry timer and any subscription still being made by a subscribeLater()
  // worker.
  ++subscriptionGeneration;
  if (changeNotification != INVALID_HANDLE_VALUE) {
    loop()->unregisterHandle(changeNotification);
    FindClosePrinterChangeNotification(changeNotification);
    changeNotification = INVALID_HANDLE_VALUE;
  }
  if (printServer != INVALID_HANDLE_VALUE) {
    ClosePrinter(printServer);
    printServer = INVALID_HANDLE_VALUE;
  }
}

void PressbridgeService::printerChangeNotification(HANDLE handle, void* context) {
  auto* service = static_cast<PressbridgeService*>(context);
  DWORD change = 0;
  // This call also resets the notification, so it comes before setupPrinters(): a change that
  // arrives during the set-up signals again. The kind of change is not looked at, since each one
  // leads to the same full set-up.
  if (FindNextPrinterChangeNotification(service->changeNotification, &change, nullptr, nullptr)) {
    service->setupPrinters();
    return;
  }
  // The print server went away (restarted): the notification would stay
  // signalled for ever, so start over as at start-up.
  PB_LOG(pressbridge::log::error, "PressbridgeService::printerChangeNotification",
         "FindNextPrinterChangeNotification() failed: %d", static_cast<int>(GetLastError()));
  // Has to precede connectSpooler(), because spoolerConnected() overwrites both handle fields
  // without closing what they held.
  service->disconnectSpooler();
  service->connectSpooler();
}

int PressbridgeService::SetupStopEvent() {
  // An auto-reset event, initially unsignalled: one satisfied wait consumes the signal, so one
  // stop request is not delivered over and over.
  stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (stopEvent == nullptr) return lastErrorOr(unspecifiedError);
  return 0;
}

int PressbridgeService::RegisterStopEvent() {
  if (stopEvent == nullptr) return unspecifiedError;
  // Clears any stale code, so that the error read after a failure comes from this registration or
  // is the fallback.
  SetLastError(0);
  if (!loop()->registerHandle(stopEvent, StopNotification, this)) {
    // Read before UnregisterStopEvent(), which may overwrite the last error.
    int result = lastErrorOr(unspecifiedError);
    UnregisterStopEvent();
    return result;
  }
  return 0;
}

// Ends the watching only; the event stays open and can be registered again, as the retry loop in
// applicationWillInitialize() does.
int PressbridgeService::UnregisterStopEvent() {
  if (stopEvent != INVALID_HANDLE_VALUE) loop()->unregisterHandle(stopEvent);
  return 0;
}

void PressbridgeService::StopNotification(HANDLE handle, void* context) {
  PB_LOG(pressbridge::log::info, "PressbridgeService::StopNotification", "Received stop notification");
  // Only sets the flag; ServiceSpecificRun() tests it when the current run() returns.
  static_cast<PressbridgeService*>(context)->quit = 1;
}

// Uses the object directly, because shared() could start the whole initialization on the signal
// thread. TRUE means handled, and FALSE passes the event on to the next handler.
BOOL WINAPI PressbridgeService::ConsoleCtrlHandler(DWORD ctrlType) {
  switch (ctrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Runs on the layer's signal thread: only hand the request on. When
      // there is no event to signal, let the signal end the process rather
      // than swallow it.
      return validHandle(object.stopEvent) && SetEvent(object.stopEvent);
    default:
      return FALSE;
  }
}

int PressbridgeService::ServiceSpecificRun() {
  PB_LOG(pressbridge::log::info, "PressbridgeService::ServiceSpecificRun", "Starting run loop");
  quit = 0;
  // INFINITE is 0xFFFFFFFF, which becomes -1 as an int. run() may return for other reasons than a
  // stop, hence the loop around it.
  pressbridge::runloop* runloop = pressbridge::runloop::instance();
  while (!quit) runloop->run(static_cast<int>(INFINITE));
  // The process ends without destructors, and cupsd would hold our
  // subscriptions until their lease runs out; it holds only so many.
  disconnectSpooler();
  PB_LOG(pressbridge::log::info, "PressbridgeService::ServiceSpecificRun", "Finished run loop");
  return 0;
}

int PressbridgeService::RunConsole() {
  // Installed before the loop starts, so that Ctrl+C leads to an orderly stop with the spooler
  // disconnected.
  if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) return lastErrorOr(unspecifiedError);
  PB_LOG(pressbridge::log::info, "PressbridgeService::RunConsole", "Running service directly");
  return ServiceSpecificRun();
}

int PressbridgeService::Run() {
  PB_LOG(pressbridge::log::info, "PressbridgeService::Run", "Service started\n");
  int result = ServiceSpecificRun();
  if (result == 0) PB_LOG(pressbridge::log::info, "PressbridgeService::Run", "Service stopped (%d)\n", result);
  return result;
}

// Asks for the list of people on each call and keeps no copy here. The comparison is exact,
// including case.
bool PressbridgeService::isPerson(const std::string& user) {
  if (user.empty()) return false;
  const std::vector<std::wstring> people = pressbridge::localPeople();
  return std::find(people.begin(), people.end(), pressbridge::fromUTF8(user)) != people.end();
}

// Blocks until the password has been judged. It uses no fields of the service, which is why
// startLogon() can call it from a worker.
bool PressbridgeService::logOn(const std::string& user, const std::string& password) {
  std::wstring wideUser = pressbridge::fromUTF8(user);
  std::wstring widePassword = pressbridge::fromUTF8(password);
  HANDLE token = nullptr;
  BOOL loggedOn = LogonUserW(wideUser.c_str(), nullptr, widePassword.c_str(), LOGON32_LOGON_NETWORK,
                             LOGON32_PROVIDER_DEFAULT, &token);
  // Only the wide copy made here is wiped; the caller has to wipe its own.
  std::fill(widePassword.begin(), widePassword.end(), L'\0');
  // The token serves only as proof that the logon worked; nothing is run under it.
  if (token != nullptr && token != INVALID_HANDLE_VALUE) CloseHandle(token);
  return loggedOn != FALSE;
}

// Being on the printer's list is not enough: the name must also be a local person now, so a listed
// account that has since been removed is refused.
bool PressbridgeService::mayLogOn(const std::string& user, const smart_ptr<pressbridge::model::printer>& printer) {
  if (!printer) return false;
  // Byte for byte: a name that differs only in case is another account.
  if (std::find(printer->acl.begin(), printer->acl.end(), user) == printer->acl.end()) return false;
  return isPerson(user);
}

// Holds the calling thread during the check; checkCredentialsLater() is the variant that does not.
// The password is not tried for a user who may not use the printer.
bool PressbridgeService::checkCredentials(const std::string& user, const std::string& password,
                                          smart_ptr<pressbridge::model::printer> printer) {
  return mayLogOn(user, printer) && logOn(user, password);
}

size_t PressbridgeService::maxQueuedLogons() {
  // Worked out once, on the first call, so later changes to the variable have no effect. "200"
  // gives 200 and "12x" gives 12, while an unset variable, "abc", "0" and "-5" all give 64.
  static const size_t limit = [] {
    const char* given = std::getenv("PB_MAX_QUEUED_LOGONS");
    const long value = given != nullptr ? std::strtol(given, nullptr, 10) : 0;
    return value > 0 ? static_cast<size_t>(value) : size_t{64};
  }();
  return limit;
}

// done may be called before this function returns, when the check is turned away or dropped at
// once, so callers must be ready for that. Otherwise it is called later from the run loop.
void PressbridgeService::checkCredentialsLater(const std::string& user, const std::string& password,
                                               smart_ptr<pressbridge::model::printer> printer,
                                               std::function<void(pressbridge::logon_outcome)> done,
                                               std::function<bool()> wanted) {
  using pressbridge::logon_outcome;
  // The list changed since the request was let in: no answer about the
  // password either way.
  if (!mayLogOn(user, printer)) {
    done(logon_outcome::unavailable);
    return;
  }
  // The queue is swept only when full, and the request is turned away only if that freed no place.
  // The running check has already left the queue, so a limit of 64 allows 64 waiting and one
  // running.
  if (logons.size() >= maxQueuedLogons()) dropUnwanted();
  if (logons.size() >= maxQueuedLogons()) {
    PB_LOG(pressbridge::log::warning, "PressbridgeService::checkCredentialsLater",
           "too many password checks waiting; '%s' is asked to try again later", user.c_str());
    done(logon_outcome::unavailable);
    return;
  }
  logons.push_back({user, password, std::move(done), std::move(wanted)});
  startLogon();
}

void PressbridgeService::dropUnwanted() {
  // Entries are first moved out and their callbacks run afterwards, because a callback may queue
  // another check and so invalidate the iterator.
  std::deque<logon> unwanted;
  for (auto it = logons.begin(); it != logons.end();) {
    if (it->isWanted()) {
      ++it;
    } else {
      unwanted.push_back(std::move(*it));
      it = logons.erase(it);
    }
  }
  for (logon& gone : unwanted) {
    std::fill(gone.password.begin(), gone.password.end(), '\0');
    if (gone.done) gone.done(pressbridge::logon_outcome::dropped);
  }
}

// Starts the next wanted check unless one is running. It is called after each addition and after
// each finished check, which together keep the queue moving.
void PressbridgeService::startLogon() {
  if (logonRunning) return;
  // A check whose requester has gone costs no PAM check.
  while (!logons.empty() && !logons.front().isWanted()) {
    logon gone = std::move(logons.front());
    // Taken off the queue before its callback runs, so a callback that comes back here does not
    // meet the same entry again.
    logons.pop_front();
    PB_LOG(pressbridge::log::verbose, "PressbridgeService::startLogon",
           "password check of '%s' dropped: nobody waits for it", gone.user.c_str());
    std::fill(gone.password.begin(), gone.password.end(), '\0');
    if (gone.done) gone.done(pressbridge::logon_outcome::dropped);
    if (logonRunning) return;  // the callback started one
  }
  if (logons.empty()) return;
  // Shared by the worker, the closure it dispatches and the failure path below, so the entry lives
  // until the last of them is done.
  auto next = std::make_shared<logon>(std::move(logons.front()));
  logons.pop_front();
  // Set before the thread starts, so that a second check cannot begin until logonEnded() clears
  // it.
  logonRunning = true;
  smart_ptr<pressbridge::thread> worker(new pressbridge::thread);
  PressbridgeService* service = this;
  const bool started = worker->start([service, next, worker]() {
    const bool allowed = logOn(next->user, next->password);
    std::fill(next->password.begin(), next->password.end(), '\0');
    const auto outcome = allowed ? pressbridge::logon_outcome::allowed : pressbridge::logon_outcome::refused;
    // Sent through the run loop so that the flag, the queue and the requester's callback are not
    // touched from the worker.
    pressbridge::runloop::instance()->dispatch([service, next, outcome]() { service->logonEnded(*next, outcome); });
  });
  if (!started) {
    PB_LOG(pressbridge::log::error, "PressbridgeService::startLogon", "unable to start the password check: %d",
           lastErrorOr(unspecifiedError));
    // Ends the check as if it had run, so the requester gets an answer and the checks behind it
    // still get their turn.
    logonEnded(*next, pressbridge::logon_outcome::unavailable);
  }
}

void PressbridgeService::logonEnded(logon& ended, pressbridge::logon_outcome outcome) {
  // Cleared before the callback, so that a new check queued from there can start straight away;
  // the startLogon() below then finds it running and returns.
  logonRunning = false;
  // The worker has wiped it already when it ran; this covers the check whose thread never started.
  std::fill(ended.password.begin(), ended.password.end(), '\0');
  if (ended.done) ended.done(outcome);
  startLogon();
}

int PressbridgeService::intSetting(const std::string& name, int fallback) {
  // Preset with the fallback, which is what remains if the key cannot be opened or the value does
  // not exist.
  DWORD value = static_cast<DWORD>(fallback);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, settingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) == ERROR_SUCCESS) {
    DWORD size = sizeof value;
    RegQueryValueExW(key, pressbridge::fromUTF8(name).c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&value),
                     &size);
    RegCloseKey(key);
  }
  return static_cast<int>(value);
}

// Nothing is reported if the key cannot be opened. A negative number survives the round trip: -1
// is stored as 0xFFFFFFFF and intSetting() casts it back to -1.
void PressbridgeService::setIntSetting(const std::string& name, int value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, settingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return;
  DWORD data = static_cast<DWORD>(value);
  RegSetValueExW(key, pressbridge::fromUTF8(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                 sizeof data);
  RegCloseKey(key);
}

// Replaces one character with one underscore, so the length stays the same: "a/b:c" becomes
// "a_b_c". Different names can meet, as "a/b" and "a:b" both give "a_b", so the result does not
// identify a document on its own.
pressbridge::ustring PressbridgeService::sanitizeFileName(const std::wstring& name) {
  std::wstring clean(name);
  for (wchar_t& c : clean) {
    switch (c) {
      case L'*':
      case L'/':
      case L':':
      case L'<':
      case L'>':
      case L'?':
      case L'\\':
      case L'|':
        c = L'_';
        break;
      default:
        break;
    }
  }
  return pressbridge::ustring(clean);
}

// The layer has no file calls yet (CreateFileW, ReadFile, WriteFile,
// GetFileSize); nothing calls these two, so they fail as a missing file
// system would.
bool PressbridgeService::writeFile(const std::wstring& path, const void* data, DWORD size) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  PB_LOG(pressbridge::log::error, "PressbridgeService::writeFile", "CreateFile failed: %d",
         static_cast<int>(GetLastError()));
  return false;
}

bool PressbridgeService::readFile(const std::wstring& path, BYTE** data, DWORD* size) {
  // Both outputs are cleared before failing, so a caller that looks at them finds null and 0
  // rather than leftovers. Either pointer may be null.
  if (data) *data = nullptr;
  if (size) *size = 0;
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  PB_LOG(pressbridge::log::error, "PressbridgeService::readFile", "CreateFile failed: %d",
         static_cast<int>(GetLastError()));
  return false;
}
