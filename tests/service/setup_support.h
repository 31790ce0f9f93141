// The service object's printer set-up run in the test program against the
// real CUPS server, with its database in a folder of the test's.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "core/runloop.h"
#include "data/data_test_support.h"
#include "data/database.h"
#include "data/model.h"
#include "data/printer.h"
#include "service/PressbridgeService.h"

extern char** environ;

namespace setuptest {

using pressbridge::smart_ptr;
using pressbridge::model::printer;

inline PressbridgeService& service() { return PressbridgeService::object; }

// The database open, its change hook installed, the run loop made on this
// thread. Once per program.
inline void prepare() {
  static const bool done = [] {
    pbtest::useTemporaryFolders();
    pressbridge::runloop::instance();
    pressbridge::model::manager::instance();
    pressbridge::database::manager::instance().applicationDidInitialize();
    return true;
  }();
  (void)done;
}

inline void clearTable() { pressbridge::database::manager::instance().exec("DELETE FROM printer;"); }

// Runs the loop until the running pass (and any pass it was asked to run
// after it) is over. False on time-out.
inline bool finishPasses(int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (service().setupRunning) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pressbridge::runloop::instance()->run(20);
  }
  return true;
}

inline bool pass() {
  service().setupPrinters();
  return finishPasses();
}

// The row of the printer table with that name (action 2), or null.
inline smart_ptr<printer> rowNamed(const std::string& name) {
  auto rows = printer::allWhere("action", pressbridge::model::actionPrint);
  for (smart_ptr<printer> p = rows.current(); p; p = rows.next())
    if (p->name.utf8() == name) return p;
  return smart_ptr<printer>();
}

inline std::vector<std::string> rowNames() {
  return pbtest::column("SELECT name FROM printer WHERE action = 2 ORDER BY name;");
}

// Runs a program with its arguments (no shell); its exit status.
inline int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A CUPS queue of the test's own on a PPD, never printed to (it points at
// the monochrome test printer); removed by removeQueue.
inline bool addQueue(const std::string& name, const std::string& ppd) {
  return run({"lpadmin", "-p", name, "-v", "ipp://localhost:18632/ipp/print", "-P", ppd, "-o",
              "printer-is-shared=false", "-E"}) == 0;
}

inline void removeQueue(const std::string& name) { run({"lpadmin", "-x", name}); }

inline std::string sourcePath(const std::string& relative) {
  const char* root = std::getenv("PB_SOURCE_DIR");
  return std::string(root && *root ? root : ".") + "/" + relative;
}

}  // namespace setuptest
