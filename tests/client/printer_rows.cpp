// The main window's printer rows against a test peer in the service's
// place: the default virtual printers and their publishing, the rows kept
// from notifications and their order, sharing by the box, "+", "-",
// "Cancel" and "Save", and what the rows look like.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "core/utility.h"
#include "data/printer.h"
#include "tests/client/connected_window.h"
#include "tests/client/desktop_support.h"

using desktoptest::peer;
using desktoptest::waitFor;
namespace fs = std::filesystem;
using pressbridge::smart_ptr;
namespace model = pressbridge::model;

namespace {

// Runs the main window against a peer that plays the service: the tests send it printers as JSON
// notifications, then check its rows, the local printer table and the requests that come back. The
// table and the "SetupPrinters" profile value outlive a test, so each test sets both before the
// connect it looks at. After a notification, settled() waits until the window has handled it, and
// only then are rows checked. reconnect() drops the link and opens a new session, after which
// service.published holds what the window published.
class printerRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = desktoptest::makeSandbox("rows");
    // The documents folder comes from the user's folder list.
    fs::create_directories(root + "/config");
    // Has to be in place before the program asks for the documents folder; otherwise the user's
    // real one would be searched and written to.
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(root + "/config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << root << "/Documents\"\n";
  }

  // The body runs connected to `service` on the window's modal loop.
  void runConnected(const std::function<void(CPressbridgeDlg&)>& body) {
    ASSERT_TRUE(service.listening);
    desktoptest::runConnected(service, [](CPressbridgeDlg&) {}, body);
  }
  // Drops the connection; the window connects again at once.
  bool reconnect(CPressbridgeDlg& window) {
    service.drop();
    // The window must first be seen connecting, or the last wait would be met by the state from
    // before the drop. The chain stops at the first step that fails.
    return waitFor([&] { return window.connecting; }, 2000) && service.accept() && service.openSession() &&
           waitFor([&] { return !window.connecting; }, 3000);
  }
  static void clearTable() {
    auto rows = model::printer::all();
    for (smart_ptr<model::printer> p = rows.current(); p; p = rows.next()) p->remove();
  }
  // Keeps the order in which the table gives its printers; the test of the defaults compares that
  // order too.
  static std::vector<std::string> tableNames() {
    std::vector<std::string> names;
    auto rows = model::printer::all();
    for (smart_ptr<model::printer> p = rows.current(); p; p = rows.next()) names.push_back(p->name.utf8());
    return names;
  }
  // A JSON-RPC message without an id is a notification, so the tests wait for no answer to it.
  void notify(const char* method, const Json::Value& printers) {
    Json::Value n;
    n["jsonrpc"] = "2.0";
    n["method"] = method;
    // The printers are themselves an array and travel as the first parameter, hence an array
    // inside an array.
    n["params"] = peer::array({printers});
    service.send(n);
  }
  // A complete, shared printer as the service reports it. Tests change single fields from here,
  // for example "exists" to false to have the row taken away.
  static Json::Value printer(const std::string& uuid, const std::string& displayName) {
    Json::Value p;
    p["uuid"] = uuid;
    p["displayName"] = displayName;
    p["location"] = "Room " + uuid;
    p["action"] = 2;
    p["autoCreated"] = true;
    p["enabled"] = true;
    p["exists"] = true;
    return p;
  }
  static std::vector<std::wstring> shown(CPressbridgeDlg& window) {
    std::vector<std::wstring> texts;
    // Column 2 shows the display name without its leading symbol, which takes three bytes in
    // UTF-8.
    for (int i = 0; i < window.printerList.GetItemCount(); ++i) texts.push_back(window.printerList.GetItemText(i, 2));
    return texts;
  }
  // Waits until the window took what was sent: an answered probe.
  bool settled(CPressbridgeDlg& window) {
    bool done = false;
    // Works because the messages are handled in order: once this later request has been answered,
    // the notification sent before it has been dealt with.
    window.attributes([&](int, Json::Value&) { done = true; });
    Json::Value m;
    // Takes the next request, whatever it is. A test must therefore collect the requests it
    // expects before it calls this, or the probe fails on them.
    if (!service.next(m) || m["method"] != "attributes") return false;
    service.answer(m, peer::array({0, Json::Value(Json::objectValue)}));
    return waitFor([&] { return done; }, 3000);
  }
  static QTreeWidget* tree(CPressbridgeDlg& window) { return static_cast<QTreeWidget*>(window.printerList.widget()); }
  static void clickBox(CPressbridgeDlg& window, int row) {
    QTreeWidget* t = tree(window);
    QRect r = t->visualItemRect(t->topLevelItem(row));
    // x = 10 lies in the box column, and the row's centre keeps the click off its edges.
    QPoint at(10, r.center().y());
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      // As in real Qt events, the button counts as held during the press and no longer at the
      // release. Item views take mouse events on their viewport, so they are sent there.
      QMouseEvent e(type, at, t->viewport()->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(t->viewport(), &e);
    }
  }

  // Each test gets a fixture, and with it a peer, of its own; the sandbox folder is shared by the
  // suite.
  peer service;
  static inline std::string root;
};

// With "SetupPrinters" at 1, the next connect makes the default printers and sets the value to 0,
// so later connects make none.
TEST_F(printerRows, theFirstConnectMakesTheDefaultsOnce) {
  const std::string documents = root + "/Documents";
  const struct {
    const char* name;
    std::vector<const char*> folders;
    const char* dropbox;  // nullptr: no "send_to_dropbox"
  } cases[] = {
      {"no Dropbox", {}, nullptr},
      {"Dropbox", {"Dropbox"}, "Dropbox"},
      {"My Dropbox", {"My Dropbox"}, "My Dropbox"},
      {"both: Dropbox wins", {"Dropbox", "My Dropbox"}, "Dropbox"},
  };
  runConnected([&](CPressbridgeDlg& window) {
    const std::string host = pressbridge::hostName().utf8();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears away the folders of the case before. The new ones must exist before reconnect(),
      // because the connect decides by them whether there is a Dropbox printer.
      fs::remove_all(documents);
      fs::create_directories(documents);
      for (const char* f : c.folders) fs::create_directories(documents + "/" + f);
      clearTable();
      theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 1);
      ASSERT_TRUE(reconnect(window));
      std::vector<std::string> expected{"open_on_my_pc"};
      if (c.dropbox) expected.push_back("send_to_dropbox");
      EXPECT_EQ(tableNames(), expected);
      // Asserted, because the elements 0 and 1 are read below.
      ASSERT_EQ(service.published.size(), expected.size());
      const Json::Value& open = service.published[0];
      EXPECT_EQ(open["displayName"], "\xEE\x80\x8C" "Open On My PC @ " + host);
      EXPECT_EQ(open["location"], "Pressbridge @ " + host);
      EXPECT_EQ(open["make"], "Pressbridge");
      EXPECT_EQ(open["model"], "Virtual Printer");
      EXPECT_EQ(open["action"], 1);
      EXPECT_EQ(open["color"], 1);
      EXPECT_EQ(open["enabled"], true);
      EXPECT_FALSE(open["media"].empty());
      if (c.dropbox) {
        // The test made only the outer folder; the "Pressbridge" folder inside it has to come from
        // the window.
        const std::string folder = documents + "/" + c.dropbox + "/Pressbridge";
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(service.published[1]["directory"], folder);
        EXPECT_EQ(service.published[1]["action"], 0);
        EXPECT_EQ(service.published[1]["displayName"], "\xEE\x81\x89" "Send To Dropbox @ " + host);
      }
      // The default here is 1, so a missing value fails the check just as one left at 1 would.
      EXPECT_EQ(theApp.GetProfileIntW(L"Preferences", L"SetupPrinters", 1), 0u);
    }
    // Removing every virtual printer later does not bring them back.
    clearTable();
    ASSERT_TRUE(reconnect(window));
    EXPECT_TRUE(tableNames().empty());
    EXPECT_TRUE(service.published.empty());
  });
}

TEST_F(printerRows, notificationsKeepTheRowsInByteOrder) {
  clearTable();
  // With 0 the connect makes no default printers, so the list holds only what the notifications
  // bring.
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  runConnected([&](CPressbridgeDlg& window) {
    // The literals are split after the symbol because the "a" of "apple" would otherwise be read
    // as one more hex digit. In byte order "B" (0x42) comes before "a" (0x61), which an order that
    // ignores case would turn round.
    notify("printersWereUpdated", peer::array({printer("1", "\xEE\x80\x8C" "apple"), printer("2", "\xEE\x80\x8C" "Banana"),
                                               printer("3", "\xEE\x81\x89" "apple"), printer("4", "\xEE\x80\x8C" "cherry")}));
    ASSERT_TRUE(settled(window));
    // "B" before "a", the symbol ignored; equal names keep their order.
    EXPECT_EQ(shown(window), (std::vector<std::wstring>{L"Banana", L"apple", L"apple", L"cherry"}));
    // The first rows also bring a selection, without any click.
    EXPECT_EQ(window.printerList.GetNextItem(-1, LVNI_SELECTED), 0);
    // A new name changes the text, not the place.
    notify("printersWereUpdated", peer::array({printer("4", "\xEE\x80\x8C" "aardvark")}));
    ASSERT_TRUE(settled(window));
    EXPECT_EQ(shown(window), (std::vector<std::wstring>{L"Banana", L"apple", L"apple", L"aardvark"}));
    // exists false takes the row away and adds none.
    Json::Value gone = printer("2", "\xEE\x80\x8C" "Banana");
    gone["exists"] = false;
    Json::Value never = printer("9", "\xEE\x80\x8C" "never");
    never["exists"] = false;
    notify("printersWereUpdated", peer::array({gone, never}));
    ASSERT_TRUE(settled(window));
    EXPECT_EQ(shown(window), (std::vector<std::wstring>{L"apple", L"apple", L"aardvark"}));
    // Nothing selected: an empty notification selects row 0.
    window.printerList.SetItemState(window.printerList.GetNextItem(-1, LVNI_SELECTED), 0, LVIS_SELECTED);
    notify("printersWereUpdated", Json::Value(Json::arrayValue));
    ASSERT_TRUE(settled(window));
    EXPECT_EQ(window.printerList.GetNextItem(-1, LVNI_SELECTED), 0);
    // Removal goes by uuid alone: the name sent is empty, and the unknown uuid "none" is passed
    // over.
    notify("printersWereRemoved", peer::array({printer("1", ""), printer("none", "")}));
    ASSERT_TRUE(settled(window));
    EXPECT_EQ(shown(window), (std::vector<std::wstring>{L"apple", L"aardvark"}));
    // findItem: bytes alike, no more and no less.
    EXPECT_EQ(window.printerList.findItem("3"), 0);
    // Nothing at all, one character too many, and a trailing space; none of them may match "3".
    for (const char* other : {"", "33", "3 "}) EXPECT_EQ(window.printerList.findItem(other), -1) << other;
    notify("printersWereUpdated", peer::array({printer("abc", "\xEE\x80\x8C" "x")}));
    ASSERT_TRUE(settled(window));
    // Neither another case nor a mere beginning of "abc" counts as the same uuid.
    EXPECT_EQ(window.printerList.findItem("ABC"), -1);
    EXPECT_EQ(window.printerList.findItem("ab"), -1);
  });
}

TEST_F(printerRows, badNamesAndListsKeepTheProgramRunning) {
  clearTable();
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  runConnected([&](CPressbridgeDlg& window) {
    // Names at the limits: empty, one to three bytes where the symbol alone takes three, bytes
    // that cannot occur in UTF-8, and one of 300 letters. The printer without media tests an empty
    // list.
    Json::Value empty = printer("e", "");
    Json::Value noMedia = printer("m", "\xEE\x80\x8C" "no media");
    noMedia["media"] = Json::Value(Json::arrayValue);
    std::string bad = "\xEE\x80\x8C" "\xFF\xFE" "bad";
    notify("printersWereUpdated", peer::array({empty, printer("1", "a"), printer("2", "ab"), printer("3", "abc"),
                                               printer("b", bad), printer("l", "\xEE\x80\x8C" + std::string(300, 'W')),
                                               noMedia}));
    ASSERT_TRUE(settled(window));
    // All seven get a row; an odd name is no reason to leave a printer out.
    EXPECT_EQ(window.printerList.GetItemCount(), 7);
    // "abc" is three bytes long, exactly what is cut off as the symbol, so no text is left.
    EXPECT_EQ(window.printerList.GetItemText(window.printerList.findItem("3"), 2), L"");
    // The row keeps the whole name: 303 bytes less the 3 of the symbol. Shortening is a matter of
    // drawing only.
    EXPECT_EQ(window.printerList.GetItemText(window.printerList.findItem("l"), 2).size(), 300u);
    // Drawing them all, the long one with its ellipsis.
    tree(window)->resize(300, 400);
    EXPECT_FALSE(tree(window)->viewport()->grab().isNull());
    EXPECT_FALSE(window.connecting);
  });
}

TEST_F(printerRows, notificationsNeverTakeWhatRunsOnThisDesktop) {
  clearTable();
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  const std::string folder = root + "/mine";
  fs::create_directories(folder);
  {
    // Saved before the connection is made, so the table already knows the uuid "local" when the
    // notification arrives.
    smart_ptr<model::printer> p(new model::printer());
    p->uuid = "local";
    p->setName(pressbridge::ustring("Keep"));
    p->setDisplayName("\xEE\x80\x8C" "Keep");
    p->action = model::actionKeep;
    p->setDirectory(pressbridge::ustring(folder));
    p->modified = true;
    ASSERT_TRUE(p->save());
  }
  runConnected([&](CPressbridgeDlg& window) {
    // Uses the uuid of the local printer and gives other values for five of its fields. Only the
    // display name may be taken over; what the printer does and where it writes must stay as set
    // on this desktop.
    Json::Value changed;
    changed["uuid"] = "local";
    changed["displayName"] = "\xEE\x80\x8C" "Renamed";
    changed["action"] = 1;
    changed["actionParam"] = "/bin/sh";
    changed["directory"] = "/etc";
    changed["owner"] = "mallory";
    notify("printersWereUpdated", peer::array({changed}));
    ASSERT_TRUE(settled(window));
    // Looked up again by uuid, so the checks see what the table holds after the notification.
    smart_ptr<model::printer> local = model::printer::findByUUID("local");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->displayName, "\xEE\x80\x8C" "Renamed");
    EXPECT_EQ(local->action, model::actionKeep);
    EXPECT_EQ(std::string(local->actionParam.utf8()), "");
    EXPECT_EQ(std::string(local->directory.utf8()), folder);
    EXPECT_EQ(std::string(local->owner.utf8()), "");
    // The row shows what holds here too.
    model::printer* row = CPrinterList::printerOf(window.printerList.GetItemData(window.printerList.findItem("local")));
    // The row reaches its printer through its item data, so it is checked separately from the
    // table.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->action, model::actionKeep);
    EXPECT_EQ(std::string(row->directory.utf8()), folder);
  });
}

TEST_F(printerRows, theBoxSharesAndRepaintsSendNothing) {
  clearTable();
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  runConnected([&](CPressbridgeDlg& window) {
    // The names begin with "a" and "b", which puts the shared printer in row 0 and the unshared
    // one in row 1.
    Json::Value off = printer("off", "\xEE\x80\x8C" "b-off");
    off["enabled"] = false;
    notify("printersWereUpdated", peer::array({printer("on", "\xEE\x80\x8C" "a-on"), off}));
    ASSERT_TRUE(settled(window));
    // A repaint must not be taken for a click: after a hundred of them the boxes stand as before
    // and no request has gone out.
    for (int i = 0; i < 100; ++i) tree(window)->viewport()->grab();
    EXPECT_TRUE(window.printerList.GetCheck(0));
    EXPECT_FALSE(window.printerList.GetCheck(1));
    Json::Value m;
    EXPECT_FALSE(service.next(m, 300)) << m;
    // A click on the box of the shared one: one update, enabled false.
    clickBox(window, 0);
    ASSERT_TRUE(service.next(m));
    EXPECT_EQ(m["method"], "updatePrinter");
    EXPECT_EQ(m["params"][0u]["uuid"], "on");
    EXPECT_EQ(m["params"][0u]["enabled"], false);
    // Space on the unshared one (selected): enabled true.
    window.printerList.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    // Keys go to the tree itself, not to its viewport, and Space acts on the selected row, so the
    // selection is moved first.
    tree(window)->setFocus();
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(tree(window), &space);
    ASSERT_TRUE(service.next(m));
    EXPECT_EQ(m["params"][0u]["uuid"], "off");
    EXPECT_EQ(m["params"][0u]["enabled"], true);
    // Repainted again, now with both updates still unanswered; they must not be sent a second
    // time.
    for (int i = 0; i < 100; ++i) tree(window)->viewport()->grab();
    EXPECT_FALSE(service.next(m, 300)) << m;
    // The service's answer (the row as stored, here refused) puts the box back.
    notify("printersWereUpdated", peer::array({printer("on", "\xEE\x80\x8C" "a-on")}));
    ASSERT_TRUE(settled(window));
    // The click had switched row 0 off and the notification says enabled again. The box is read
    // after a repaint, and putting it back must not go out as a new update.
    tree(window)->viewport()->grab();
    EXPECT_TRUE(window.printerList.GetCheck(0));
    EXPECT_FALSE(service.next(m, 300)) << m;
  });
}

TEST_F(printerRows, addCancelSaveAndRemove) {
  clearTable();
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  runConnected([&](CPressbridgeDlg& window) {
    notify("printersWereUpdated", peer::array({printer("win", "\xEE\x80\x8C" "Office")}));
    ASSERT_TRUE(settled(window));
    Json::Value m;
    // "+" then "Cancel": nothing stays, nothing is sent.
    window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ADDPRINTER, BN_CLICKED));
    // "Office" and the new row. The new one is so far only pending: "Save" and "Cancel" decide
    // whether it stays.
    EXPECT_EQ(window.printerList.GetItemCount(), 2);
    EXPECT_EQ(window.pendingNewPrinter, 1);
    EXPECT_TRUE(window.saveButton.IsWindowVisible());
    EXPECT_FALSE(window.editButton.IsWindowVisible());
    // Found by its uuid, since its row depends on where the name sorts.
    const int added = window.printerList.findItem(window.pendingNewPrinterUUID);
    ASSERT_GE(added, 0);
    // "New Printer @ " is 14 characters long; what follows it is left open.
    EXPECT_EQ(window.printerList.GetItemText(added, 2).substr(0, 14), L"New Printer @ ");
    window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_CANCELEDIT, BN_CLICKED));
    EXPECT_EQ(window.printerList.GetItemCount(), 1);
    EXPECT_EQ(window.pendingNewPrinter, 0);
    // Neither "+" nor "Cancel" may leave anything in the local table.
    EXPECT_TRUE(tableNames().empty());
    EXPECT_FALSE(service.next(m, 300)) << m;
    // "+" then "Save": one local row, one update.
    window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ADDPRINTER, BN_CLICKED));
    // Copied before "Save", so that the printer can be followed by it however the pending fields
    // change.
    const std::string uuid = window.pendingNewPrinterUUID;
    window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SAVE, BN_CLICKED));
    EXPECT_EQ(tableNames(), std::vector<std::string>{"new_printer"});
    // Save sends the row at once, and the next connect publishes it again.
    ASSERT_TRUE(service.next(m, 3000));
    EXPECT_EQ(m["method"], "updatePrinter") << m;
    EXPECT_EQ(m["params"][0]["uuid"], uuid) << m;
    ASSERT_TRUE(reconnect(window));
    ASSERT_EQ(service.published.size(), 1u);
    EXPECT_EQ(service.published[0]["uuid"], uuid);
    // The peer keeps no printers of its own, so the test sends the published one back beside
    // "Office", as a service would report it.
    notify("printersWereUpdated", peer::array({printer("win", "\xEE\x80\x8C" "Office"), service.published[0]}));
    ASSERT_TRUE(settled(window));
    // "-" on the computer's printer is not possible; on ours it withdraws it at once.
    window.printerList.SetItemState(window.printerList.findItem("win"), LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_FALSE(window.removePrinterButton.IsWindowEnabled());
    // Called directly because the button is disabled: the handler itself must also refuse a
    // printer that is not ours.
    window.OnRemovePrinterButton();
    EXPECT_FALSE(service.next(m, 300)) << m;
    window.printerList.SetItemState(window.printerList.findItem(uuid), LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_TRUE(window.removePrinterButton.IsWindowEnabled());
    window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_REMOVEPRINTER, BN_CLICKED));
    ASSERT_TRUE(service.next(m));
    EXPECT_EQ(m["method"], "removePrinter");
    EXPECT_EQ(m["params"][0u]["uuid"], uuid);
    EXPECT_EQ(window.printerList.findItem(uuid), -1);
    EXPECT_TRUE(tableNames().empty());
    // The selected row is gone, so the selection moves to row 0 instead of being lost.
    EXPECT_EQ(window.printerList.GetNextItem(-1, LVNI_SELECTED), 0);
    ASSERT_TRUE(reconnect(window));
    // Having left the local table, the printer is not published at the next connect either.
    EXPECT_TRUE(service.published.empty());
  });
}

TEST_F(printerRows, rowsInTheirColours) {
  clearTable();
  theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  runConnected([&](CPressbridgeDlg& window) {
    // The leading letters fix the order: open is row 0, the two locked ones are rows 1 and 2.
    Json::Value locked = printer("lock", "\xEE\x80\x8C" "b-locked");
    locked["acl"] = peer::array({"bob"});
    Json::Value lockedToo = printer("lock2", "\xEE\x80\x8C" "c-locked");
    lockedToo["acl"] = peer::array({"bob"});
    notify("printersWereUpdated", peer::array({printer("open", "\xEE\x80\x8C" "a-open"), locked, lockedToo}));
    ASSERT_TRUE(settled(window));
    // Row 1 is locked and selected, row 2 locked only, so the lock is tested on both backgrounds.
    // Select before the grab, as all colours below are read from that one image.
    window.printerList.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    QTreeWidget* t = tree(window);
    QImage drawn = t->viewport()->grab().toImage();
    EXPECT_EQ(window.printerList.rowHeight(), 40);
    auto rowRect = [&](int row) { return t->visualItemRect(t->topLevelItem(row)); };
    // Selected row blue, the others white.
    EXPECT_EQ(drawn.pixelColor(200, rowRect(1).top() + 2), QColor(54, 116, 223));
    EXPECT_EQ(drawn.pixelColor(200, rowRect(0).top() + 2), QColor(Qt::white));
    // One matching pixel within x0 to x1 - 1 is enough, so the checks do not depend on the exact
    // shape of letters or pictures.
    auto hasColour = [&](int row, int x0, int x1, const std::function<bool(QColor)>& match) {
      QRect r = rowRect(row);
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = x0; x < x1; ++x)
          if (match(drawn.pixelColor(x, y))) return true;
      return false;
    };
    // Whatever is neither white nor the selection blue must have been drawn on top of the row.
    auto notBackground = [](QColor c) { return c != QColor(Qt::white) && c != QColor(54, 116, 223); };
    // The lock only where there is an access list, selected or not.
    EXPECT_FALSE(hasColour(0, 259, 283, notBackground));
    EXPECT_TRUE(hasColour(1, 259, 283, notBackground));
    EXPECT_TRUE(hasColour(2, 259, 283, notBackground));
    // The location line in its grey on an unselected row, white on the selected.
    auto grey = [](QColor c) { return std::abs(c.red() - 72) < 12 && std::abs(c.green() - 72) < 12 && std::abs(c.blue() - 72) < 12; };
    EXPECT_TRUE(hasColour(0, 28, 200, grey));
    // The selection blue cannot pass for the grey: its red of 54 is 18 away from 72, and less than
    // 12 is allowed.
    EXPECT_FALSE(hasColour(1, 28, 200, grey));
    // The box follows `enabled`: drawn in column 0 of every row.
    EXPECT_TRUE(hasColour(0, 0, 24, notBackground));
  });
}

}  // namespace
