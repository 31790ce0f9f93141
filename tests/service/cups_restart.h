// Stopping and starting the machine's CUPS server (the one of
// /etc/cups/cupsd.conf), never a private cupsd another test runs beside it.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <cerrno>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "service/cups_queues.h"

namespace cupstest {

// A process's command line, its arguments separated by NULs; empty for a
// process that is gone.
inline std::string commandLine(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string line;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, size_t(n));
  close(fd);
  return line;
}

// The process id of the machine's cupsd; 0 when none runs.
inline pid_t systemCupsd() {
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string line = commandLine(pid);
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

// SIGTERM to the machine's cupsd; true once it is gone and CUPS does not
// answer. With a job printing, cupsd waits for the job's programs to end
// (and kills them after its job kill delay, 30 s by default).
inline bool stopCups() {
  const pid_t pid = systemCupsd();
  if (pid <= 1 || kill(pid, SIGTERM) != 0) return false;
  for (int i = 0; i < 600 && systemCupsd() == pid; ++i) usleep(100 * 1000);
  return systemCupsd() != pid && !cupsAnswers();
}

// Started again as the test scripts start it, with no signal blocked or
// ignored: a test program blocks the console signals on its threads, and a
// cupsd that inherited that would never stop for SIGTERM.
inline bool startCups() {
  const std::string script = "source \"" + sourcePath("scripts/test-services") + "\" >/dev/null 2>&1";
  const pid_t child = fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return cupsAnswers();
}

// Whatever a test does, CUPS runs again when it ends.
struct cupsRestored {
  ~cupsRestored() {
    if (!cupsAnswers()) startCups();
  }
};

}  // namespace cupstest
