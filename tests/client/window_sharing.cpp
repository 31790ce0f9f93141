// The main window against the real service sharing the CUPS test queues:
// the list shows the computer's printers and the program's own "Open On My
// PC" in byte order with box and location, a row's selection shows its
// details, and the box switches sharing in the service, as an observing link
// and the loopback Avahi daemon see.
#include <QApplication>
#include <QAbstractButton>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <QLineEdit>
#include <QTreeWidget>

#include <sys/fsuid.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "core/utility.h"
#include "integration/service_process.h"
#include "service/local_accounts.h"
#include "platform/dnssd/dnssd_support.h"
#include "tests/client/details_support.h"
#include "tests/client/service_sandbox.h"

using desktoptest::waitFor;
using dnssdtest::browsed;


namespace {

// The announcement checks browse for the _universal subtype of IPP, so a printer announced as
// plain _ipp._tcp alone would not count as present.
const char* const universal = "_universal._sub._ipp._tcp";

// One service process serves the tests of this suite, so what a test changes in it stays for the
// next one. The first test ends with pressbridge-mono shared again, and the refusal test starts by
// expecting exactly that.
class windowSharing : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME are set before desktopBeside, which initialises the application, so
  // nothing read from them at that point comes from the real user's folders. A failed start is
  // only remembered in `started`; each test asserts it and prints the service's log.
  static void SetUpTestSuite() {
    service = new integration::serviceProcess();
    started = service->start();
    const std::string root = service->box.root.string();
    setenv("XDG_CONFIG_HOME", (root + "/desktop-config").c_str(), 1);
    setenv("HOME", (root + "/desktop-home").c_str(), 1);
    desktoptest::desktopBeside(*service);
    theApp.SetRegistryKey(L"Vantrell Software");
  }
  static void TearDownTestSuite() { delete service; }

  static inline integration::serviceProcess* service = nullptr;
  static inline bool started = false;
};

// The row of the printer with that Windows name; -1.
int rowNamed(CPressbridgeDlg& window, const std::string& name) {
  // Rows without a printer behind them are passed over. An index holds only until the list
  // changes, so callers look the row up by name again before they use it after an update.
  for (int i = 0; i < window.printerList.GetItemCount(); ++i) {
    auto* p = CPrinterList::printerOf(window.printerList.GetItemData(i));
    if (p && p->name.utf8() == name) return i;
  }
  return -1;
}

// A press on the row's check box.
void clickBoxOf(CPressbridgeDlg& window, int row) {
  // The y comes from the row's rectangle and x = 10 falls on the check box, both in viewport
  // coordinates. The press alone is sent, without a release, and sendEvent returns once the list
  // has handled it. The row must exist: topLevelItem gives null for -1.
  QTreeWidget* tree = static_cast<QTreeWidget*>(window.printerList.widget());
  QRect r = tree->visualItemRect(tree->topLevelItem(row));
  QPoint at(10, r.center().y());
  QMouseEvent press(QEvent::MouseButtonPress, at, tree->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(tree->viewport(), &press);
}

TEST_F(windowSharing, theListShowsTheSharedPrintersAndTheBoxSharesThem) {
  ASSERT_TRUE(started) << service->logText();
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  // A failed ASSERT inside the timer's body leaves only that lambda and skips its PostQuitMessage.
  // This guard then ends the modal loop after 120 s, so the program does not hang.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { PostQuitMessage(0); });
  guard.start(120000);
  // DoModal blocks, so the body is queued first and runs on the window's own loop. Capturing
  // locals by reference holds because DoModal comes back only after the body, or the guard, has
  // posted the quit message.
  QTimer::singleShot(0, [&] {
    // The observer shares the window's thread. While it waits for a message it has to keep the
    // event loop turning, or the window would not handle its own traffic.
    auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
    rpctest::client observer(pump);
    const std::string host = pressbridge::hostName().utf8();
    const std::vector<std::string> queues{"pressbridge-color", "pressbridge-mono", "pressbridge-stopped"};
    // Being connected is not enough, as the rows may come later: the three CUPS queues and the
    // program's own printer must all be listed before anything is checked.
    auto ready = [&] {
      for (const std::string& q : queues)
        if (rowNamed(*window, q) < 0) return false;
      return rowNamed(*window, "open_on_my_pc") >= 0;
    };
    EXPECT_TRUE(waitFor([&] { return !window->connecting && ready(); }, 30000)) << service->logText();
    // The default passed here is 1, so a 0 can only be a value that was stored.
    EXPECT_EQ(theApp.GetProfileIntW(L"Preferences", L"SetupPrinters", 1), 0u);
    // Byte order without the symbol, each with its location.
    std::vector<std::wstring> names;
    for (int i = 0; i < window->printerList.GetItemCount(); ++i) {
      names.push_back(window->printerList.GetItemText(i, 2));
      auto* p = CPrinterList::printerOf(window->printerList.GetItemData(i));
      if (p) {
        EXPECT_FALSE(p->location.wide.empty()) << i;
      }
    }
    // The comparison is on UTF-8 bytes, not by locale: "Z" (0x5A) comes before "a" (0x61). Equal
    // neighbours are accepted.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
      return pressbridge::ustring(a).utf8() < std::string(pressbridge::ustring(b).utf8());
    }));
    const int open = rowNamed(*window, "open_on_my_pc");
    EXPECT_EQ(window->printerList.GetItemText(open, 2), pressbridge::ustring("Open On My PC @ " + host).wide);
    EXPECT_EQ(CPrinterList::printerOf(window->printerList.GetItemData(open))->location.utf8(),
              "Pressbridge @ " + host);

    QTreeWidget* tree = static_cast<QTreeWidget*>(window->printerList.widget());
    // Unlike clickBoxOf this sends press and release, at an x the caller picks. The release
    // carries NoButton as its held buttons, since Qt reports the state after the button went up.
    auto click = [&](int row, int x) {
      QRect r = tree->visualItemRect(tree->topLevelItem(row));
      QPoint at(x, r.center().y());
      for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, tree->viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &event);
      }
    };
    {
      // Choosing a row by its name, away from the box, shows its details.
      SCOPED_TRACE("details by selection");
      const int color = rowNamed(*window, "pressbridge-color");
      click(color, tree->viewport()->width() / 2);
      EXPECT_EQ(window->printerList.GetNextItem(-1, LVNI_SELECTED), color);
      CGeneralSettings& page = window->generalPage;
      // This is the one check that waits for the page to follow the selection; the label, folder
      // and feature rows below are read straight after it.
      EXPECT_TRUE(waitFor([&] { return detailstest::textOf(page.actionStatic) == L"pressbridge-color"; }, 2000));
      EXPECT_EQ(detailstest::textOf(page.actionLabel), L"Print:");
      EXPECT_EQ(detailstest::textOf(page.folderStatic), L"Default");
      // Types 2 and 4 count just the rows that are on, so exactly one choice of each must be
      // active. Type 5 counts its rows whether on or off, to show that there is more than one to
      // choose from.
      int colour = 0, duplex = 0, papers = 0;
      for (const detailstest::row& r : detailstest::rowsOf(page)) {
        colour += r.type == 2 && r.isOn;
        duplex += r.type == 4 && r.isOn;
        papers += r.type == 5;
      }
      EXPECT_EQ(colour, 1);
      EXPECT_EQ(duplex, 1);
      EXPECT_GT(papers, 1);
    }

    ASSERT_TRUE(observer.connect("127.0.0.1", integration::servicePort));
    observer.send(std::string(R"({"method":"observe","params":[true],"id":1})"));
    // What the observer hears of pressbridge-mono, until `match` holds.
    std::string monoName;
    // Each round takes at most one message and drops it when it does not match, so a later call
    // never sees it again. That makes the order of the calls matter: each one hears what came
    // after the last message read. monoName changes only on a match.
    auto hearMono = [&](const std::function<bool(const Json::Value&)>& match, int ms) {
      return waitFor([&] {
        auto m = observer.next(20);
        if (!m || (*m)["method"] != "printersWereUpdated") return false;
        for (const Json::Value& p : (*m)["params"][0u])
          if (p["name"] == "pressbridge-mono" && match(p)) {
            monoName = browsed(p["displayName"].asString());
            return true;
          }
        return false;
      }, ms);
    };
    // Without this first row monoName stays empty and the announcement checks would look for
    // nothing, so the body ends here and posts the quit message itself.
    if (!hearMono([](const Json::Value& p) { return p["enabled"] == true; }, 5000)) {
      ADD_FAILURE() << "the observer never heard of pressbridge-mono";
      PostQuitMessage(0);
      return;
    }
    // Announced while shared, gone once not; only on a loopback daemon.
    const bool announcing = dnssdtest::whyNotLoopbackOnly().empty();
    // The lookup's result is empty when the name is not found. Wanted and found gives false !=
    // true, which passes; unwanted and gone gives true != false, which passes; unwanted but still
    // there gives false != false, which fails. Without a loopback-only daemon the check passes
    // unasked.
    auto announced = [&](bool present) {
      return !announcing || dnssdtest::waitFor(universal, monoName, present).empty() != present;
    };
    EXPECT_TRUE(announced(true)) << monoName;
    auto clickBox = [&](int row) { clickBoxOf(*window, row); };
    clickBox(rowNamed(*window, "pressbridge-mono"));
    EXPECT_TRUE(hearMono([](const Json::Value& p) { return p["enabled"] == false; }, 5000));
    EXPECT_TRUE(announced(false)) << "still announced after the box was unticked";
    // The service keeps it: a new observe sends the stored rows.
    observer.send(std::string(R"({"method":"observe","params":[true],"id":2})"));
    EXPECT_TRUE(hearMono([](const Json::Value& p) { return p["enabled"] == false; }, 5000));
    // Repaints send nothing.
    for (int i = 0; i < 100; ++i) tree->viewport()->grab();
    // Any row of pressbridge-mono would match, so success here means a full second without one.
    EXPECT_FALSE(hearMono([](const Json::Value&) { return true; }, 1000));
    // Besides testing the way back, this leaves the printer shared for the tests that follow.
    clickBox(rowNamed(*window, "pressbridge-mono"));
    EXPECT_TRUE(hearMono([](const Json::Value& p) { return p["enabled"] == true; }, 5000));
    EXPECT_TRUE(announced(true)) << "not announced again after the box was ticked";
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
}

// The window of a person outside lpadmin: the kernel reports the window's
// connection as that account's, so the service refuses the untick, sends its
// row back and keeps announcing the printer.
TEST_F(windowSharing, anAccountOutsideLpadminCannotStopSharing) {
  if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
  ASSERT_TRUE(started) << service->logText();
  // The process id in the name keeps runs side by side from making the same account.
  const std::string person = "pbout" + std::to_string(getpid());
  ASSERT_TRUE(accounts::make(person)) << "useradd " << person;
  const uid_t uid = static_cast<uid_t>(accounts::uidOf(person));
  // The desktop's folders become the person's, as the window writes there
  // under the person's file-system uid.
  const std::string root = service->box.root.string();
  // 0711 lets the person pass through the sandbox's root to the folders below without being able
  // to list it.
  chmod(root.c_str(), 0711);
  // Some of these folders may not exist yet, and chown needs them there. Ownership has to change
  // before the window opens, as it writes into them.
  for (const char* sub : {"/desktop-local", "/desktop-registry", "/tmp", "/desktop-config", "/desktop-home"}) {
    std::filesystem::create_directories(root + sub);
    runCommand({"chown", "-R", person, root + sub});
  }

  std::string monoDisplay;
  // The body only records what it saw. The flags are judged after the file-system uid is restored
  // and the account removed, so a failed check in the window leaves neither behind. stillAnnounced
  // starts true so that it passes where no loopback daemon can be asked.
  bool heard = false, reticked = false, withdrawn = false, stillAnnounced = true;
  rpctest::client observer([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
  ASSERT_TRUE(observer.connect("127.0.0.1", integration::servicePort));
  observer.send(std::string(R"({"method":"observe","params":[true],"id":1})"));

  // On Linux a new socket belongs to the file-system uid in force when it is made. The observer
  // connected above and so stays the test's own account, while the window, opened after this call,
  // connects as the person. The effective uid remains root, and the return value is the uid to
  // restore.
  const int previous = setfsuid(uid);
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  QTimer::singleShot(0, [&] {
    auto mono = [&] { return rowNamed(*window, "pressbridge-mono"); };
    heard = waitFor([&] { return !window->connecting && mono() >= 0; }, 30000);
    if (heard) {
      const int row = mono();
      EXPECT_TRUE(CPrinterList::printerOf(window->printerList.GetItemData(row))->enabled);
      // The box follows the model once the row is painted; a press before
      // that would tick it and ask nothing of the service.
      EXPECT_TRUE(waitFor([&] { return window->printerList.GetCheck(row); }, 2000));
      // The press is handled before this returns, so the wait below starts from the unticked box
      // and not from the tick seen above.
      clickBoxOf(*window, row);
      // The press unticks the box at once; the stored row ticks it again.
      reticked = waitFor([&] { return mono() >= 0 && window->printerList.GetCheck(mono()); }, 5000);
      // This is expected to run out its 2 s. The observer's first list may still be queued and is
      // read here too, but it shows the printer enabled and does not match.
      withdrawn = waitFor([&] {
        auto m = observer.next(20);
        if (!m || (*m)["method"] != "printersWereUpdated") return false;
        for (const Json::Value& p : (*m)["params"][0u])
          if (p["name"] == "pressbridge-mono" && p["enabled"] == false) return true;
        return false;
      }, 2000);
      if (auto* p = CPrinterList::printerOf(window->printerList.GetItemData(mono()))) monoDisplay = p->displayName;
    }
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  // The test's own uid comes back before the account is removed and before later tests open their
  // windows.
  setfsuid(static_cast<uid_t>(previous));

  if (dnssdtest::whyNotLoopbackOnly().empty() && !monoDisplay.empty())
    stillAnnounced = !dnssdtest::waitFor(universal, browsed(monoDisplay), true).empty();
  accounts::remove(person);
  ASSERT_TRUE(heard) << service->logText();
  EXPECT_TRUE(reticked) << "the box stays unticked after the refusal";
  EXPECT_FALSE(withdrawn) << "the observer heard pressbridge-mono withdrawn";
  EXPECT_TRUE(stillAnnounced) << "no longer announced after a refused untick";
  // The log line shows that the request reached the service and was refused there; a press the
  // window had simply ignored would also leave the box ticked.
  EXPECT_NE(service->logText().find("printer change refused for account " + std::to_string(uid)), std::string::npos)
      << service->logText();
}

// A one-page PDF with a correct cross-reference table.
std::string onePagePdf() {
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  std::string pdf = "%PDF-1.4\n";
  // Each offset is the byte position where an object starts. The header is 9 bytes, so object 1 is
  // at 9; with its 8-byte opening, 33-byte body and 8-byte ending, object 2 is at 58.
  std::vector<size_t> offsets;
  for (int i = 0; i < 3; ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes, and the space before the newline is part
    // of that. Object 1 gives "0000000009 00000 n " and the newline.
    snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// "+", a name, "Other..." for a folder, "Save": the service shares the new
// printer, a phone's job lands in that folder with its bytes, and "-"
// withdraws it and deletes its local row.
TEST_F(windowSharing, aNewPrinterSavesJobsIntoItsFolderUntilRemoved) {
  ASSERT_TRUE(started) << service->logText();
  const std::filesystem::path folder = service->box.root / "desktop-home" / "Scans";
  std::filesystem::create_directories(folder);
  const std::filesystem::path document = service->box.root / "scan.pdf";
  const std::string bytes = onePagePdf();
  // The temporary stream closes at the end of this statement, so the whole document is on disk
  // before ipptool reads it.
  std::ofstream(document, std::ios::binary) << bytes;
  const bool announcing = dnssdtest::whyNotLoopbackOnly().empty();
  std::string removedUUID;

  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  QTimer::singleShot(0, [&] {
    rpctest::client observer([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    if (!waitFor([&] { return !window->connecting && rowNamed(*window, "pressbridge-mono") >= 0; }, 30000) ||
        !observer.connect("127.0.0.1", integration::servicePort)) {
      ADD_FAILURE() << "not connected\n" << service->logText();
      PostQuitMessage(0);
      return;
    }
    observer.send(std::string(R"({"method":"observe","params":[true],"id":1})"));
    // SendMessage returns after the button's handler has run, so the new printer's uuid can be
    // read at once. It is the key for the update, the job's address and the removal below.
    window->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ADDPRINTER, BN_CLICKED));
    const std::string uuid = window->pendingNewPrinterUUID;
    CGeneralSettings& page = window->generalPage;
    qobject_cast<QLineEdit*>(static_cast<QWidget*>(page.nameEdit.widget()))->setText("Scans");
    // This is set up before the menu choice that opens the chooser, because the chooser would
    // otherwise hold the thread. accept is called through QDialog since QFileDialog makes its own
    // override protected.
    detailstest::whenChooserOpens("pbFolderDialog", [&](QFileDialog* d) {
      if (!d) return;
      d->selectFile(QString::fromStdString(folder.string()));
      static_cast<QDialog*>(d)->accept();
    });
    detailstest::chooseFrom(page.folderButton, ID_FOLDER_OTHER);
    // Let the observer's first list go by.
    waitFor([&] { return !observer.next(20); }, 3000);
    window->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SAVE, BN_CLICKED));

    // The condition never holds, so the wait lasts its full 2 s and a second publication of the
    // same printer would be counted as well.
    int updates = 0;
    Json::Value shared;
    waitFor([&] {
      auto m = observer.next(20);
      if (m && (*m)["method"] == "printersWereUpdated")
        for (const Json::Value& p : (*m)["params"][0u])
          if (p["uuid"] == uuid) ++updates, shared = p;
      return false;
    }, 2000);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(shared["directory"].asString(), folder.string());
    // Counts the rows in the program's own database: saving must store the new printer once,
    // without a duplicate.
    int localRows = 0;
    auto rows = pressbridge::model::printer::all();
    for (pressbridge::smart_ptr<pressbridge::model::printer> p = rows.current(); p; p = rows.next())
      localRows += p->uuid == uuid;
    EXPECT_EQ(localRows, 1);
    const std::string name = browsed(shared["displayName"].asString());
    EXPECT_NE(shared["displayName"].asString().find("Scans"), std::string::npos) << shared;
    if (announcing) {
      EXPECT_FALSE(dnssdtest::waitFor(universal, name, true).empty()) << name;
    }

    // The phone's job: ipptool runs beside the window, which takes the job.
    std::string out;
    int rc = -1;
    bool done = false;
    // runCommand blocks until ipptool ends, while the window needs this thread's loop to take the
    // job, so the command gets a thread of its own. The limits are nested: 20 s in ipptool, 60 s
    // around it, 70 s for the wait here. rc and out are read after the join.
    std::thread phone([&] {
      rc = runCommand({"timeout", "60", "ipptool", "-T", "20", "-tv", "-f", document.string(), "-d",
                       "filetype=application/pdf", "ipp://127.0.0.1:6631/printer/" + uuid,
                       "/usr/share/cups/ipptool/print-job-and-wait.test"},
                      "", &out);
      done = true;
    });
    waitFor([&] { return done; }, 70000);
    phone.join();
    EXPECT_EQ(rc, 0) << out << service->logText();
    EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos) << out;
    std::vector<std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u) << service->logText();
    EXPECT_EQ(maintest::readText(saved[0]), bytes);

    // "-" asks first, as the printer has received a document; once told yes
    // it withdraws it at once and deletes the local row.
    window->printerList.SetItemState(window->printerList.findItem(uuid), LVIS_SELECTED, LVIS_SELECTED);
    bool asked = false;
    // The question runs its own loop inside the SendMessage below, so the answer has to come from
    // a timer already running. The timer stops itself on the first box, and deleteLater is used
    // because it is still inside its own signal.
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [&asked, poll] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      asked = true;
      poll->stop();
      poll->deleteLater();
      if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
    });
    poll->start(20);
    window->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_REMOVEPRINTER, BN_CLICKED));
    // With no question the timer would keep running and answer Yes to some later message box.
    if (!asked) {
      poll->stop();
      poll->deleteLater();
    }
    EXPECT_TRUE(asked);
    // Row and database are checked without waiting, so the removal must be complete when the
    // button's handler returns.
    EXPECT_EQ(window->printerList.findItem(uuid), -1);
    EXPECT_FALSE(pressbridge::model::printer::findByUUID(uuid));
    if (announcing) {
      EXPECT_TRUE(dnssdtest::waitFor(universal, name, false).empty()) << "still announced";
    }
    // Set as the last step: an empty value after DoModal tells that the body did not get this far.
    removedUUID = uuid;
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  ASSERT_FALSE(removedUUID.empty());

  // The next connect publishes the program's rows again, but not that one.
  auto* next = new CPressbridgeDlg();
  theApp.m_pMainWnd = next;
  QTimer::singleShot(0, [&] {
    rpctest::client observer([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    bool heard = false;
    // Takes everything already queued without waiting. `heard` stays true once the removed uuid
    // has appeared in a list.
    auto listen = [&] {
      while (auto m = observer.next(0))
        if ((*m)["method"] == "printersWereUpdated")
          for (const Json::Value& p : (*m)["params"][0u]) heard = heard || p["uuid"] == removedUUID;
    };
    if (observer.connect("127.0.0.1", integration::servicePort))
      observer.send(std::string(R"({"method":"observe","params":[true],"id":1})"));
    EXPECT_TRUE(waitFor(
        [&] {
          listen();
          return !next->connecting && rowNamed(*next, "open_on_my_pc") >= 0 && rowNamed(*next, "pressbridge-mono") >= 0;
        },
        30000))
        << service->logText();
    // Rows could still be published after the window is ready, so listening goes on for 2 s; the
    // comma expression returns false to keep the wait going.
    waitFor([&] { return listen(), false; }, 2000);
    EXPECT_FALSE(heard) << "published again";
    EXPECT_EQ(next->printerList.findItem(removedUUID), -1);
    PostQuitMessage(0);
  });
  next->DoModal();
  theApp.m_pMainWnd = nullptr;
}

}  // namespace
