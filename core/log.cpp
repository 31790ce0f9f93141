/*
 * Filters log lines by a process-wide threshold, builds one line of text from thread id, time,
 * file, function and message, and sends it to the debugger output, standard error and, once a
 * source is registered, the event log. write() packs its variable arguments for vwrite(), which
 * does the formatting and output. Both read the atomic threshold without locking, while setLevel()
 * and level() go through a critical section. Lines logged before registerEventSource() succeeds
 * miss the event log.
 */
#include "core/log.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/utility.h"

namespace pressbridge {
namespace log {

std::atomic<int> threshold{3};

namespace {

// Lives from static initialisation to exit.
struct thresholdLock {
  CRITICAL_SECTION section;
  thresholdLock() { InitializeCriticalSection(&section); }
  ~thresholdLock() { DeleteCriticalSection(&section); }
};

// A function-local static, so a static initialiser in another file that calls setLevel() still
// finds the section initialised.
thresholdLock& lock() {
  static thresholdLock instance;
  return instance;
}
// Made before main, so no two threads race to construct it.
[[maybe_unused]] thresholdLock& lockAtStart = lock();

HANDLE eventSource = nullptr;

// The part of the path after its last folder separator; a separator only in
// the first position leaves the path whole.
const char* fileName(const char* path) {
  if (!path) return "";
  size_t length = strlen(path);
  // For "core/log.cpp" the scan stops at i = 5, where path[4] is '/', and returns "log.cpp".
  for (size_t i = length; i > 1; --i)
    if (path[i - 1] == '\\' || path[i - 1] == '/') return path + i;
  return path;
}

}  // namespace

void vwrite(int level, const char* function, const char* file, int line, const char* format, va_list arguments) {
  if (level > threshold.load(std::memory_order_relaxed)) return;

  char message[1024];
  vformat(message, sizeof message, format ? format : "", arguments);

  char timeText[1024];
  time_t now = time(nullptr);
  if (!ctime_r(&now, timeText)) timeText[0] = '\0';
  // ctime_r ends its text with a line feed; left in, it would make the cut below drop the file,
  // function and message.
  if (char* end = strchr(timeText, '\n')) *end = '\0';

  char text[2048];
  pressbridge::format(text, sizeof text, "%d %s %s %s:%d %s", static_cast<int>(GetCurrentThreadId()), timeText,
                      fileName(file), function ? function : "", line, message);
  // An entry is one line: whatever follows the first line feed in the message is dropped.
  if (char* end = strchr(text, '\n')) *end = '\0';

  if (eventSource) {
    WORD type = level == error     ? EVENTLOG_ERROR_TYPE
                : level == warning ? EVENTLOG_WARNING_TYPE
                                   : EVENTLOG_INFORMATION_TYPE;
    LPCSTR strings[1] = {text};
    ReportEventA(eventSource, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  }
  OutputDebugStringA(text);
  OutputDebugStringA("\n");
  fprintf(stderr, "%s\n", text);
}

void write(int level, const char* function, const char* file, int line, const char* format, ...) {
  if (level > threshold.load(std::memory_order_relaxed)) return;
  va_list arguments;
  va_start(arguments, format);
  vwrite(level, function, file, line, format, arguments);
  va_end(arguments);
}

void setLevel(int value) {
  EnterCriticalSection(&lock().section);
  threshold.store(value, std::memory_order_relaxed);
  LeaveCriticalSection(&lock().section);
}

int level() {
  EnterCriticalSection(&lock().section);
  int value = threshold.load(std::memory_order_relaxed);
  LeaveCriticalSection(&lock().section);
  return value;
}

void registerEventSource(const wchar_t* sourceName) {
  // Once a source is registered, later calls change nothing; after a failure, a new call tries
  // again.
  if (eventSource || !sourceName) return;
  std::wstring keyName = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
  keyName += sourceName;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // wcslen below needs a terminator even when the path was cut to fit the array.
  path[MAX_PATH - 1] = L'\0';
  if (length > 0) {
    DWORD bytes = static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t));
    if (RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path), bytes) ==
        ERROR_SUCCESS) {
      DWORD types = 31;
      if (RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                         sizeof types) == ERROR_SUCCESS)
        eventSource = RegisterEventSourceW(nullptr, sourceName);
    }
  }
  RegCloseKey(key);
}

}  // namespace log
}  // namespace pressbridge
