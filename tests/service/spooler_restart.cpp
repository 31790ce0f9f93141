// The service keeps seeing printer changes after the CUPS server restarts:
// a private server of the test's own, named by CUPS_SERVER for the threads
// that connect to it.
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>

#include "core/runloop_support.h"
#include "core/win32/win32runloop.h"
#include "platform/winspool/private_cups.h"
#include "service/setup_support.h"

namespace {

using runloop_support::runUntil;
using namespace setuptest;

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

TEST(spoolerRestart, changesAreSeenAgainAfterTheServerRestarts) {
  if (access("/usr/sbin/cupsd", X_OK) != 0) GTEST_SKIP() << "cupsd is not installed";
  cups_test::PrivateCups cups;
  setenv("CUPS_SERVER", cups.server().c_str(), 1);
  cupsSetServer(cups.server().c_str());
  ASSERT_TRUE(cups.start()) << "private cupsd did not start";
  prepare();
  clearTable();
  auto* loop = static_cast<win32runloop*>(pressbridge::runloop::instance());
  PressbridgeService& service = PressbridgeService::object;
  const std::string ppd = "/etc/cups/ppd/pressbridge-mono.ppd";
  auto addQueue = [&](const std::string& name) {
    return cups.command("lpadmin -p " + name + " -v ipp://127.0.0.1:18632/ipp/print -P " + ppd + " -E") == 0;
  };

  // Connect as at start: a notification that fails makes the service
  // connect again.
  HANDLE stale = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(loop->registerHandle(stale, PressbridgeService::printerChangeNotification, &service));
  service.changeNotification = stale;
  ASSERT_TRUE(SetEvent(stale));
  ASSERT_TRUE(runUntil(loop, [&] { return service.changeNotification != stale && valid(service.changeNotification); },
                       20000));
  ASSERT_TRUE(finishPasses());
  ASSERT_TRUE(addQueue("pb-before"));
  EXPECT_TRUE(runUntil(loop, [&] { return bool(rowNamed("pb-before")); }, 10000)) << "no row before the restart";

  cups.stop();
  ASSERT_TRUE(runUntil(loop, [&] { return !valid(service.changeNotification); }, 10000)) << "loss not seen";
  ASSERT_TRUE(cups.start());
  ASSERT_TRUE(runUntil(loop, [&] { return valid(service.changeNotification); }, 20000)) << "not subscribed again";
  ASSERT_TRUE(finishPasses());

  // Only a change notification brings this one in.
  ASSERT_TRUE(addQueue("pb-after"));
  EXPECT_TRUE(runUntil(loop, [&] { return bool(rowNamed("pb-after")); }, 10000)) << "no row after the restart";

  // Nothing of the private server outlives it in the service.
  loop->unregisterHandle(service.changeNotification);
  FindClosePrinterChangeNotification(service.changeNotification);
  service.changeNotification = INVALID_HANDLE_VALUE;
  ClosePrinter(service.printServer);
  service.printServer = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(finishPasses());
  clearTable();
  unsetenv("CUPS_SERVER");
  cupsSetServer(nullptr);
  CloseHandle(stale);
}

}  // namespace
