// Pictures from the icon theme or the program's own SVG files, the work
// area, and the notification-area queries where there is none (Qt's
// offscreen platform).
#include <windows.h>
#include <shellapi.h>
#include <winres.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/mfc/mfc_support.h"
#include "user32/menu.h"
#include "user32/window.h"

namespace fs = std::filesystem;

namespace {

class theme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mfctest::start();
    // A picture of the program's own, where the program looks for them.
    const fs::path icons = fs::canonical("/proc/self/exe").parent_path() / "icons";
    fs::create_directories(icons);
    std::ofstream(icons / "test-red.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8" fill="#ff0000"/></svg>)";
  }
};

QImage resourceImage(const wchar_t* name) {
  HRSRC found = FindResourceW(nullptr, name, L"PNG");
  if (!found) return QImage();
  const auto* bytes = static_cast<const uchar*>(LockResource(LoadResource(nullptr, found)));
  return QImage::fromData(bytes, static_cast<int>(SizeofResource(nullptr, found)), "PNG");
}

// A name no theme has falls back to our file, drawn at the size asked; a
// square picture in a wider slot stays square and centred; with neither a
// theme's picture nor a file the slot stays empty.
TEST_F(theme, pngPicturesFallBackToTheProgramsOwnFiles) {
  pb::res::addThemePNG(L"TEST_OWN", L"pb-no-such-icon", L"test-red.svg", 16, 16);
  pb::res::addThemePNG(L"TEST_WIDE", nullptr, L"test-red.svg", 24, 21);
  pb::res::addThemePNG(L"TEST_NONE", L"pb-no-such-icon", L"pb-missing.svg", 16, 16);
  const QImage own = resourceImage(L"TEST_OWN");
  ASSERT_FALSE(own.isNull());
  EXPECT_EQ(own.size(), QSize(16, 16));
  EXPECT_EQ(own.pixelColor(8, 8), QColor(255, 0, 0));
  const QImage wide = resourceImage(L"TEST_WIDE");
  ASSERT_EQ(wide.size(), QSize(24, 21));
  EXPECT_EQ(wide.pixelColor(12, 10), QColor(255, 0, 0));
  EXPECT_EQ(wide.pixelColor(0, 10).alpha(), 0);
  SetLastError(0);
  EXPECT_EQ(FindResourceW(nullptr, L"TEST_NONE", L"PNG"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

// Images come from the theme where it has the name, sharp at the screen's
// scale; the icon of such an image stays scalable.
TEST_F(theme, imagesPreferTheThemesPictureAtTheScreensScale) {
  const UINT own = 0x3F000001, themed = 0x3F000002;
  pb::res::addThemeImage(own, L"pb-no-such-icon", L"test-red.svg", 32, 32);
  const QPixmap picture = pb::user::pixmapOf(own);
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.deviceIndependentSize().toSize(), QSize(32, 32));
  EXPECT_EQ(picture.toImage().pixelColor(16, 16), QColor(255, 0, 0));
  EXPECT_FALSE(pb::user::iconOf(own).isNull());

  // Adwaita names a printer: its picture wins over our (red) file.
  // The offscreen platform names no theme and no folder of themes.
  const QString before = QIcon::themeName();
  const QStringList paths = QIcon::themeSearchPaths();
  QIcon::setThemeSearchPaths({"/usr/share/icons"});
  QIcon::setThemeName("Adwaita");
  pb::res::addThemeImage(themed, L"printer", L"test-red.svg", 48, 48);
  const QImage fromTheme = pb::user::pixmapOf(themed).toImage();
  QIcon::setThemeName(before);
  QIcon::setThemeSearchPaths(paths);
  ASSERT_FALSE(fromTheme.isNull());
  EXPECT_NE(fromTheme.pixelColor(24, 24), QColor(255, 0, 0));
  EXPECT_GT(fromTheme.pixelColor(24, 24).alpha(), 0);
  pb::res::removeImage(own);
  pb::res::removeImage(themed);
}

TEST_F(theme, workAreaLiesOnThePrimaryScreen) {
  RECT area{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_GT(area.right, area.left);
  EXPECT_GT(area.bottom, area.top);
  EXPECT_TRUE(screen.contains(QRect(area.left, area.top, area.right - area.left, area.bottom - area.top)));
  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfoW(0x0029, 0, &area, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// No notification area here: the shell says so, and an icon added anyway
// has no place on the screen.
TEST_F(theme, withoutANotificationAreaNothingHasAPlace) {
  APPBARDATA bar{};
  bar.cbSize = sizeof bar;
  EXPECT_FALSE(SHAppBarMessage(ABM_GETTASKBARPOS, &bar));

  HWND owner = pb::user::createWindow(nullptr, [](UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr, 0);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = 7;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  NOTIFYICONIDENTIFIER icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = owner;
  icon.uID = 7;
  RECT where{};
  EXPECT_EQ(Shell_NotifyIconGetRect(&icon, &where), E_FAIL);
  icon.uID = 8;
  EXPECT_EQ(Shell_NotifyIconGetRect(&icon, &where), E_FAIL);
  EXPECT_EQ(Shell_NotifyIconGetRect(nullptr, &where), E_INVALIDARG);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  pb::user::destroyWindow(owner);
}

}  // namespace
