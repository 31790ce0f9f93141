// The window connected to a test peer: `before` runs once the link is up
// (showing a page, say), then the body, on the window's modal loop; a
// stuck loop ends after 30 s. The window starts minimized when asked.
#pragma once
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

#include "client/CPressbridgeDlg.h"
#include "tests/client/desktop_support.h"

namespace desktoptest {

inline void runConnected(peer& service, const std::function<void(CPressbridgeDlg&)>& before,
                         const std::function<void(CPressbridgeDlg&)>& body, bool startMinimized = false) {
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", startMinimized ? 1 : 0);
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { PostQuitMessage(0); });
  guard.start(30000);
  QTimer::singleShot(0, [&, window] {
    [&] {
      ASSERT_TRUE(service.accept());
      ASSERT_TRUE(service.openSession());
      ASSERT_TRUE(waitFor([&] { return !window->connecting; }, 3000));
      before(*window);
      if (::testing::Test::HasFatalFailure()) return;
      body(*window);
    }();
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
}

}  // namespace desktoptest
