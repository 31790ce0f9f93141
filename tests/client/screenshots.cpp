// Pictures of the connecting view (white panel, marquee), the connected
// view and the About box on a real X server (Xvfb), saved as PNGs in
// <build>/artefacts/desktop/. The program re-runs itself under xvfb-run.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "tests/client/desktop_support.h"
#include "user32/window.h"

using desktoptest::peer;
using desktoptest::waitFor;
namespace fs = std::filesystem;

namespace {

fs::path artefacts() {
  const char* build = std::getenv("PB_BINARY_DIR");
  return fs::path(build ? build : ".") / "artefacts" / "desktop";
}

// The picture of a widget's whole window; false when nothing was drawn.
bool save(QWidget* widget, const char* name) {
  if (!widget) return false;
  QPixmap picture = widget->window()->grab();
  return !picture.isNull() && picture.width() > 100 && picture.save(QString::fromStdString((artefacts() / name).string()));
}

TEST(screenshots, connectingConnectedAndAbout) {
  ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
  desktoptest::makeSandbox("shots");
  fs::create_directories(artefacts());
  for (const char* name : {"connecting.png", "connected.png", "about.png"}) fs::remove(artefacts() / name);
  peer service;
  ASSERT_TRUE(service.listening);
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 0);
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  bool connecting = false, connected = false, about = false, whitePanel = false, selectedBlue = false;
  QTimer::singleShot(0, [&] {
    QWidget* top = pb::user::widgetOf(window->m_hWnd);
    waitFor([&] { return top && top->window()->isVisible(); }, 3000);
    waitFor([] { return false; }, 500);  // the marquee moves on a little
    connecting = window->connecting && save(top, "connecting.png");
    // The panel behind the connecting view is white inside its black frame.
    QWidget* panel = pb::user::widgetOf(window->background.m_hWnd);
    const QImage inside = panel ? panel->grab().toImage() : QImage();
    whitePanel = inside.width() > 20 && inside.pixelColor(10, 10) == QColor(Qt::white) &&
                 inside.pixelColor(0, 0) == QColor(Qt::black);
    if (service.accept() && service.openSession() && waitFor([&] { return !window->connecting; }, 3000)) {
      // A shared printer, selected as the first row is.
      service.send(std::string(R"({"jsonrpc":"2.0","method":"printersWereUpdated","params":[[{"uuid":"shot",)"
                               R"("displayName":"\uE00CPrinter @ host","location":"Pressbridge @ host","enabled":true,)"
                               R"("exists":true,"action":2,"autoCreated":true}]]})"));
      waitFor([&] { return window->printerList.GetItemCount() == 1; }, 3000);
      waitFor([] { return false; }, 300);
      connected = save(top, "connected.png");
      auto* list = static_cast<QWidget*>(window->printerList.widget());
      const QImage rows = list ? list->grab().toImage() : QImage();
      selectedBlue = rows.width() > 200 && rows.pixelColor(200, 3) == QColor(54, 116, 223);
    }
    QTimer::singleShot(500, [&] {
      about = save(QApplication::activeModalWidget(), "about.png");
      PostQuitMessage(0);
    });
    window->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  EXPECT_TRUE(connecting);
  EXPECT_TRUE(whitePanel);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(selectedBlue);
  EXPECT_TRUE(about);
  for (const char* name : {"connecting.png", "connected.png", "about.png"})
    EXPECT_GT(fs::exists(artefacts() / name) ? fs::file_size(artefacts() / name) : 0, 1000u) << name;
}

}  // namespace

int main(int argc, char** argv) {
  // Once under xvfb-run, with the X platform.
  if (!std::getenv("PB_UNDER_XVFB")) {
    setenv("PB_UNDER_XVFB", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
