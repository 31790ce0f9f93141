// The window's visibility rules, the notification icon and its menu, the
// system menu's About, and a second start of the built program. Neither
// the offscreen platform nor a bare X server has a notification area: the
// tests play the icon's activations themselves, and the window stays
// reachable without one (window_x11 runs beside a real one).
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "shell32/qt/notify_icon.h"
#include "tests/client/desktop_support.h"
#include "user32/window.h"

extern char** environ;

using desktoptest::peer;
using desktoptest::waitFor;

namespace {

const wchar_t* const singleInstanceName = L"{C62BAF6D-46E9-44b5-B495-2150A230D859}";

class windowUi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktoptest::makeSandbox("ui"); }

  // The body runs on the window's modal loop; unless it ended the program
  // itself, the loop ends after it. A stuck loop ends after 20 s.
  static bool runWindow(int startMinimized, const std::function<void(CPressbridgeDlg&)>& body) {
    theApp.WriteProfileInt(L"Preferences", L"StartMinimized", startMinimized);
    auto* window = new CPressbridgeDlg();
    theApp.m_pMainWnd = window;
    bool stuck = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&stuck] {
      stuck = true;
      PostQuitMessage(0);
    });
    guard.start(20000);
    QTimer::singleShot(0, [&body, window] {
      body(*window);
      PostQuitMessage(0);
    });
    window->DoModal();
    theApp.m_pMainWnd = nullptr;
    return !stuck;
  }

  static QSystemTrayIcon* iconOf(CPressbridgeDlg& window) {
    auto& icons = pb::shell::trayIcons();
    auto found = icons.find({window.tray.m_hWnd, 0x83});
    return found == icons.end() ? nullptr : found->second;
  }
  static void settle() { waitFor([] { return false; }, 300); }
};

// Without a notification area nothing could bring a hidden window back:
// it shows at start even with "Start Minimized".
TEST_F(windowUi, withoutANotificationAreaTheWindowAlwaysShows) {
  for (int minimized : {0, 1}) {
    SCOPED_TRACE(minimized);
    bool visible = false, area = true;
    EXPECT_TRUE(runWindow(minimized, [&](CPressbridgeDlg& window) {
      settle();
      visible = window.IsWindowVisible();
      area = window.tray.areaAvailable();
    }));
    EXPECT_FALSE(area);
    EXPECT_TRUE(visible);
  }
}

// Without a notification area the close box, minimising and Escape
// minimise the window, Return leaves it as it is; none of them ends the
// program or its link. Either click on the icon asks for the window.
TEST_F(windowUi, withoutANotificationAreaClosingMinimises) {
  peer service;
  ASSERT_TRUE(service.listening);
  EXPECT_TRUE(runWindow(1, [&](CPressbridgeDlg& window) {
    ASSERT_TRUE(service.accept());
    ASSERT_TRUE(service.openSession());
    ASSERT_TRUE(waitFor([&] { return !window.connecting; }, 3000));
    QSystemTrayIcon* icon = iconOf(window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->toolTip(), "Pressbridge");
    const struct {
      const char* name;
      UINT message;
      WPARAM command;
      bool iconic;
    } cases[] = {
        {"the close box", WM_SYSCOMMAND, SC_CLOSE, true},
        {"minimise", WM_SYSCOMMAND, SC_MINIMIZE, true},
        {"Escape", WM_COMMAND, IDCANCEL, true},
        {"Return", WM_COMMAND, IDOK, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      window.SendMessage(c.message, c.command, 0);
      settle();
      EXPECT_TRUE(window.IsWindowVisible());
      EXPECT_EQ(window.IsIconic() == TRUE, c.iconic);
      EXPECT_TRUE(window.mayShow);
      EXPECT_FALSE(window.connecting);
      EXPECT_FALSE(service.closedByWindow(100));
      window.ShowWindow(SW_RESTORE);
      settle();
    }
    // Both clicks post the window's open request.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
      window.ShowWindow(SW_HIDE);
      window.mayShow = false;
      Q_EMIT icon->activated(reason);
      EXPECT_TRUE(waitFor([&] { return window.IsWindowVisible() == TRUE; }, 2000)) << reason;
    }
  }));
}

// The right button's menu: its items, the first bold; Exit from it ends
// the program even while the About box (opened from the system menu) runs
// its own loop.
TEST_F(windowUi, trayMenuExitEndsTheProgramWithAboutOpen) {
  std::vector<std::string> items;
  bool firstBold = false, otherBold = false, aboutOpen = false, afterExit = false;
  EXPECT_TRUE(runWindow(0, [&](CPressbridgeDlg& window) {
    QSystemTrayIcon* icon = iconOf(window);
    ASSERT_NE(icon, nullptr);
    QTimer::singleShot(200, [&, icon] {
      aboutOpen = QApplication::activeModalWidget() != nullptr;
      QTimer::singleShot(200, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        QAction* exit = nullptr;
        for (QAction* a : menu->actions()) {
          if (a->isSeparator()) continue;
          items.push_back(a->text().toStdString());
          if (items.size() == 1) firstBold = a->font().bold();
          else otherBold = otherBold || a->font().bold();
          if (a->data().toUInt() == ID_TRAY_EXIT) exit = a;
        }
        if (exit) exit->trigger();
        menu->hide();
      });
      Q_EMIT icon->activated(QSystemTrayIcon::Context);
    });
    // The About box's own loop, from the system menu's item.
    window.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    // Reached only once Exit's quit has ended the About box's loop.
    afterExit = pb::user::quitPending();
  }));
  EXPECT_TRUE(aboutOpen);
  EXPECT_TRUE(afterExit);
  EXPECT_EQ(items, (std::vector<std::string>{"&Open Pressbridge", "&About Pressbridge...", "&Preferences...", "E&xit"}));
  EXPECT_TRUE(firstBold);
  EXPECT_FALSE(otherBold);
}

// The built program started again ends at once and brings this window
// forward from where it was; a file name's atom is deleted here.
TEST_F(windowUi, secondStartBringsTheFirstForward) {
  ASSERT_TRUE(theApp.initSingleInstance(singleInstanceName));
  const std::string file = "/tmp/some document.pdf";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a plain start", {}},
      {"a start with a file", {file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ended = false, shown = false;
    int status = -1;
    EXPECT_TRUE(runWindow(1, [&](CPressbridgeDlg& window) {
      settle();
      // Minimised: without a notification area the window is never hidden.
      window.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
      settle();
      ASSERT_TRUE(window.IsIconic());
      std::vector<char*> argv{const_cast<char*>(PB_DESKTOP_PROGRAM)};
      for (const std::string& a : c.arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t child = -1;
      ASSERT_EQ(posix_spawn(&child, PB_DESKTOP_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
      ended = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 10000);
      if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
      }
      shown = waitFor([&] { return window.IsWindowVisible() && !window.IsIconic(); }, 3000);
    }));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(shown);
    EXPECT_EQ(GlobalFindAtomW(L"/tmp/some document.pdf"), 0);
  }
}

// Help Contents opens the program's own Help/index.html with xdg-open, as
// an argument and never through a shell; a recording xdg-open stands in for
// the desktop's handler.
TEST_F(windowUi, helpContentsOpensTheHelpPageWithXdgOpen) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(desktoptest::makeSandbox("ui")) / "bin";
  const fs::path calls = bin / "calls";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(pwd)\" >> '" << calls.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto recorded = [&] {
    std::ifstream in(calls);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_TRUE(runWindow(1, [&](CPressbridgeDlg& window) {
    window.SendMessage(WM_COMMAND, ID_HELP_CONTENTS, 0);
    waitFor([&] { return !recorded().empty(); }, 5000);
  }));
  setenv("PATH", path.c_str(), 1);
  const fs::path folder = fs::canonical("/proc/self/exe").parent_path() / "Help";
  EXPECT_EQ(recorded(), (folder / "index.html").string() + "|" + folder.string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(folder / "index.html"));
}

// The window as run loop: a second registration replaces the first one's
// callback, an unregistered socket is never reported, the end of the stream
// comes as readable, and tasks from another thread run once each, in order.
TEST_F(windowUi, theWindowIsTheRunLoop) {
  struct seen {
    int first = 0, second = 0, events = 0;
  };
  static seen calls;
  calls = {};
  auto drain = [](pressbridge::smart_ptr<pressbridge::socket> s) {
    char buffer[64];
    while (::recv(s->sock, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  };
  static std::function<void(pressbridge::smart_ptr<pressbridge::socket>)> drainer;
  drainer = drain;
  auto first = [](pressbridge::smart_ptr<pressbridge::socket> s, int, void*) {
    ++calls.first;
    drainer(s);
  };
  auto second = [](pressbridge::smart_ptr<pressbridge::socket> s, int events, void*) {
    ++calls.second;
    calls.events |= events;
    drainer(s);
  };
  std::vector<int> order;
  EXPECT_TRUE(runWindow(1, [&](CPressbridgeDlg& window) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pressbridge::smart_ptr<pressbridge::socket> s(new pressbridge::socket(pair[0]));
    const size_t before = window.socketSources.size();
    window.registerSource(s, pressbridge::runloop::event_read, first, nullptr);
    window.registerSource(s, pressbridge::runloop::event_read, second, nullptr);
    EXPECT_EQ(window.socketSources.size(), before + 1);
    ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
    EXPECT_TRUE(waitFor([] { return calls.second > 0; }, 3000));
    EXPECT_EQ(calls.first, 0);

    window.unregisterSource(s);
    EXPECT_EQ(window.socketSources.size(), before);
    const int reported = calls.second;
    ::send(pair[1], "y", 1, 0);
    waitFor([] { return false; }, 300);
    EXPECT_EQ(calls.second, reported);

    calls.events = 0;
    window.registerSource(s, pressbridge::runloop::event_read, second, nullptr);
    ::close(pair[1]);
    EXPECT_TRUE(waitFor([] { return calls.events & pressbridge::runloop::event_read; }, 3000));
    window.unregisterSource(s);

    // The second task posts a third while the queue drains; each runs once,
    // in order, though some messages find the queue empty.
    CPressbridgeDlg* w = &window;
    std::thread worker([&, w] {
      w->dispatch([&] { order.push_back(1); });
      w->dispatch([&, w] {
        order.push_back(2);
        w->dispatch([&] { order.push_back(3); });
      });
    });
    worker.join();
    EXPECT_TRUE(waitFor([&] { return order.size() == 3; }, 3000));
    waitFor([] { return false; }, 200);
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
