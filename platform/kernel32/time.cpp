// Tick counts and the performance counter, all on CLOCK_MONOTONIC.
#include <windows.h>
#include <mmsystem.h>
#include <ctime>

namespace {

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

// Wraps after 49.7 days, as on Windows.
DWORD GetTickCount() { return DWORD(monotonicNs() / 1000000u); }

ULONGLONG GetTickCount64() { return monotonicNs() / 1000000u; }

DWORD timeGetTime() { return DWORD(monotonicNs() / 1000000u); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  count->QuadPart = LONGLONG(monotonicNs());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 1000000000;
  return TRUE;
}
