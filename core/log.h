// The program's logger: a line goes to the event log, the debugger output
// and standard error when its level is within the threshold.
#pragma once
#include <atomic>
#include <cstdarg>

namespace pressbridge {
namespace log {

enum : int { none = 0, error = 1, warning = 2, info = 3, verbose = 10 };

// Event source names of the two programs.
inline constexpr const wchar_t* serviceEventSource = L"Pressbridge Service";
inline constexpr const wchar_t* consoleEventSource = L"Pressbridge Console";

// Read without the lock by write(); set only through setLevel().
extern std::atomic<int> threshold;

// Writes one line when level <= threshold. `function` is the caller's
// qualified name, `file` its source path (__FILE__).
void write(int level, const char* function, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void vwrite(int level, const char* function, const char* file, int line, const char* format, va_list arguments);

void setLevel(int level);
int level();

// Registers the event source once (registry key, then RegisterEventSourceW);
// failures are silent and leave only the debugger output and standard error.
void registerEventSource(const wchar_t* sourceName);

}  // namespace log
}  // namespace pressbridge

// Log with the call site's file and line; above the threshold the arguments
// are not even evaluated:
//   PB_LOG(pressbridge::log::error, "pressbridge::socket::connect", "connect() failed: %d", code);
#define PB_LOG(level, function, ...)                                                      \
  do {                                                                                    \
    const int pbLogLevel_ = (level);                                                      \
    if (pbLogLevel_ <= ::pressbridge::log::threshold.load(std::memory_order_relaxed))     \
      ::pressbridge::log::write(pbLogLevel_, (function), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
