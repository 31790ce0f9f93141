// The connection to the print spooler: a change notification that can no
// longer be acknowledged (the CUPS server went away) is dropped and the
// connection made again, as at start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <windows.h>

#include <string>
#include <vector>

#include "core/runloop.h"
#include "core/runloop_support.h"
#include "core/win32/win32runloop.h"
#include "data/data_test_support.h"
#include "data/model.h"
#include "service/PressbridgeService.h"

namespace {

using runloop_support::runFor;
using runloop_support::runUntil;

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

TEST(spoolerConnection, aNotificationThatFailsIsDroppedAndTheSpoolerReconnected) {
  const pbtest::folders& folders = pbtest::useTemporaryFolders();
  setenv("PB_REGISTRY_ROOT", (folders.root / "registry").c_str(), 1);
  pressbridge::model::manager::instance();
  auto* loop = static_cast<win32runloop*>(pressbridge::runloop::instance());
  PressbridgeService& service = PressbridgeService::object;

  // A handle that FindNextPrinterChangeNotification refuses, as it refuses
  // the notification of a print server that has gone.
  HANDLE stale = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(stale, nullptr);
  ASSERT_TRUE(loop->registerHandle(stale, PressbridgeService::printerChangeNotification, &service));
  service.changeNotification = stale;
  ASSERT_TRUE(SetEvent(stale));

  // A new print server handle and notification from the running CUPS server.
  ASSERT_TRUE(runUntil(
      loop,
      [&] { return service.changeNotification != stale && valid(service.changeNotification) && valid(service.printServer); },
      20000))
      << "not reconnected (is the CUPS server running?)";

  // The stale handle is no longer watched: its signal stays unconsumed.
  ASSERT_TRUE(SetEvent(stale));
  runFor(loop, 200);
  EXPECT_EQ(WaitForSingleObject(stale, 0), static_cast<DWORD>(WAIT_OBJECT_0));

  // The new notification holds: nothing tears it down again, and the set-up
  // pass that followed the reconnection ends.
  HANDLE current = service.changeNotification;
  ASSERT_TRUE(runUntil(loop, [&] { return !service.setupRunning; }, 30000));
  runFor(loop, 500);
  EXPECT_EQ(service.changeNotification, current);
  ASSERT_TRUE(runUntil(loop, [&] { return !service.setupRunning; }, 30000));
  CloseHandle(stale);
}

}  // namespace
