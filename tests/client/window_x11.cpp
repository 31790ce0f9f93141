// The window on a real X server (Xvfb) beside a real notification area
// (trayer), with keys and clicks sent by xdotool, against the real service
// and its CUPS queues: Return and Escape never end the program, a single
// click on the icon opens the window, the icon's menu ends the built
// program, and an edit survives page changes and the service's
// notifications. The X server and the tray host are this program's
// children: they end with it, also when it dies.
#include <QApplication>
#include <QFileDialog>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "integration/service_process.h"
#include "platform/dnssd/dnssd_support.h"
#include "shell32/qt/notify_icon.h"
#include "tests/client/details_support.h"
#include "tests/client/service_sandbox.h"
#include "tests/client/x11_session.h"
#include "user32/window.h"

namespace fs = std::filesystem;
using namespace pressbridge;
using desktoptest::waitFor;

namespace {

using x11test::endChild;
using x11test::readAll;
using x11test::run;
using x11test::scratch;
using x11test::startChild;
using x11test::waitUntil;
using x11test::words;
using x11test::xdo;

// The X server and the notification area for the whole program.
x11test::desktopSession session;

bool announced(const std::string& displayName) {
  const std::string names = run({"timeout", "10", "avahi-browse", "-ptk", "_ipp._tcp"});
  return names.find(";" + dnssdtest::browsed(displayName) + ";") != std::string::npos;
}

bool announcedWithin(const std::string& displayName, bool present, int milliseconds) {
  return waitUntil([&] { return announced(displayName) == present; }, milliseconds);
}

QWidget* widgetOf(CWnd& window) { return static_cast<QWidget*>(window.widget()); }

// A real click in the middle of a widget (or at a point of it).
void click(QWidget* widget, int button = 1, QPoint at = QPoint(-1, -1)) {
  if (at.x() < 0) at = widget->rect().center();
  const QPoint global = widget->mapToGlobal(at);
  xdo({"mousemove", "--sync", std::to_string(global.x()), std::to_string(global.y()), "click", std::to_string(button)});
}

class windowX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new integration::serviceProcess();
    started = service->start();
    desktoptest::desktopBeside(*service);
    theApp.SetRegistryKey(L"Vantrell Software");
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(session.display.empty()) << "no X server or notification area";
    ASSERT_TRUE(started) << service->logText();
  }

  // The body runs on the window's modal loop; true when the loop ran until
  // the body's end (nothing else ended it).
  static bool runWindow(int startMinimized, const std::function<void(CPressbridgeDlg&)>& body) {
    theApp.WriteProfileInt(L"Preferences", L"StartMinimized", startMinimized);
    auto* window = new CPressbridgeDlg();
    theApp.m_pMainWnd = window;
    constexpr int endedByTest = 77;
    QTimer::singleShot(0, [&body, window] {
      body(*window);
      pb::user::endModal(window->m_hWnd, endedByTest);
    });
    const INT_PTR result = window->DoModal();
    theApp.m_pMainWnd = nullptr;
    return result == endedByTest;
  }

  static QSystemTrayIcon* iconOf(CPressbridgeDlg& window) {
    auto& icons = pb::shell::trayIcons();
    auto found = icons.find({window.tray.m_hWnd, 0x83});
    return found == icons.end() ? nullptr : found->second;
  }

  // The row of the desktop's own printer ("Open On My PC" at first start),
  // once published.
  static int ownRow(CPressbridgeDlg& window) {
    for (int row = 0; row < window.printerList.GetItemCount(); ++row)
      if (model::printer* p = CPrinterList::printerOf(window.printerList.GetItemData(row));
          p && !p->autoCreated && p->action == model::actionOpen)
        return row;
    return -1;
  }
  static smart_ptr<model::printer> rowPrinter(CPressbridgeDlg& window, int row) {
    return smart_ptr<model::printer>(row < 0 ? nullptr : CPrinterList::printerOf(window.printerList.GetItemData(row)));
  }

  static integration::serviceProcess* service;
  static bool started;
};

integration::serviceProcess* windowX11::service = nullptr;
bool windowX11::started = false;

// Started into the notification area, a single click on the real icon
// opens the window; then Return and Escape in the window and in each edit
// field. Neither key ends the program, closes its link, removes its icon
// or withdraws its printers; Return in an edit saves it, Escape cancels it.
TEST_F(windowX11, returnAndEscapeNeverEndTheProgram) {
  const struct {
    const char* name;
    int field;  // 0 the printer list, 1 the name, 2 the location
    const char* key;
    bool visible;
  } cases[] = {
      {"Return in the printer list", 0, "Return", true},
      {"Escape in the printer list", 0, "Escape", false},
      {"Return in the name field", 1, "Return", true},
      {"Escape in the name field", 1, "Escape", true},
      {"Return in the location field", 2, "Return", true},
      {"Escape in the location field", 2, "Escape", true},
  };
  bool hiddenAtStart = false, openedByClick = false;
  EXPECT_TRUE(runWindow(1, [&](CPressbridgeDlg& window) {
    ASSERT_TRUE(waitFor([&] { return !window.connecting && ownRow(window) >= 0; }, 30000)) << service->logText();
    waitFor([] { return false; }, 300);
    hiddenAtStart = !window.IsWindowVisible();
    QSystemTrayIcon* icon = iconOf(window);
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(waitFor([&] { return QSystemTrayIcon::isSystemTrayAvailable() && !icon->geometry().isEmpty(); }, 5000));
    const QRect where = icon->geometry();
    xdo({"mousemove", "--sync", std::to_string(where.center().x()), std::to_string(where.center().y()), "click", "1"});
    openedByClick = waitFor([&] { return window.IsWindowVisible() == TRUE; }, 3000);
    ASSERT_TRUE(openedByClick);
    // Where the icon sits is where the window comes from.
    const RECT area = window.tray.trayAreaRect();
    EXPECT_EQ(QRect(area.left, area.top, area.right - area.left, area.bottom - area.top), where);

    // Found by its uuid from here on: the cases rename it.
    const std::string uuid = rowPrinter(window, ownRow(window))->uuid;
    int typed = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (!window.IsWindowVisible()) window.SendMessage(WM_COMMAND, ID_OPEN, 0);
      ASSERT_TRUE(waitFor([&] { return window.IsWindowVisible() == TRUE; }, 3000));
      const int row = window.printerList.findItem(uuid);
      ASSERT_GE(row, 0);
      window.printerList.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
      smart_ptr<model::printer> printer = rowPrinter(window, row);
      const std::string name = printer->displayName, location = printer->location.utf8();
      QWidget* top = widgetOf(window)->window();
      xdo({"windowfocus", "--sync", std::to_string(top->winId())});
      auto* list = static_cast<QTreeWidget*>(widgetOf(window.printerList));
      std::string entered;
      if (c.field == 0) {
        click(list->viewport(), 1, list->visualItemRect(list->topLevelItem(row)).center());
      } else {
        click(widgetOf(window.editButton));
        ASSERT_TRUE(waitFor([&] { return window.generalPage.editing; }, 3000));
        CWnd& field = c.field == 1 ? window.generalPage.nameEdit : window.generalPage.locationEdit;
        click(widgetOf(field));
        entered = "Typed " + std::to_string(++typed);
        xdo({"key", "ctrl+a"});
        xdo({"type", "--delay", "20", entered});
        ASSERT_TRUE(waitFor([&] { return ustring(field.GetWindowTextW()).utf8() == entered; }, 3000));
      }
      xdo({"key", c.key});
      waitFor([] { return false; }, 400);

      EXPECT_EQ(window.IsWindowVisible() == TRUE, c.visible);
      EXPECT_FALSE(window.generalPage.editing);
      EXPECT_FALSE(window.connecting);
      ASSERT_EQ(iconOf(window), icon);
      EXPECT_TRUE(icon->isVisible());
      printer = rowPrinter(window, window.printerList.findItem(uuid));
      ASSERT_TRUE(printer);
      const bool saved = c.field != 0 && std::string(c.key) == "Return";
      if (c.field == 1) EXPECT_EQ(printer->displayName, saved ? name.substr(0, 3) + entered : name);
      else EXPECT_EQ(printer->displayName, name);
      if (c.field == 2) EXPECT_EQ(printer->location.utf8(), saved ? entered : location);
      else EXPECT_EQ(printer->location.utf8(), location);
      // The service still announces the printer of this program, by the
      // name that it now has.
      EXPECT_TRUE(announcedWithin(printer->displayName, true, 10000)) << printer->displayName;
    }
  }));
  EXPECT_TRUE(hiddenAtStart);
  EXPECT_TRUE(openedByClick);
}

// The built program: Return leaves its window open, Escape sends it to
// the notification area, a single click on the real icon brings it back,
// the right button opens the icon's menu, and its Exit ends the program,
// which withdraws its printers.
TEST_F(windowX11, theBuiltProgramsIconOpensItsMenuAndExitEndsIt) {
  const std::string ownPrinter = "\xEE\x80\x8C" "Open On My PC @ ";
  const fs::path home = scratch() / "program";
  for (const char* folder : {"local", "registry", "runtime"}) fs::create_directories(home / folder);
  chmod((home / "runtime").c_str(), 0700);
  const std::string log = (scratch() / "program.log").string();
  pid_t program = startChild({PB_DESKTOP_PROGRAM}, log,
                             {"PB_LOCAL_APPDATA=" + (home / "local").string(),
                              "PB_REGISTRY_ROOT=" + (home / "registry").string(),
                              "XDG_RUNTIME_DIR=" + (home / "runtime").string()});
  auto running = [&] { return program > 0 && waitpid(program, nullptr, WNOHANG) == 0; };
  // The program's shown windows by size: the main window is large, the
  // icon that the notification area holds is small.
  auto shown = [&](bool large) {
    std::vector<std::string> found;
    for (const std::string& id : words(xdo({"search", "--onlyvisible", "--pid", std::to_string(program)}))) {
      const std::string shape = xdo({"getwindowgeometry", id});
      const size_t at = shape.find("Geometry: ");
      if (at == std::string::npos) continue;
      const int width = atoi(shape.c_str() + at + 10);
      const int height = atoi(shape.c_str() + shape.find('x', at) + 1);
      if (large ? width > 300 && height > 200 : width > 0 && width <= 64 && height > 0 && height <= 64)
        found.push_back(id);
    }
    return found;
  };
  auto mainWindow = [&] {
    const auto found = shown(true);
    return found.empty() ? std::string() : found.front();
  };
  auto trayIcon = [&] {
    const auto found = shown(false);
    return found.empty() ? std::string() : found.front();
  };
  auto allShown = [&] { return words(xdo({"search", "--onlyvisible", "--pid", std::to_string(program)})).size(); };
  const std::string hostName = [&] {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name);
  }();
  const std::string announcedName = ownPrinter + hostName;

  ASSERT_TRUE(waitUntil([&] { return !mainWindow().empty(); }, 20000)) << readAll(log);
  ASSERT_TRUE(announcedWithin(announcedName, true, 30000)) << readAll(log) << service->logText();
  const std::string window = mainWindow();
  xdo({"windowfocus", "--sync", window});
  xdo({"key", "Return"});
  usleep(500000);
  EXPECT_TRUE(running());
  EXPECT_EQ(mainWindow(), window);

  xdo({"windowfocus", "--sync", window});
  xdo({"key", "Escape"});
  EXPECT_TRUE(waitUntil([&] { return mainWindow().empty(); }, 3000));
  EXPECT_TRUE(running());
  const std::string icon = trayIcon();
  ASSERT_FALSE(icon.empty()) << readAll(log);
  EXPECT_TRUE(announced(announcedName));

  xdo({"mousemove", "--window", icon, "8", "8", "click", "1"});
  EXPECT_TRUE(waitUntil([&] { return !mainWindow().empty(); }, 3000));

  const size_t before = allShown();
  xdo({"mousemove", "--window", icon, "8", "8", "click", "3"});
  bool menuShown = waitUntil([&] { return allShown() > before; }, 3000);
  EXPECT_TRUE(menuShown);
  // Up wraps to the menu's last item, "Exit".
  xdo({"key", "Up", "Return"});
  int status = 0;
  const bool ended = waitUntil([&] { return waitpid(program, &status, WNOHANG) == program; }, 10000);
  EXPECT_TRUE(ended) << readAll(log);
  if (ended) {
    program = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    endChild(program);
  }
  // Its link closed with it: the service withdraws its printer.
  EXPECT_TRUE(announcedWithin(announcedName, false, 15000));
}

// An edit in progress stays across a change of page and across the
// service's notification for the same printer, which reaches only the
// fields that the user left alone.
TEST_F(windowX11, anEditSurvivesPageChangesAndNotifications) {
  const std::string folder = (scratch() / "chosen").string();
  fs::create_directories(folder);
  // The printer as the service notifies it, with another location.
  auto notifyMoved = [](CPressbridgeDlg& window, const smart_ptr<model::printer>& printer, const std::string& where) {
    Json::Value json;
    printer->toJSON(json);
    smart_ptr<model::printer> copy(new model::printer());
    copy->fromJSON(json);
    copy->location = ustring(where);
    window.updatePrinterFromPage(copy, [](int) {});
    return waitFor([&] {
      smart_ptr<model::printer> now = window.generalPage.printer;
      return now && now.get() != printer.get() && now->location.utf8() == where;
    }, 10000);
  };
  bool colourWas = false;
  // The user's click on the Color box.
  auto toggleColour = [&](CGeneralSettings& page) {
    const int row = [&] {
      for (int r = 0; r < page.attributes.GetItemCount(); ++r)
        if (AttributeItem* item = page.attributes.itemAt(r); item && item->type == 2) return r;
      return -1;
    }();
    colourWas = page.attributes.itemAt(row)->isOn;
    page.attributes.SetCheck(row, !colourWas);
  };
  auto colourRow = [](CGeneralSettings& page) {
    for (int row = 0; row < page.attributes.GetItemCount(); ++row)
      if (AttributeItem* item = page.attributes.itemAt(row); item && item->type == 2) return row;
    return -1;
  };
  const struct {
    const char* name;
    bool ownPrinter;  // the desktop's own printer, else the colour queue
    std::function<void(CPressbridgeDlg&, smart_ptr<model::printer>)> during;
    std::function<void(CPressbridgeDlg&)> check;
  } cases[] = {
      {"Color changed, Security page, General page", false,
       [&](CPressbridgeDlg& window, smart_ptr<model::printer>) {
         CGeneralSettings& page = window.generalPage;
         toggleColour(page);
         window.sheet.SetActivePage(&window.securityPage);
         window.sheet.SetActivePage(&page);
       },
       [&](CPressbridgeDlg& window) {
         CGeneralSettings& page = window.generalPage;
         EXPECT_TRUE(page.editing);
         EXPECT_EQ(page.attributes.itemAt(colourRow(page))->isOn, !colourWas);
         EXPECT_TRUE(window.saveButton.IsWindowVisible());
         EXPECT_FALSE(window.editButton.IsWindowVisible());
       }},
      {"a new name, then a notification with another location", false,
       [&](CPressbridgeDlg& window, smart_ptr<model::printer> printer) {
         window.generalPage.nameEdit.SetWindowTextW(L"Renamed");
         EXPECT_TRUE(notifyMoved(window, printer, "Moved upstairs"));
       },
       [&](CPressbridgeDlg& window) {
         CGeneralSettings& page = window.generalPage;
         EXPECT_TRUE(page.editing);
         EXPECT_EQ(page.nameEdit.GetWindowTextW(), L"Renamed");
         EXPECT_EQ(page.locationEdit.GetWindowTextW(), L"Moved upstairs");
       }},
      {"Color changed, then a notification", false,
       [&](CPressbridgeDlg& window, smart_ptr<model::printer> printer) {
         toggleColour(window.generalPage);
         EXPECT_TRUE(notifyMoved(window, printer, "Moved downstairs"));
       },
       [&](CPressbridgeDlg& window) {
         CGeneralSettings& page = window.generalPage;
         EXPECT_TRUE(page.editing);
         EXPECT_EQ(page.attributes.itemAt(colourRow(page))->isOn, !colourWas);
         EXPECT_EQ(page.locationEdit.GetWindowTextW(), L"Moved downstairs");
       }},
      {"a notification while the folder chooser is open", true,
       [&](CPressbridgeDlg& window, smart_ptr<model::printer> printer) {
         bool notified = false;
         detailstest::whenChooserOpens("pbFolderDialog", [&](QFileDialog* d) {
           if (!d) return;
           // A notification as the link hands it to the window (the service
           // was not seen to echo this program's change of its own printer).
           Json::Value json;
           printer->toJSON(json);
           smart_ptr<model::printer> copy(new model::printer());
           copy->fromJSON(json);
           copy->location = ustring("Moved while choosing");
           window.printersWereUpdated(printer_list{copy});
           notified = window.generalPage.printer.get() == copy.get() && window.generalPage.editing &&
                      window.generalPage.locationEdit.GetWindowTextW() == L"Moved while choosing";
           d->selectFile(QString::fromStdString(folder));
           static_cast<QDialog*>(d)->accept();
         });
         detailstest::chooseFrom(window.generalPage.folderButton, ID_FOLDER_OTHER);
         EXPECT_TRUE(notified);
       },
       [&](CPressbridgeDlg& window) {
         CGeneralSettings& page = window.generalPage;
         EXPECT_TRUE(page.editing);
         EXPECT_EQ(page.pendingFolder.utf8(), folder);
         EXPECT_EQ(page.folderButton.GetWindowTextW(), ustring(folder).wide);
       }},
  };
  EXPECT_TRUE(runWindow(0, [&](CPressbridgeDlg& window) {
    ASSERT_TRUE(waitFor([&] { return !window.connecting && ownRow(window) >= 0; }, 30000));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int row = -1;
      ASSERT_TRUE(waitFor([&] {
        for (int r = 0; r < window.printerList.GetItemCount() && row < 0; ++r) {
          model::printer* p = CPrinterList::printerOf(window.printerList.GetItemData(r));
          if (p && (c.ownPrinter ? !p->autoCreated && p->action == model::actionOpen
                                 : std::string(p->name.utf8()) == "pressbridge-color"))
            row = r;
        }
        return row >= 0;
      }, 30000));
      window.printerList.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
      window.sheet.SetActivePage(&window.generalPage);
      smart_ptr<model::printer> printer = rowPrinter(window, row);
      window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_EDIT, BN_CLICKED), 0);
      ASSERT_TRUE(window.generalPage.editing);
      c.during(window, printer);
      c.check(window);
      // Save sends what the edit holds.
      window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SAVE, BN_CLICKED), 0);
      EXPECT_FALSE(window.generalPage.editing);
      smart_ptr<model::printer> kept = window.generalPage.printer;
      if (c.ownPrinter) {
        EXPECT_EQ(kept->directory.utf8(), folder);
      } else {
        EXPECT_EQ((kept->color & model::capabilityOffered) != 0, !colourWas);
      }
    }
  }));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  session.withManager = false;
  session.start();
  session.leave(RUN_ALL_TESTS());
}
