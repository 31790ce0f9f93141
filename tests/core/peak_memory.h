// A process's peak resident size (VmHWM), for the tests and benchmarks that
// bound what an input may cost.
#pragma once
#include <sys/types.h>
#include <cstdlib>
#include <fstream>
#include <string>

namespace peakmemory {

// KiB; -1 when the process cannot be read. 0 is this process.
inline long peakKiB(pid_t pid = 0) {
  std::ifstream status(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Starts this process's peak again from its current size.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace peakmemory
