// Helpers for tests against the local CUPS server and the test printers of
// scripts/services/test/40-printers.sh.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <string>

namespace cups_test {

inline const wchar_t* const colorQueue = L"pressbridge-color";
inline const wchar_t* const monoQueue = L"pressbridge-mono";
inline const wchar_t* const faxQueue = L"pressbridge-fax";
inline const wchar_t* const stoppedQueue = L"pressbridge-stopped";

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::string narrow(const wchar_t* s) { return s ? std::string(s, s + wcslen(s)) : "(null)"; }

// The test queues are there (scripts/test-services adds them as root).
inline ::testing::AssertionResult testPrintersReady() {
  HANDLE h = nullptr;
  if (!OpenPrinterW(colorQueue, &h, nullptr))
    return ::testing::AssertionFailure() << "no test printers (error " << GetLastError()
                                         << "): source scripts/test-services as root first";
  ClosePrinter(h);
  return ::testing::AssertionSuccess();
}

// A raw queue of its own for the length of a test, on the monochrome
// printer (nothing is printed to it).
class TempQueue {
 public:
  TempQueue() {
    static std::atomic<int> counter{0};
    name = "pb-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    created = run("lpadmin -p " + name + " -v ipp://localhost:18632/ipp/print -m raw -E") == 0;
  }
  ~TempQueue() { remove(); }
  void remove() {
    if (created) run("lpadmin -x " + name);
    created = false;
  }
  std::string name;
  bool created = false;
};

}  // namespace cups_test
