// What the desktop benchmarks share: the real service, started once, and a
// body run on a new window's modal loop.
#pragma once
#include <QTimer>

#include <cstdio>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "integration/service_process.h"
#include "tests/client/desktop_support.h"

namespace benchwindow {

// Started once; stopped when the program ends.
inline integration::serviceProcess& service() {
  static integration::serviceProcess running({"CUPS_SERVER=/nonexistent/pb-no-print-server.sock"});
  static const bool started = [] {
    const bool ok = running.start();
    if (!ok) std::fprintf(stderr, "the service did not start:\n%s\n", running.logText().c_str());
    desktoptest::makeSandbox("bench");
    theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 1);
    return ok;
  }();
  (void)started;
  return running;
}

// The body runs on a new window's modal loop.
template <class F>
void insideWindow(F body) {
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  QTimer::singleShot(0, [&] {
    body(*window);
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
}

}  // namespace benchwindow
