#include <gtest/gtest.h>
#include <chrono>
#include <iostream>
#include "core/runloop.h"
#include "data/data_test_support.h"
#include "data/model.h"
#include "data/printer.h"
#include "service/PressbridgeService.h"

TEST(probe, dump) {
  pbtest::useTemporaryFolders();
  pressbridge::model::manager::instance();
  pressbridge::runloop::instance();
  PressbridgeService& s = PressbridgeService::object;
  s.setupPrinters();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.setupRunning && std::chrono::steady_clock::now() < deadline) pressbridge::runloop::instance()->run(50);
  auto rows = pressbridge::model::printer::all();
  for (auto p = rows.current(); p; p = rows.next()) std::cout << p->asJSON().toStyledString() << "\n";
}
