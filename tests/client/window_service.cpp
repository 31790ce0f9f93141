// The main window against the real service: the connecting view turns
// into the connected view, a stopped service brings the connecting view
// back at once, and a restarted one is found again within 3 s.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "integration/service_process.h"
#include "tests/client/service_sandbox.h"

namespace {

// Spins the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()>& condition, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class windowService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new integration::serviceProcess({"CUPS_SERVER=/nonexistent/pb-no-print-server.sock"});
    started = service->start();
    // The desktop's own sandbox beside the service's.
    desktoptest::desktopBeside(*service);
  }
  static void TearDownTestSuite() { delete service; }

  static inline integration::serviceProcess* service = nullptr;
  static inline bool started = false;
};

TEST_F(windowService, connectsFollowsAStopAndReconnects) {
  ASSERT_TRUE(started) << service->logText();
  auto* window = new CPressbridgeDlg();
  theApp.SetRegistryKey(L"Vantrell Software");
  theApp.m_pMainWnd = window;
  bool connectedFirst = false, connectingAfterStop = false, reconnected = false, marqueeWhileDown = false;
  int waitingCode = 0;
  QTimer::singleShot(0, [&] {
    connectedFirst = waitFor([&] { return !window->connecting; }, 10000);
    service->stop();
    // Sent before the window has seen the end of the stream: nobody will
    // answer it, and the close completes it with 10.
    window->observe(true, [&](int code) { waitingCode = code; });
    connectingAfterStop = waitFor([&] { return window->connecting; }, 2000);
    marqueeWhileDown = window->progress.marqueeRunning() && window->progress.IsWindowVisible();
    waitFor([&] { return waitingCode != 0; }, 2000);
    service->start();
    QElapsedTimer clock;
    clock.start();
    reconnected = waitFor([&] { return !window->connecting; }, 3500);
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  EXPECT_TRUE(connectedFirst) << service->logText();
  EXPECT_TRUE(connectingAfterStop);
  EXPECT_TRUE(marqueeWhileDown);
  EXPECT_EQ(waitingCode, 10);
  EXPECT_TRUE(reconnected) << service->logText();
}

}  // namespace
