// The stop event: which console events signal it, and what is left to the
// signal when there is no event to signal.
#include <gtest/gtest.h>

#include <windows.h>

#include "service/PressbridgeService.h"

namespace {

TEST(stopEvent, theConsoleEventsThatEndARunSignalIt) {
  PressbridgeService& service = PressbridgeService::object;
  ASSERT_EQ(service.SetupStopEvent(), 0);
  struct {
    const char* name;
    DWORD type;
    BOOL handled;
  } cases[] = {
      {"Ctrl+C", CTRL_C_EVENT, TRUE},      {"Ctrl+Break", CTRL_BREAK_EVENT, TRUE},
      {"close", CTRL_CLOSE_EVENT, TRUE},   {"logoff", CTRL_LOGOFF_EVENT, TRUE},
      {"shutdown", CTRL_SHUTDOWN_EVENT, TRUE}, {"3", 3, FALSE},
      {"4", 4, FALSE},                     {"7", 7, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PressbridgeService::ConsoleCtrlHandler(c.type), c.handled);
    EXPECT_EQ(WaitForSingleObject(service.stopEvent, 0),
              static_cast<DWORD>(c.handled ? WAIT_OBJECT_0 : WAIT_TIMEOUT));
  }
  CloseHandle(service.stopEvent);

  // Without an event the handler passes Ctrl+C on, so that the signal still
  // ends the process.
  service.stopEvent = nullptr;
  EXPECT_FALSE(PressbridgeService::ConsoleCtrlHandler(CTRL_C_EVENT));
  service.stopEvent = INVALID_HANDLE_VALUE;
}

}  // namespace
