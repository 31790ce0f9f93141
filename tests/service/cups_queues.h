// CUPS queues of a test's own on a PPD of the source tree, made and removed
// with lpadmin against the real CUPS server.
#pragma once
#include <cstdlib>
#include <string>
#include "platform/advapi32/run_command.h"

namespace cupstest {

// A file of the source tree.
inline std::string sourcePath(const std::string& relative) {
  const char* root = std::getenv("PB_SOURCE_DIR");
  return std::string(root && *root ? root : ".") + "/" + relative;
}

// A queue on a PPD, never printed to (it points at the monochrome test
// printer); removed by removeQueue.
inline bool addQueue(const std::string& name, const std::string& ppd) {
  return runCommand({"lpadmin", "-p", name, "-v", "ipp://localhost:18632/ipp/print", "-P", ppd, "-o",
                     "printer-is-shared=false", "-E"}) == 0;
}

inline void removeQueue(const std::string& name) { runCommand({"lpadmin", "-x", name}); }

}  // namespace cupstest
