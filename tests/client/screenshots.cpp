// Pictures of the connecting view (white panel, marquee), the connected
// view and the About box on a real X server (Xvfb), saved as PNGs in
// <build>/artefacts/desktop/scale<N>/, at the scale that QT_SCALE_FACTOR sets. The program re-runs itself under xvfb-run.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <QLabel>
#include <QPalette>
#include <QTabWidget>
#include <QTreeWidget>

#include <algorithm>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "data/printer.h"
#include "tests/client/desktop_support.h"
#include "user32/window.h"

using desktoptest::peer;
using desktoptest::waitFor;
namespace fs = std::filesystem;

namespace {

// Each test opens the real main window with DoModal, which blocks, so a zero-delay timer drives
// the session from inside its event loop. That driver plays the service through a local peer,
// grabs windows into PNGs and leaves its findings in locals that are checked after DoModal
// returns. A dialog blocks in the same way, so a second timer is armed before the message that
// opens it. The driver has to post the quit message, or DoModal would not return. main first
// offers the run to an X server of its own and runs the tests here only if that is declined.
fs::path artefacts() { return desktoptest::screenshotFolder(); }

// The picture of a widget's whole window; false when nothing was drawn.
bool save(QWidget* widget, const char* name) {
  // Callers can hand over a lookup's result unchecked; a missing widget simply counts as no
  // picture.
  if (!widget) return false;
  QPixmap picture = widget->window()->grab();
  // The width is in the picture's own pixels, so a window 60 wide passes at scale 2 with 120. A
  // failed write is false too, which is why the tests create the folder first.
  return !picture.isNull() && picture.width() > 100 && picture.save(QString::fromStdString((artefacts() / name).string()));
}

TEST(screenshots, connectingConnectedAndAbout) {
  // An unset variable gives null, which never equals "xcb", so the test stops here on another
  // platform plugin.
  ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
  desktoptest::makeSandbox("shots");
  fs::create_directories(artefacts());
  // Old pictures go first, so that the size check at the end cannot pass on files from an earlier
  // run.
  for (const char* name : {"connecting.png", "connected.png", "about.png"}) fs::remove(artefacts() / name);
  peer service;
  ASSERT_TRUE(service.listening);
  // The window has to open visibly, because the driver waits for it to be shown before taking a
  // picture.
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 0);
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  bool connecting = false, connected = false, about = false, whitePanel = false, selectedBlue = false;
  int boxColours = 0, lockColours = 0, connectingColours = 0;
  QTimer::singleShot(0, [&] {
    QWidget* top = pb::user::widgetOf(window->m_hWnd);
    // The answer is not used: if the window stays hidden, the checks on the pictures decide.
    waitFor([&] { return top && top->window()->isVisible(); }, 3000);
    waitFor([] { return false; }, 500);  // the marquee moves on a little
    // The peer has not accepted yet, so the window should still be connecting. If it is not, no
    // picture is written and the missing file fails the test as well.
    connecting = window->connecting && save(top, "connecting.png");
    if (QWidget* picture = pb::user::widgetOf(window->GetDlgItem(IDC_PICTURE)->m_hWnd))
      connectingColours = desktoptest::coloursIn(picture, picture->rect());
    // The panel behind the connecting view is white inside its black frame.
    QWidget* panel = pb::user::widgetOf(window->background.m_hWnd);
    // Without a panel the image is null and its width 0, so the test on the width ends the check
    // before a pixel is read. Pixel (0, 0) lies on the frame and (10, 10) inside it.
    const QImage inside = panel ? panel->grab().toImage() : QImage();
    whitePanel = inside.width() > 20 && inside.pixelColor(10, 10) == QColor(Qt::white) &&
                 inside.pixelColor(0, 0) == QColor(Qt::black);
    // The steps run in this order and stop at the first failure. The connected checks then keep
    // their failing start values, while the About box is still tried.
    if (service.accept() && service.openSession() && waitFor([&] { return !window->connecting; }, 3000)) {
      // A shared printer, selected as the first row is.
      service.send(std::string(R"({"jsonrpc":"2.0","method":"printersWereUpdated","params":[[{"uuid":"shot",)"
                               R"("displayName":"\uE00CPrinter @ host","location":"Pressbridge @ host","enabled":true,)"
                               R"("exists":true,"action":2,"autoCreated":true,"acl":["johndoe"]}]]})"));
      // The message is handled in the window's event loop, so the row appears some time after send
      // returns.
      waitFor([&] { return window->printerList.GetItemCount() == 1; }, 3000);
      waitFor([] { return false; }, 300);
      connected = save(top, "connected.png");
      auto* list = static_cast<QWidget*>(window->printerList.widget());
      const QImage rows = list ? list->grab().toImage() : QImage();
      const qreal scale = rows.devicePixelRatio();
      // pixelColor counts device pixels while the point is meant in logical ones: at scale 2,
      // (200, 3) is read at (400, 6).
      selectedBlue = rows.width() > 200 && rows.pixelColor(qRound(200 * scale), qRound(3 * scale)) == QColor(54, 116, 223);
      // The row's box and lock are smooth pictures, not the pixel art once
      // drawn in code.
      if (auto* tree = qobject_cast<QTreeWidget*>(list)) {
        const QRect row = tree->visualItemRect(tree->topLevelItem(0));
        boxColours = desktoptest::coloursIn(tree->viewport(), QRect(row.left(), row.top(), 24, row.height()));
        // The lock's strip is 24 wide and starts 259 from the row's left edge, so it covers 259 to
        // 282.
        lockColours = desktoptest::coloursIn(tree->viewport(), QRect(row.left() + 259, row.top(), 24, row.height()));
      }
    }
    // Armed before the About box opens, because SendMessage returns only when the box is gone; the
    // timer fires in the box's own loop.
    QTimer::singleShot(500, [&] {
      about = save(QApplication::activeModalWidget(), "about.png");
      // This one quit has to end both the About box and the main window's DoModal, as nothing else
      // here closes them.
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
  // Flat pixel art has a handful of colours, while smoothed edges add many in-between shades; more
  // than 6 tells them apart.
  EXPECT_GT(boxColours, 6);
  EXPECT_GT(lockColours, 6);
  EXPECT_GT(connectingColours, 20);
  EXPECT_TRUE(about);
  // A missing file counts as 0 bytes, because file_size would throw for it.
  for (const char* name : {"connecting.png", "connected.png", "about.png"})
    EXPECT_GT(fs::exists(artefacts() / name) ? fs::file_size(artefacts() / name) : 0, 1000u) << name;
}

// Whether some pixel of the picture inside the rectangle has the colour.
bool hasColour(const QImage& picture, const QRect& area, const QColor& colour) {
  // The area is cut to the picture, so a row partly outside reads no pixel beyond the edge.
  // bottom() is inclusive: top 0 and height 36 end at 35. An empty picture or area skips the
  // loops.
  for (int y = std::max(0, area.top()); y <= std::min(picture.height() - 1, area.bottom()); ++y)
    for (int x = std::max(0, area.left()); x <= std::min(picture.width() - 1, area.right()); ++x)
      if (picture.pixelColor(x, y) == colour) return true;
  return false;
}

// The selected first row of a user list is drawn in the selection colour.
bool firstRowSelected(QWidget* top) {
  auto* list = top ? top->findChild<QTreeWidget*>() : nullptr;
  if (!list || list->topLevelItemCount() == 0) return false;
  // The row's rectangle is in viewport coordinates, so the viewport is grabbed and not the whole
  // list.
  const QRect row = list->visualItemRect(list->topLevelItem(0));
  const QImage picture = list->viewport()->grab().toImage();
  // The owner-drawn lists paint a selected row in their own blue.
  return hasColour(picture, row, QColor(54, 116, 223));
}

// The security page with a listed user, the Add User dialog and both
// preference pages.
TEST(screenshots, securityAddUserAndPreferences) {
  ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
  desktoptest::makeSandbox("shots");
  fs::create_directories(artefacts());
  const std::vector<const char*> names{"security.png", "adduser.png", "preferences-general.png", "preferences-advanced.png"};
  for (const char* name : names) fs::remove(artefacts() / name);
  peer service;
  ASSERT_TRUE(service.listening);
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 0);
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  bool security = false, securityRow = false, addUser = false, addUserRow = false, general = false, advanced = false;
  bool sampleShown = false;
  QTimer::singleShot(0, [&] {
    QWidget* top = pb::user::widgetOf(window->m_hWnd);
    // Without a connection the quit is still posted, so DoModal returns and the checks fail
    // instead of hanging.
    if (!(service.accept() && service.openSession() && waitFor([&] { return !window->connecting; }, 3000))) {
      PostQuitMessage(0);
      return;
    }
    pressbridge::smart_ptr<pressbridge::model::printer> printer(new pressbridge::model::printer());
    printer->uuid = "screenshot";
    printer->acl = {"johndoe"};
    window->sheet.SetActivePage(&window->securityPage);
    // The printer is put on the page directly, without a message from the peer; refresh then shows
    // its list.
    window->securityPage.printer = printer;
    window->securityPage.refresh();
    waitFor([] { return false; }, 300);
    security = save(top, "security.png");
    // The search starts at the page, since from the main window it could come upon another list
    // first.
    securityRow = firstRowSelected(pb::user::widgetOf(window->securityPage.m_hWnd));

    QTimer::singleShot(500, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      addUser = save(dialog, "adduser.png");
      addUserRow = firstRowSelected(dialog);
      // Cancel closes the dialog without a choice, and the SendMessage below that opened it can
      // return.
      if (dialog) ::SendMessageW(pb::user::handleOf(dialog), WM_COMMAND, IDCANCEL, 0);
    });
    window->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ADDUSER, BN_CLICKED), 0);

    // Armed only after Add User has closed, so it finds the preferences as the active dialog.
    QTimer::singleShot(500, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      auto* sheet = dialog ? dialog->findChild<QTabWidget*>() : nullptr;
      if (!sheet) return;
      general = save(dialog, "preferences-general.png");
      // The second page is brought forward before its picture is taken and its labels are
      // searched.
      sheet->setCurrentIndex(1);
      waitFor([] { return false; }, 300);
      advanced = save(dialog, "preferences-advanced.png");
      for (QLabel* label : sheet->widget(1)->findChildren<QLabel*>())
        sampleShown = sampleShown || label->text() == "Sample: doc.pdf";
      ::SendMessageW(pb::user::handleOf(dialog), WM_COMMAND, IDOK, 0);
    });
    window->SendMessage(WM_COMMAND, ID_FILE_PREFERENCES, 0);
    // Posted last, when both dialogs have closed, so that it ends the main window's loop and not a
    // dialog's.
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  EXPECT_TRUE(security);
  EXPECT_TRUE(securityRow);
  EXPECT_TRUE(addUser);
  EXPECT_TRUE(addUserRow);
  EXPECT_TRUE(general);
  EXPECT_TRUE(advanced);
  EXPECT_TRUE(sampleShown);
  for (const char* name : names)
    EXPECT_GT(fs::exists(artefacts() / name) ? fs::file_size(artefacts() / name) : 0, 1000u) << name;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  // When the answer is true, the exit code to hand on is in code and no test runs in this process.
  if (desktoptest::reranUnderXvfb(argc, argv, &code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
