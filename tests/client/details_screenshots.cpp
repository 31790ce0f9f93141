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

// Photographs the real window with the details page in view mode and in edit mode, and counts the
// colours of the page's picture in each. main() first restarts the program under xvfb-run. The
// test then blocks in DoModal() while a timer callback plays both the service and the user, and
// the checks run once the callback has ended that loop.
fs::path artefacts() { return desktoptest::screenshotFolder(); }

// Grabs the whole top-level window, whichever widget in it is passed. The folder must already
// exist, as QPixmap::save() does not create it and returns false.
bool save(QWidget* widget, const char* name) {
  if (!widget) return false;
  QPixmap picture = widget->window()->grab();
  return !picture.isNull() && picture.width() > 100 && picture.save(QString::fromStdString((artefacts() / name).string()));
}

// The colours of the page's picture as the screen shows it.
int pictureColours(CGeneralSettings& page) {
  auto* w = static_cast<QWidget*>(page.picture.widget());
  return desktoptest::coloursIn(w, w->rect());
}

TEST(detailsScreenshots, viewAndEditMode) {
  ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
  desktoptest::makeSandbox("details-shots");
  fs::create_directories(artefacts());
  // Removes pictures of an earlier run, which would otherwise satisfy the file check at the end.
  for (const char* name : {"details-view.png", "details-edit.png"}) fs::remove(artefacts() / name);
  peer service;
  ASSERT_TRUE(service.listening);
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 0);
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  bool view = false, edit = false;
  int printerColours = 0, computerColours = 0;
  // Queued before DoModal(), which blocks, and run by its event loop. The locals captured by
  // reference stay alive until DoModal() returns.
  QTimer::singleShot(0, [&] {
    QWidget* top = pb::user::widgetOf(window->m_hWnd);
    if (service.accept() && service.openSession() && waitFor([&] { return !window->connecting; }, 3000)) {
      CGeneralSettings& page = window->generalPage;
      page.setPrinter(colorPrinter());
      // The condition never holds, so this simply runs the event loop for 300 ms and lets the
      // window paint before the grab.
      waitFor([] { return false; }, 300);
      view = save(top, "details-view.png");
      printerColours = pictureColours(page);
      auto open = virtualPrinter();
      open->action = model::actionOpen;
      page.setPrinter(open);
      page.beginEdit();
      // beginEdit() is called on the page directly, so the window's buttons are switched by hand
      // to match edit mode.
      window->editButton.ShowWindow(SW_HIDE);
      window->saveButton.ShowWindow(SW_SHOW);
      window->cancelButton.ShowWindow(SW_SHOW);
      waitFor([] { return false; }, 300);
      edit = save(top, "details-edit.png");
      computerColours = pictureColours(page);
      page.cancelEdit();
    }
    // Stands outside the if, so that DoModal() also returns when the connection failed; view and
    // edit are then still false.
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  EXPECT_TRUE(view);
  EXPECT_TRUE(edit);
  // The icon theme's printer and computer (or ours), not the flat pictures
  // once drawn in code.
  EXPECT_GT(printerColours, 20);
  EXPECT_GT(computerColours, 20);
  // A missing file counts as size 0 and fails the check, where file_size() would throw.
  for (const char* name : {"details-view.png", "details-edit.png"})
    EXPECT_GT(fs::exists(artefacts() / name) ? fs::file_size(artefacts() / name) : 0, 1000u) << name;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  // A successful restart replaces this process, so returning here means it failed: code 1 if the
  // program's own path could not be read, 127 if xvfb-run did not start.
  if (desktoptest::reranUnderXvfb(argc, argv, &code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
