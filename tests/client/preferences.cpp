// The preferences dialog in the connected window, as a user drives it:
// the profile's "StartMinimized", the file-name boxes and their sample,
// the logging menu, each sent to a test peer in the service's place.
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "core/log.h"
#include "tests/client/connected_window.h"
#include "tests/client/desktop_support.h"

using desktoptest::peer;
using desktoptest::waitFor;

namespace {

// Drives the modal preferences dialog from inside its own event loop and watches its controls, the
// profile, the log level and the JSON requests that reach a peer playing the service. Opening the
// dialog blocks the caller, so the checks are put on a timer first, run while the dialog is up and
// end with a click on OK. Each expected request is taken from the peer and answered before the
// next click, which ties it to the click that caused it. The log menu blocks in the same way and
// gets a timer of its own.
QWidget* preferencesWindow() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->windowTitle() == "Pressbridge Preferences" && top->isVisible()) return top;
  return nullptr;
}

// Looks for the class and for the resource id kept in the "pbId" property. Null when nothing
// matches. A widget without the property reads as 0, so 0 is no usable id here.
template <class T>
T* control(QWidget* top, int id) {
  for (T* w : top->findChildren<T*>())
    if (w->property("pbId").toInt() == id) return w;
  return nullptr;
}

class preferences : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktoptest::makeSandbox("preferences"); }

  // The body runs in the connected window.
  static void runConnected(peer& service, const std::function<void(CPressbridgeDlg&)>& body) {
    desktoptest::runConnected(service, [](CPressbridgeDlg&) {}, body);
  }

  // Opens the dialog from the File menu's command; `inside` runs in it,
  // then its OK closes it.
  static bool withDialog(CPressbridgeDlg& window, const std::function<void(QWidget*)>& inside) {
    bool ran = false;
    // Must be set before SendMessage, which returns only when the dialog has closed. The lambda
    // may capture locals by reference because this frame is still waiting when it runs.
    QTimer::singleShot(50, [&] {
      QWidget* top = preferencesWindow();
      // With no dialog on screen `ran` stays false, so the caller's check fails instead of passing
      // with nothing tested.
      if (!top) return;
      ran = true;
      inside(top);
      for (QPushButton* b : top->findChildren<QPushButton*>())
        if (b->text() == "OK") b->click();
    });
    window.SendMessage(WM_COMMAND, ID_FILE_PREFERENCES, 0);
    // True only if the body ran and the click on OK really closed the dialog.
    return ran && !preferencesWindow();
  }

  static QTabWidget* sheetOf(QWidget* top) { return top->findChild<QTabWidget*>(); }

  // The one saveAttributes the click sent.
  static Json::Value sentAttributes(peer& service) {
    Json::Value m;
    // Null when no request comes in time or it is another method; the caller's comparisons then
    // fail. A request of another method is used up by this and stays unanswered.
    if (!service.next(m) || m["method"] != "saveAttributes") return Json::Value();
    service.answer(m, peer::array({0}));
    return m["params"][0];
  }
};

TEST_F(preferences, startMinimizedGoesToTheProfileAtOnce) {
  peer service;
  ASSERT_TRUE(service.listening);
  runConnected(service, [&](CPressbridgeDlg& window) {
    EXPECT_TRUE(withDialog(window, [&](QWidget* top) {
      ASSERT_EQ(sheetOf(top)->count(), 2);
      EXPECT_EQ(sheetOf(top)->tabText(0), "General");
      EXPECT_EQ(sheetOf(top)->tabText(1), "Advanced");
      // One page at a time.
      EXPECT_TRUE(sheetOf(top)->widget(0)->isVisible());
      EXPECT_FALSE(sheetOf(top)->widget(1)->isVisible());
      auto* box = control<QCheckBox>(sheetOf(top)->widget(0), IDC_STARTMINIMIZED);
      ASSERT_NE(box, nullptr);
      EXPECT_FALSE(box->isChecked());
      // From unchecked, three clicks give 1, 0, 1 and leave the box checked for the second
      // opening.
      for (int expected : {1, 0, 1}) {
        box->click();
        // Read while the dialog is still open, so the value was written by the click and not by
        // OK. The default of 7 is neither 0 nor 1, so a missing entry cannot pass.
        EXPECT_EQ(theApp.GetProfileIntW(L"Preferences", L"StartMinimized", 7), static_cast<UINT>(expected));
      }
    }));
    // Opened again: the box as stored; the service heard nothing of it.
    EXPECT_TRUE(withDialog(window, [&](QWidget* top) {
      auto* box = control<QCheckBox>(sheetOf(top)->widget(0), IDC_STARTMINIMIZED);
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->isChecked());
    }));
    Json::Value m;
    EXPECT_FALSE(service.next(m, 300));
  });
}

TEST_F(preferences, fileNameBoxesSendTheWholeSetAndTheSampleFollows) {
  peer service;
  ASSERT_TRUE(service.listening);
  runConnected(service, [&](CPressbridgeDlg& window) {
    // Starts from no flags, whatever the window held before, so that the sums in the table below
    // hold.
    window.filenameGenerationFlags = 0;
    EXPECT_TRUE(withDialog(window, [&](QWidget* top) {
      sheetOf(top)->setCurrentIndex(1);
      QWidget* page = sheetOf(top)->widget(1);
      auto* sample = control<QLabel>(page, IDC_SAMPLE);
      ASSERT_NE(sample, nullptr);
      EXPECT_EQ(sample->text(), "Sample: doc.pdf");
      // The rows build on each other: the user box counts 1, the IP address 2, the Ethernet
      // address 4. So 4, 4 + 1 = 5, 5 + 2 = 7, 7 - 1 = 6, 6 - 4 = 2. The sample keeps the order
      // user, IP, Ethernet, whichever was clicked first.
      struct {
        int id;
        int flags;
        const char* sample;
      } clicks[] = {
          {IDC_DEVICEETHERNETADDRESS, 4, "Sample: doc+12-34-56-78-9A-BC.pdf"},
          {IDC_DEVICEUSER, 5, "Sample: doc+johndoe+12-34-56-78-9A-BC.pdf"},
          {IDC_DEVICEIPADDRESS, 7, "Sample: doc+johndoe+192.168.1.10+12-34-56-78-9A-BC.pdf"},
          {IDC_DEVICEUSER, 6, "Sample: doc+192.168.1.10+12-34-56-78-9A-BC.pdf"},
          {IDC_DEVICEETHERNETADDRESS, 2, "Sample: doc+192.168.1.10.pdf"},
      };
      for (const auto& c : clicks) {
        SCOPED_TRACE(c.sample);
        auto* box = control<QCheckBox>(page, c.id);
        ASSERT_NE(box, nullptr);
        box->click();
        Json::Value sent = sentAttributes(service);
        // The names are compared as well, so a click on a box cannot send other settings along
        // unnoticed.
        EXPECT_EQ(sent.getMemberNames(), std::vector<std::string>{"filenameGenerationFlags"});
        EXPECT_EQ(sent["filenameGenerationFlags"], c.flags);
        EXPECT_EQ(window.filenameGenerationFlags, c.flags);
        EXPECT_EQ(sample->text(), c.sample);
      }
    }));
    // Opened again: the boxes as last sent.
    EXPECT_TRUE(withDialog(window, [&](QWidget* top) {
      sheetOf(top)->setCurrentIndex(1);
      QWidget* page = sheetOf(top)->widget(1);
      // The last value sent was 2, so only the IP address box is checked.
      EXPECT_FALSE(control<QCheckBox>(page, IDC_DEVICEUSER)->isChecked());
      EXPECT_TRUE(control<QCheckBox>(page, IDC_DEVICEIPADDRESS)->isChecked());
      EXPECT_FALSE(control<QCheckBox>(page, IDC_DEVICEETHERNETADDRESS)->isChecked());
      EXPECT_EQ(control<QLabel>(page, IDC_SAMPLE)->text(), "Sample: doc+192.168.1.10.pdf");
    }));
  });
}

TEST_F(preferences, loggingCaptionFollowsTheLevelAndAChoiceIsSent) {
  peer service;
  ASSERT_TRUE(service.listening);
  runConnected(service, [&](CPressbridgeDlg& window) {
    EXPECT_TRUE(withDialog(window, [&](QWidget* top) {
      QWidget* page = sheetOf(top)->widget(1);
      auto* button = control<QPushButton>(page, IDC_LOGGING);
      ASSERT_NE(button, nullptr);
      // The level is a number with gaps: 10 is "Verbose", while 7, which has no name, is shown as
      // "None" just like 0.
      struct {
        int level;
        const char* caption;
      } levels[] = {{1, "Error"}, {2, "Warning"}, {3, "Information"}, {10, "Verbose"}, {0, "None"}, {7, "None"}};
      for (const auto& l : levels) {
        pressbridge::log::setLevel(l.level);
        // Each showing of the page reads the level.
        sheetOf(top)->setCurrentIndex(0);
        sheetOf(top)->setCurrentIndex(1);
        EXPECT_EQ(button->text(), l.caption) << l.level;
      }
      // None of the choices below is level 3, so the first choice is a real change.
      pressbridge::log::setLevel(3);
      sheetOf(top)->setCurrentIndex(0);
      sheetOf(top)->setCurrentIndex(1);

      // The order counts: the row without a choice expects the level and caption that the
      // "Verbose" row left.
      struct {
        const char* choice;  // null: the menu is closed without a choice
        int level;
        const char* caption;
      } choices[] = {{"Verbose", 10, "Verbose"}, {nullptr, 10, "Verbose"}, {"None", 0, "None"}, {"Error", 1, "Error"}};
      for (const auto& c : choices) {
        SCOPED_TRACE(c.choice ? c.choice : "no choice");
        std::vector<std::string> items;
        // The menu keeps control inside button->click(), so the pick is arranged beforehand.
        // `items` lives outside the lambda so that it can be compared once the click has returned.
        QTimer::singleShot(100, [&] {
          auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
          // Without a menu `items` stays empty, and the comparison after the click fails.
          if (!menu) return;
          QAction* pick = nullptr;
          for (QAction* a : menu->actions()) {
            items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
            if (c.choice && a->text() == c.choice) pick = a;
          }
          // Also taken when the wanted entry is not in the menu: it must still be closed, or the
          // click would keep waiting in it.
          if (!pick) {
            menu->hide();
            return;
          }
          // Return triggers the active action, so the choice passes through the menu's own key
          // handling.
          menu->setActiveAction(pick);
          QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
          QCoreApplication::sendEvent(menu, &enter);
        });
        button->click();
        EXPECT_EQ(items, (std::vector<std::string>{"Error", "Warning", "Information", "Verbose", "-", "None"}));
        if (c.choice) {
          Json::Value sent = sentAttributes(service);
          EXPECT_EQ(sent.getMemberNames(), std::vector<std::string>{"logLevel"});
          EXPECT_EQ(sent["logLevel"], c.level);
        } else {
          Json::Value m;
          EXPECT_FALSE(service.next(m, 300));
        }
        // The choice must also take effect in this process, not only be sent.
        EXPECT_EQ(pressbridge::log::level(), c.level);
        EXPECT_EQ(button->text(), c.caption);
      }
    }));
  });
  // The level belongs to the whole process and the last choice left it at 1; tests that run later
  // get 3.
  pressbridge::log::setLevel(3);
}

}  // namespace
