// Stopping and starting the machine's CUPS server (the one of
// /etc/cups/cupsd.conf), never a private cupsd another test runs beside it.
#pragma once
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "service/cups_queues.h"

namespace cupstest {

// The process id of the machine's cupsd; 0 when none runs.
inline pid_t systemCupsd() {
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t at = 0; at < line.size();) {
      const size_t end = line.find('\0', at);
      args.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? line.size() : end + 1;
    }
    if (args.empty() || args[0] != "/usr/sbin/cupsd") continue;
    bool own = true;
    for (size_t i = 1; i < args.size(); ++i)
      if ((args[i] == "-c" || args[i] == "-C") && (i + 1 >= args.size() || args[i + 1] != "/etc/cups/cupsd.conf"))
        own = false;
    if (own) found = pid;
  }
  if (proc) closedir(proc);
  return found;
}

inline bool cupsAnswers() {
  return runCommand({"sh", "-c", "LC_ALL=C lpstat -r 2>/dev/null | grep -q 'scheduler is running'"}) == 0;
}

// SIGTERM to the machine's cupsd; true once it is gone and CUPS does not answer.
inline bool stopCups() {
  const pid_t pid = systemCupsd();
  if (pid <= 1 || kill(pid, SIGTERM) != 0) return false;
  for (int i = 0; i < 200 && systemCupsd() == pid; ++i) usleep(100 * 1000);
  return systemCupsd() != pid && !cupsAnswers();
}

// Started again as the test scripts start it.
inline bool startCups() {
  runCommand({"bash", "-c", "source \"" + sourcePath("scripts/test-services") + "\""});
  return cupsAnswers();
}

// Whatever a test does, CUPS runs again when it ends.
struct cupsRestored {
  ~cupsRestored() {
    if (!cupsAnswers()) startCups();
  }
};

}  // namespace cupstest
