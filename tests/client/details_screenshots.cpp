// Pictures of the details page in view and in edit mode on a real X
// server (Xvfb), saved as PNGs in <build>/artefacts/desktop/. The program
// re-runs itself under xvfb-run.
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
#include "tests/client/details_support.h"
#include "tests/client/desktop_support.h"
#include "user32/menu.h"
#include "user32/window.h"

using namespace detailstest;
using desktoptest::peer;
using desktoptest::waitFor;
namespace fs = std::filesystem;

namespace {

fs::path artefacts() {
  const char* build = std::getenv("PB_BINARY_DIR");
  return fs::path(build ? build : ".") / "artefacts" / "desktop";
}

bool save(QWidget* widget, const char* name) {
  if (!widget) return false;
  QPixmap picture = widget->window()->grab();
  return !picture.isNull() && picture.width() > 100 && picture.save(QString::fromStdString((artefacts() / name).string()));
}

// The colour at the middle of the page's picture as the screen shows it.
QColor pictureColour(CGeneralSettings& page, int x, int y) {
  auto* w = static_cast<QWidget*>(page.picture.widget());
  const QImage shown = w->grab().toImage();
  const QPixmap drawn = pb::user::pixmapOf(static_cast<UINT>(reinterpret_cast<uintptr_t>(page.picture.GetIcon())));
  // The picture is centred in its control.
  const int left = (shown.width() - drawn.width()) / 2, top = (shown.height() - drawn.height()) / 2;
  return shown.pixelColor(left + x, top + y);
}

TEST(detailsScreenshots, viewAndEditMode) {
  ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
  desktoptest::makeSandbox("details-shots");
  fs::create_directories(artefacts());
  for (const char* name : {"details-view.png", "details-edit.png"}) fs::remove(artefacts() / name);
  peer service;
  ASSERT_TRUE(service.listening);
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 0);
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  bool view = false, edit = false;
  QColor printerBlue, screenBlue;
  QTimer::singleShot(0, [&] {
    QWidget* top = pb::user::widgetOf(window->m_hWnd);
    if (service.accept() && service.openSession() && waitFor([&] { return !window->connecting; }, 3000)) {
      CGeneralSettings& page = window->generalPage;
      page.setPrinter(colorPrinter());
      waitFor([] { return false; }, 300);
      view = save(top, "details-view.png");
      printerBlue = pictureColour(page, 24, 24);  // the printer's body
      auto open = virtualPrinter();
      open->action = model::actionOpen;
      page.setPrinter(open);
      page.beginEdit();
      window->editButton.ShowWindow(SW_HIDE);
      window->saveButton.ShowWindow(SW_SHOW);
      window->cancelButton.ShowWindow(SW_SHOW);
      waitFor([] { return false; }, 300);
      edit = save(top, "details-edit.png");
      screenBlue = pictureColour(page, 24, 20);  // the computer's screen
      page.cancelEdit();
    }
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  EXPECT_TRUE(view);
  EXPECT_TRUE(edit);
  EXPECT_EQ(printerBlue, QColor(0x2D, 0x6C, 0xB5));
  EXPECT_EQ(screenBlue, QColor(0x5F, 0xA8, 0xE8));
  for (const char* name : {"details-view.png", "details-edit.png"})
    EXPECT_GT(fs::exists(artefacts() / name) ? fs::file_size(artefacts() / name) : 0, 1000u) << name;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (desktoptest::reranUnderXvfb(argc, argv, &code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
