// The service object's printer set-up run in the test program against the
// real CUPS server, with its database in a folder of the test's.
#pragma once
#include <chrono>
#include <string>
#include <vector>
#include "core/runloop.h"
#include "data/data_test_support.h"
#include "data/database.h"
#include "data/model.h"
#include "data/printer.h"
#include "service/PressbridgeService.h"
#include "service/cups_queues.h"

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

using cupstest::addQueue;
using cupstest::removeQueue;
using cupstest::sourcePath;

}  // namespace setuptest
