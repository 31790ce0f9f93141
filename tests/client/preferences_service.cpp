// The preferences against the real service: "Verbose" and the file-name
// boxes reach its settings, which its registry store holds and its
// "attributes" report, also after a restart.
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "tests/client/desktop_support.h"
#include "tests/client/service_sandbox.h"

using desktoptest::waitFor;

namespace {

template <class T>
T* control(QWidget* top, int id) {
  for (T* w : top->findChildren<T*>())
    if (w->property("pbId").toInt() == id) return w;
  return nullptr;
}

class preferencesService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { started = desktoptest::startServiceAndDesktop(service); }
  static void TearDownTestSuite() { delete service; }

  // The service's attributes as the window asks for them; null on failure.
  static Json::Value serviceAttributes(CPressbridgeDlg& window) {
    Json::Value got;
    bool done = false;
    window.attributes([&](int code, Json::Value& value) {
      if (code == 0) got = value;
      done = true;
    });
    waitFor([&] { return done; }, 5000);
    return got;
  }

  // A DWORD of the service's settings key in its sandbox's registry store;
  // -1 when it cannot be read.
  static long long storedSetting(const wchar_t* name) {
    const desktoptest::scopedVariable root("PB_REGISTRY_ROOT", (service->box.root / "registry").string());
    long long value = -1;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vantrell Software\\Pressbridge", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
      DWORD data = 0, type = 0, size = sizeof data;
      if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
          type == REG_DWORD)
        value = data;
      RegCloseKey(key);
    }
    return value;
  }

  static inline integration::serviceProcess* service = nullptr;
  static inline bool started = false;
};

TEST_F(preferencesService, verboseAndTheBoxesReachTheServiceSettings) {
  ASSERT_TRUE(started) << service->logText();
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  bool connected = false, dialogRan = false, reconnected = false;
  long long storedLevel = -1, storedFlags = -1;
  Json::Value before, after, afterRestart;
  QTimer::singleShot(0, [&] {
    connected = waitFor([&] { return !window->connecting; }, 10000);
    before = serviceAttributes(*window);
    QTimer::singleShot(100, [&] {
      QWidget* top = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == "Pressbridge Preferences" && w->isVisible()) top = w;
      if (!top) return;
      dialogRan = true;
      auto* sheet = top->findChild<QTabWidget*>();
      sheet->setCurrentIndex(1);
      QWidget* page = sheet->widget(1);
      if (auto* box = control<QCheckBox>(page, IDC_DEVICEUSER); box && !box->isChecked()) box->click();
      if (auto* box = control<QCheckBox>(page, IDC_DEVICEETHERNETADDRESS); box && !box->isChecked()) box->click();
      QTimer::singleShot(100, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* a : menu->actions())
          if (a->text() == "Verbose") menu->setActiveAction(a);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &enter);
      });
      if (auto* button = control<QPushButton>(page, IDC_LOGGING)) button->click();
      for (QPushButton* b : top->findChildren<QPushButton*>())
        if (b->text() == "OK") b->click();
    });
    window->SendMessage(WM_COMMAND, ID_FILE_PREFERENCES, 0);
    after = serviceAttributes(*window);
    // What the service's registry store holds, read as the service does.
    storedLevel = storedSetting(L"LogLevel");
    storedFlags = storedSetting(L"FilenameGenerationFlags");
    service->stop();
    service->start();
    // The old link is gone with the old run, so answered attributes come
    // from the new one; the window may pass its connecting view unseen.
    reconnected = waitFor(
        [&] {
          if (window->connecting) return false;
          afterRestart = serviceAttributes(*window);
          return !afterRestart.isNull();
        },
        10000);
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  ASSERT_TRUE(connected) << service->logText();
  EXPECT_TRUE(dialogRan);
  EXPECT_NE(before["logLevel"], 10);
  EXPECT_EQ(after["logLevel"], 10) << after.toStyledString();
  EXPECT_EQ(after["filenameGenerationFlags"], 5) << after.toStyledString();
  EXPECT_EQ(storedLevel, 10);
  EXPECT_EQ(storedFlags, 5);
  EXPECT_TRUE(reconnected) << service->logText();
  // Stored by the service, not only held.
  EXPECT_EQ(afterRestart["logLevel"], 10) << service->logText();
  EXPECT_EQ(afterRestart["filenameGenerationFlags"], 5);
}

}  // namespace
