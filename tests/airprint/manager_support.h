// The AirPrint manager observing the printer table of the test's database.
#pragma once
#include <gtest/gtest.h>
#include "airprint/manager.h"
#include "airprint_support.h"
#include "core/runloop.h"

namespace airprinttest {

using pressbridge::airprint::manager;

// The manager's printers follow the rows written during each test.
class managerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openDatabase();
    manager::instance.applicationWillInitialize();
    pressbridge::database::manager::instance().applicationDidInitialize();
    manager::instance.printers.clear();
  }
  void TearDown() override {
    pressbridge::database::manager::instance().exec("DELETE FROM printer;");
    manager::instance.printers.clear();
  }

  static smart_ptr<pressbridge::airprint::printer> printerOf(const row_ptr& row) {
    for (const auto& p : manager::instance.printers)
      if (p->oid == row->oid) return p;
    return nullptr;
  }
};

}  // namespace airprinttest
