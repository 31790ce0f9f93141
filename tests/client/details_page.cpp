// The printer details page in the connected window: what it shows of a
// printer, its edit mode with the folder, action and program choosers, and
// what Save sends to the service and writes into the program's own row.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "tests/client/connected_window.h"
#include "tests/client/details_support.h"
#include "tests/client/desktop_support.h"

using namespace detailstest;
using desktoptest::peer;
using desktoptest::waitFor;
namespace fs = std::filesystem;

namespace {

// Runs the details page inside a live, connected window while the test itself plays the service
// through the peer socket. Each test first makes sure the peer listens, then hands run() a body
// that executes on the window's event loop: it puts printers on the page, works the controls and
// copies what it sees, or what the service receives, into the test's locals. Most checks on those
// locals follow once run() has returned. The sandbox in root is shared by the whole suite, while
// the peer is made anew for each test.
class detailsPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = desktoptest::makeSandbox("details");
    fs::create_directories(root + "/files/chosen folder");
    // The temporary stream closes at the semicolon, so the file is complete before the next step.
    // This file gets no execute bit, and the program chooser is expected to refuse it; "record
    // tool" gets one below and is accepted.
    std::ofstream(root + "/files/notes.txt") << "text";
    std::ofstream(root + "/files/record tool") << "#!/bin/sh\n";
    chmod((root + "/files/record tool").c_str(), 0755);
  }

  // The connected window, the page shown; the body runs on its loop.
  void run(const std::function<void(CPressbridgeDlg&, CGeneralSettings&)>& body) {
    theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
    // The page is a member of the window, so the reference a body receives is good only while the
    // window lives. Bodies therefore copy texts, rows and icon numbers out instead of keeping the
    // page.
    desktoptest::runConnected(
        service, [](CPressbridgeDlg&) {}, [&](CPressbridgeDlg& window) { body(window, window.generalPage); }, true);
  }

  // The printer of the next "updatePrinter"; null when none comes.
  Json::Value nextUpdate(int milliseconds = 2000) {
    Json::Value m;
    // Messages of other methods are taken off the stream and dropped, so a later call cannot find
    // them. The limit starts afresh for each message: with 2000 ms and another message every 1500
    // ms, the wait goes on.
    while (service.next(m, milliseconds))
      if (m["method"] == "updatePrinter") return m["params"][0];
    return Json::Value();
  }

  static std::wstring edit(CWnd& w) { return qobject_cast<QLineEdit*>(static_cast<QWidget*>(w.widget()))->text().toStdWString(); }
  // The control must be backed by a QLineEdit, since the cast's result is used unchecked.
  // setText() replaces the whole text and emits textChanged but not textEdited, unlike real key
  // strokes.
  static void type(CWnd& w, const char* text) { qobject_cast<QLineEdit*>(static_cast<QWidget*>(w.widget()))->setText(text); }
  // Icons are compared as numbers: the handle's value is cut to 32 bits here and in idOf(), so
  // both sides of a comparison lose the same upper bits.
  static UINT iconId(CGeneralSettings& page) { return static_cast<UINT>(reinterpret_cast<uintptr_t>(page.picture.GetIcon())); }
  static UINT idOf(HICON icon) { return static_cast<UINT>(reinterpret_cast<uintptr_t>(icon)); }

  static inline std::string root;
  // Built with the fixture, so the port is bound before run() starts the window. Its destructor
  // closes both sockets, which frees port 6631 for the next test's peer.
  peer service;
};

TEST_F(detailsPage, showsThePrintersTheServiceSends) {
  ASSERT_TRUE(service.listening);
  // Holds what the page showed for one printer; the values it is held against are the literals
  // after run().
  struct expected {
    std::wstring name, folder, label, action;
    std::vector<row> rows;
  };
  std::vector<expected> seen;
  UINT picture = 0, pressbridge = 0;
  run([&](CPressbridgeDlg&, CGeneralSettings& page) {
    for (auto printer : {colorPrinter(), monoPrinter()}) {
      page.setPrinter(printer);
      seen.push_back({textOf(page.nameStatic), textOf(page.folderStatic), textOf(page.actionLabel),
                      textOf(page.actionStatic), rowsOf(page)});
    }
    // Read once after the loop, so the picture belongs to the second printer, the one without
    // colour and duplex.
    picture = iconId(page);
    pressbridge = idOf(page.pressbridgeIcon);
  });
  // Stops here if the body never ran, because the lines below index into the vector.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, L"pressbridge-color @ host");
  EXPECT_EQ(seen[0].folder, L"Default");
  EXPECT_EQ(seen[0].label, L"Print:");
  EXPECT_EQ(seen[0].action, L"pressbridge-color");
  // A row is its kind, its tick and its text. Kinds 0 and 1 are the two headers, 2 is colour, 4 is
  // duplex and 5 is a paper, which alone carries a text here.
  EXPECT_EQ(seen[0].rows, (std::vector<row>{{0, false, L""}, {2, true, L""}, {4, true, L""}, {1, false, L""},
                                            {5, true, L"A4"}, {5, true, L"Letter"}, {5, false, L"A5"}}));
  // Without colour and duplex the two headers stand one under the other.
  EXPECT_EQ(seen[1].name, L"pressbridge-mono @ host");
  EXPECT_EQ(seen[1].action, L"pressbridge-mono");
  EXPECT_EQ(seen[1].rows, (std::vector<row>{{0, false, L""}, {1, false, L""}, {5, true, L"Letter"}}));
  EXPECT_EQ(picture, pressbridge);
  // Without this line two null icons would also count as equal above.
  EXPECT_NE(pressbridge, 0u);
}

TEST_F(detailsPage, actionFolderAndFeatureBitsAsShown) {
  ASSERT_TRUE(service.listening);
  // One page shows the cases in this order, and the last one depends on the "print" case right
  // before it. In the feature numbers, 8 makes the row appear and 1 is its tick. In "keep into a
  // folder", colour 1 gives no row, duplex 8 gives row kind 4 and landscape 9 gives kind 3, hence
  // 0, 4, 3, 1, 5.
  struct {
    const char* name;
    int action;
    const char* actionParam;
    const char* directory;
    int32_t color, duplex, landscape;
    std::wstring label, value, folder;
    std::vector<int> types;  // the rows' kinds
  } cases[] = {
      {"keep", 0, "", "", 0, 0, 0, L"Action:", L"-", L"Default", {0, 1, 5}},
      {"keep into a folder", 0, "", "/home/p/Scans", 1, 8, 9, L"Action:", L"-", L"/home/p/Scans", {0, 4, 3, 1, 5}},
      {"open with the default program", 1, "", "", 9, 0, 0, L"Open With:", L"Default", L"Default", {0, 2, 1, 5}},
      {"open with a program", 1, "/usr/bin/evince", "", 0, 0, 0, L"Open With:", L"/usr/bin/evince", L"Default", {0, 1, 5}},
      {"print", 2, "office", "", 0, 0, 0, L"Print:", L"office", L"Default", {0, 1, 5}},
      // An action of no kind leaves the label and value of the printer before.
      {"unknown action", 7, "x", "", 0, 0, 0, L"Print:", L"office", L"Default", {0, 1, 5}},
  };
  std::vector<std::vector<std::wstring>> texts;
  std::vector<std::vector<int>> kinds;
  run([&](CPressbridgeDlg&, CGeneralSettings& page) {
    for (const auto& c : cases) {
      // A fresh printer for each case, so no field carries over; whatever remains from the case
      // before can only come from the page.
      auto p = virtualPrinter();
      p->action = c.action;
      p->actionParam = ustring(c.actionParam);
      p->directory = ustring(c.directory);
      p->color = c.color;
      p->duplex = c.duplex;
      p->landscape = c.landscape;
      page.setPrinter(p);
      texts.push_back({textOf(page.actionLabel), textOf(page.actionStatic), textOf(page.folderStatic)});
      std::vector<int> k;
      for (const row& r : rowsOf(page)) k.push_back(r.type);
      kinds.push_back(k);
    }
  });
  ASSERT_EQ(texts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(texts[i], (std::vector<std::wstring>{cases[i].label, cases[i].value, cases[i].folder}));
    EXPECT_EQ(kinds[i], cases[i].types);
  }
}

// For this printer the folder and action stay plain texts in edit mode, and their values must come
// back from Save unchanged. Only the name, the feature ticks and the papers may differ in the
// message sent.
TEST_F(detailsPage, editingAPrinterOfTheServiceChangesNameBoxesAndPapersOnly) {
  ASSERT_TRUE(service.listening);
  bool choosersHidden = false, textsShown = false, editsShown = false, boxesFollow = false;
  std::wstring nameInEdit;
  Json::Value sent;
  std::vector<row> rowsAfter;
  auto printer = colorPrinter();
  run([&](CPressbridgeDlg& window, CGeneralSettings& page) {
    page.setPrinter(printer);
    page.beginEdit();
    nameInEdit = edit(page.nameEdit);
    editsShown = visible(page.nameEdit) && visible(page.locationEdit) && !visible(page.nameStatic);
    choosersHidden = !visible(page.folderButton) && !visible(page.actionButton) && !visible(page.programButton);
    textsShown = visible(page.folderStatic) && visible(page.actionStatic);
    // The boxes show each row's state; the user unticks colour and A4.
    boxesFollow = page.attributes.GetCheck(1) && page.attributes.GetCheck(2) && !page.attributes.GetCheck(6);
    // Row 1 is colour and row 4 is A4, the first paper after the second header at row 3.
    for (int rowIndex : {1, 4}) {
      page.attributes.SetCheck(rowIndex, FALSE);
      NMLISTVIEW change{};
      // Tells the page of the change the way a list view tells its parent, with iItem naming the
      // row. SendMessage() returns only after the page has handled it, so both changes are in
      // before save().
      change.hdr = {page.attributes.m_hWnd, IDC_GENERAL_ATTRIBUTES, LVN_ITEMCHANGED};
      change.iItem = rowIndex;
      page.SendMessage(WM_NOTIFY, IDC_GENERAL_ATTRIBUTES, reinterpret_cast<LPARAM>(&change));
    }
    type(page.nameEdit, "Colour Laser");
    page.save();
    (void)window;
    // Waiting here also spins the event loop, which lets the window's side of the connection run
    // while the test looks for the message.
    sent = nextUpdate();
    rowsAfter = rowsOf(page);
  });
  EXPECT_EQ(nameInEdit, L"pressbridge-color @ host");
  EXPECT_TRUE(editsShown);
  EXPECT_TRUE(choosersHidden);
  EXPECT_TRUE(textsShown);
  EXPECT_TRUE(boxesFollow);
  ASSERT_TRUE(sent.isObject());
  EXPECT_EQ(sent["uuid"].asString(), printer->uuid);
  // The typed name replaces only what follows the three-byte symbol. The literal is split because
  // the C of "Colour" is a hex digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(sent["displayName"].asString(), "\xEE\x85\x8E" "Colour Laser");
  // Unticking takes the 1 out of 9 and leaves 8, so the printer still offers colour and the row
  // stays. Duplex was not touched and remains 9.
  EXPECT_EQ(sent["color"].asInt(), 8);
  EXPECT_EQ(sent["duplex"].asInt(), 9);
  EXPECT_EQ(sent["action"].asInt(), 2);
  EXPECT_EQ(sent["actionParam"].asString(), "pressbridge-color");
  EXPECT_EQ(sent["directory"].asString(), "");
  // An unticked paper stays in the list with "enabled" false; it is not left out of the message.
  ASSERT_EQ(sent["media"].size(), 3u);
  EXPECT_FALSE(sent["media"][0]["enabled"].asBool());
  EXPECT_TRUE(sent["media"][1]["enabled"].asBool());
  // Back in view mode the rows lose their boxes and keep their states.
  EXPECT_EQ(rowsAfter[1], (row{2, false, L""}));
  EXPECT_EQ(rowsAfter[4], (row{5, false, L"A4"}));
}

// An empty edit counts as no change: Save still sends an update, but with the old name behind its
// symbol and the old location, and the page goes on showing both.
TEST_F(detailsPage, emptyEditsKeepTheNameSymbolAndLocation) {
  ASSERT_TRUE(service.listening);
  Json::Value sent;
  std::wstring shownName, shownLocation;
  run([&](CPressbridgeDlg&, CGeneralSettings& page) {
    page.setPrinter(monoPrinter());
    page.beginEdit();
    type(page.nameEdit, "");
    type(page.locationEdit, "");
    page.save();
    sent = nextUpdate();
    shownName = textOf(page.nameStatic);
    shownLocation = textOf(page.locationStatic);
  });
  EXPECT_EQ(sent["displayName"].asString(), "\xEE\x85\x8E" "pressbridge-mono @ host");
  EXPECT_EQ(sent["location"].asString(), "Pressbridge @ host");
  EXPECT_EQ(shownName, L"pressbridge-mono @ host");
  EXPECT_EQ(shownLocation, L"Pressbridge @ host");
}

TEST_F(detailsPage, cancelRestoresTheBoxesAndSendsNothing) {
  ASSERT_TRUE(service.listening);
  std::vector<row> before, after;
  // Starts as true so that the test fails if the body never runs; the two row lists would then
  // both be empty and pass as equal.
  bool sentSomething = true, viewMode = false;
  run([&](CPressbridgeDlg&, CGeneralSettings& page) {
    page.setPrinter(colorPrinter());
    before = rowsOf(page);
    page.beginEdit();
    // Flips each row after the first header, the second header at row 3 included, so restoring has
    // to cover all of them.
    for (int rowIndex = 1; rowIndex < page.attributes.GetItemCount(); ++rowIndex) {
      page.attributes.SetCheck(rowIndex, !page.attributes.GetCheck(rowIndex));
      NMLISTVIEW change{};
      change.hdr = {page.attributes.m_hWnd, IDC_GENERAL_ATTRIBUTES, LVN_ITEMCHANGED};
      change.iItem = rowIndex;
      page.SendMessage(WM_NOTIFY, IDC_GENERAL_ATTRIBUTES, reinterpret_cast<LPARAM>(&change));
    }
    type(page.nameEdit, "Other");
    page.cancelEdit();
    after = rowsOf(page);
    viewMode = !page.editing && !page.attributes.editable && visible(page.nameStatic) && !visible(page.nameEdit);
    // Silence is the wanted result, so this wait is spent in full; hence 500 ms in place of the
    // usual 2000.
    sentSomething = nextUpdate(500).isObject();
  });
  EXPECT_EQ(after, before);
  EXPECT_TRUE(viewMode);
  EXPECT_FALSE(sentSomething);
}

// Takes four snapshots: at the start, after "Open With", after a program is chosen and after going
// back to "Nothing". It then makes the choices again, adds a folder and saves, and looks at both
// the message and the stored row.
TEST_F(detailsPage, openWithAProgramAndAFolderOfTheUsersChoice) {
  ASSERT_TRUE(service.listening);
  const std::string tool = root + "/files/record tool", folder = root + "/files/chosen folder";
  struct picture {
    bool programShown;
    std::wstring actionCaption, programCaption;
    UINT icon;
  };
  std::vector<picture> steps;
  UINT pc = 0, pressbridge = 0;
  bool refusedStaysOpen = false, programIconMade = false;
  Json::Value sent;
  std::string uuid;
  std::wstring folderCaption, folderAfterCancel;
  run([&](CPressbridgeDlg&, CGeneralSettings& page) {
    // The program's own row, and the copy a notification brought.
    auto local = virtualPrinter();
    uuid = local->uuid;
    ASSERT_TRUE(local->save());
    // The page gets a second object with the same uuid, not the one saved above. The choice can
    // thus reach the stored row only by way of the uuid, not through a shared object.
    page.setPrinter(virtualPrinter(uuid));
    pc = idOf(page.pcIcon);
    pressbridge = idOf(page.pressbridgeIcon);
    page.beginEdit();
    auto snapshot = [&] {
      steps.push_back({visible(page.programButton), textOf(page.actionButton), textOf(page.programButton), iconId(page)});
    };
    snapshot();
    chooseFrom(page.actionButton, ID_ACTION_OPENWITH);
    snapshot();
    // The callback is set up before the menu choice because the dialog is dealt with during
    // chooseFrom(): the snapshot right after it already expects the new caption.
    whenChooserOpens("pbFileDialog", [&](QFileDialog* d) {
      if (!d) return;
      d->selectFile(QString::fromStdString(root + "/files/notes.txt"));
      // accept() is protected in QFileDialog but public in QDialog. Calling it through the base
      // still reaches the file dialog's own override, as the function is virtual.
      static_cast<QDialog*>(d)->accept();
      // The text file cannot be run, so the first accept() must leave the dialog open; the second,
      // with the tool, may close it.
      refusedStaysOpen = d->isVisible();
      d->selectFile(QString::fromStdString(tool));
      static_cast<QDialog*>(d)->accept();
    });
    chooseFrom(page.programButton, ID_PROGRAM_OTHER);
    snapshot();
    programIconMade = iconId(page) >= 0x40000000u;
    chooseFrom(page.actionButton, ID_ACTION_NOTHING);
    snapshot();
    // Again, and keep it this time; a closed menu changes nothing.
    chooseFrom(page.actionButton, ID_ACTION_OPENWITH);
    whenChooserOpens("pbFileDialog", [&](QFileDialog* d) {
      if (!d) return;
      d->selectFile(QString::fromStdString(tool));
      static_cast<QDialog*>(d)->accept();
    });
    chooseFrom(page.programButton, ID_PROGRAM_OTHER);
    chooseFrom(page.programButton, 0);
    whenChooserOpens("pbFolderDialog", [&](QFileDialog* d) {
      if (d) d->reject();
    });
    chooseFrom(page.folderButton, ID_FOLDER_OTHER);
    folderAfterCancel = textOf(page.folderButton);
    whenChooserOpens("pbFolderDialog", [&](QFileDialog* d) {
      if (!d) return;
      d->selectFile(QString::fromStdString(folder));
      static_cast<QDialog*>(d)->accept();
    });
    chooseFrom(page.folderButton, ID_FOLDER_OTHER);
    folderCaption = textOf(page.folderButton);
    page.save();
    sent = nextUpdate();
  });
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_FALSE(steps[0].programShown);
  EXPECT_EQ(steps[0].actionCaption, L"Nothing");
  EXPECT_EQ(steps[0].icon, pressbridge);
  EXPECT_TRUE(steps[1].programShown);
  EXPECT_EQ(steps[1].actionCaption, L"Open With");
  EXPECT_EQ(steps[1].programCaption, L"Default");
  EXPECT_EQ(steps[1].icon, pc);
  EXPECT_TRUE(refusedStaysOpen);
  // The button shows only the last part of the path, while "actionParam" carries the full path.
  // The folder button differs: its caption is the whole path.
  EXPECT_EQ(steps[2].programCaption, L"record tool");
  EXPECT_TRUE(programIconMade);
  EXPECT_FALSE(steps[3].programShown);
  EXPECT_EQ(steps[3].actionCaption, L"Nothing");
  EXPECT_EQ(steps[3].icon, pressbridge);
  EXPECT_EQ(folderAfterCancel, L"Default");
  EXPECT_EQ(folderCaption, ustring(folder).wide);
  ASSERT_TRUE(sent.isObject());
  EXPECT_EQ(sent["action"].asInt(), 1);
  EXPECT_EQ(sent["actionParam"].asString(), tool);
  EXPECT_EQ(sent["directory"].asString(), folder);
  // The user's choice is in the program's own row too.
  auto stored = model::printer::findByUUID(uuid);
  // Ends the test if no row has this uuid, before the pointer is followed below.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->action, 1);
  EXPECT_EQ(std::string(stored->actionParam.utf8()), tool);
  EXPECT_EQ(std::string(stored->directory.utf8()), folder);
}

// Switching printers in edit mode acts as Save for the printer being edited. The second printer
// must keep its own name and colour value, and the page must be back in view mode.
TEST_F(detailsPage, anotherPrinterWhileEditingSavesTheEditToTheFirst) {
  ASSERT_TRUE(service.listening);
  auto first = colorPrinter(), second = monoPrinter();
  Json::Value sent;
  std::wstring shown;
  std::vector<row> rows;
  bool viewMode = false;
  run([&](CPressbridgeDlg&, CGeneralSettings& page) {
    page.setPrinter(first);
    page.beginEdit();
    type(page.nameEdit, "Renamed");
    page.attributes.SetCheck(1, FALSE);
    NMLISTVIEW change{};
    change.hdr = {page.attributes.m_hWnd, IDC_GENERAL_ATTRIBUTES, LVN_ITEMCHANGED};
    change.iItem = 1;
    page.SendMessage(WM_NOTIFY, IDC_GENERAL_ATTRIBUTES, reinterpret_cast<LPARAM>(&change));
    // No save() is called in this test, so the update read next must come from setPrinter()
    // itself, and has to carry the first printer's uuid.
    page.setPrinter(second);
    sent = nextUpdate();
    shown = textOf(page.nameStatic);
    rows = rowsOf(page);
    viewMode = !page.editing && visible(page.nameStatic);
  });
  EXPECT_EQ(sent["uuid"].asString(), first->uuid);
  EXPECT_EQ(sent["displayName"].asString(), "\xEE\x85\x8E" "Renamed");
  EXPECT_EQ(sent["color"].asInt(), 8);
  EXPECT_EQ(second->displayName, "\xEE\x85\x8E" "pressbridge-mono @ host");
  EXPECT_EQ(second->color, 0);
  EXPECT_EQ(shown, L"pressbridge-mono @ host");
  EXPECT_EQ(rows, (std::vector<row>{{0, false, L""}, {1, false, L""}, {5, true, L"Letter"}}));
  EXPECT_TRUE(viewMode);
}

// The rows must be right as soon as setPrinter() returns, even with another page in front, and
// still be right when the page comes back.
TEST_F(detailsPage, rowsFollowThePrinterSelectedWhileAnotherPageShows) {
  ASSERT_TRUE(service.listening);
  std::vector<row> whileHidden, shownAgain;
  std::wstring name;
  run([&](CPressbridgeDlg& window, CGeneralSettings& page) {
    page.setPrinter(colorPrinter());
    // A failed ASSERT in the body leaves only the lambda. The vectors then stay empty and the
    // comparisons after run() fail as well.
    ASSERT_TRUE(window.sheet.SetActivePage(&window.securityPage));
    page.setPrinter(monoPrinter());
    whileHidden = rowsOf(page);
    ASSERT_TRUE(window.sheet.SetActivePage(&page));
    shownAgain = rowsOf(page);
    name = textOf(page.nameStatic);
  });
  const std::vector<row> mono{{0, false, L""}, {1, false, L""}, {5, true, L"Letter"}};
  EXPECT_EQ(whileHidden, mono);
  EXPECT_EQ(shownAgain, mono);
  EXPECT_EQ(name, L"pressbridge-mono @ host");
}

TEST_F(detailsPage, activePageShowsEditAndHidesTheOtherButtons) {
  ASSERT_TRUE(service.listening);
  bool editShown = false, othersHidden = false;
  run([&](CPressbridgeDlg& window, CGeneralSettings& page) {
    // Puts these buttons into the reverse of the wanted state, then leaves the page and enters it
    // again, so the final state has to come from the switch of pages.
    window.saveButton.ShowWindow(SW_SHOW);
    window.addUserButton.ShowWindow(SW_SHOW);
    window.editButton.ShowWindow(SW_HIDE);
    ASSERT_TRUE(window.sheet.SetActivePage(&window.securityPage));
    ASSERT_TRUE(window.sheet.SetActivePage(&page));
    editShown = visible(window.editButton);
    othersHidden = !visible(window.saveButton) && !visible(window.cancelButton) && !visible(window.addUserButton) &&
                   !visible(window.removeUserButton);
  });
  EXPECT_TRUE(editShown);
  EXPECT_TRUE(othersHidden);
}

TEST_F(detailsPage, badDisplayNamesAndNoPapers) {
  ASSERT_TRUE(service.listening);
  const std::string longName = "\xEE\x80\x8C" + std::string(300, 'n');
  // The first three bytes, or fewer in a shorter name, are kept as the symbol and the rest is the
  // name shown. "ab" therefore shows nothing and becomes "abX" when renamed. Each undecodable byte
  // after the symbol shows as one U+FFFD, and 300 characters are shown uncut.
  struct {
    const char* name;
    std::string displayName;
    std::wstring shown;
    std::string saved;  // after renaming to "X"
  } cases[] = {
      {"empty", "", L"", "X"},
      {"two bytes", "ab", L"", "abX"},
      {"the symbol alone", "\xEE\x80\x8C", L"", "\xEE\x80\x8CX"},
      {"bad UTF-8 after the symbol", "\xEE\x80\x8C\xFF\xFE", L"\xFFFD\xFFFD", "\xEE\x80\x8CX"},
      {"300 characters", longName, std::wstring(300, L'n'), "\xEE\x80\x8CX"},
  };
  std::vector<std::wstring> shown;
  std::vector<std::string> saved;
  std::vector<size_t> rowCounts;
  run([&](CPressbridgeDlg&, CGeneralSettings& page) {
    for (const auto& c : cases) {
      auto p = virtualPrinter();
      p->displayName = c.displayName;
      p->media.clear();
      page.setPrinter(p);
      shown.push_back(textOf(page.nameStatic));
      rowCounts.push_back(rowsOf(page).size());
      page.beginEdit();
      type(page.nameEdit, "X");
      page.save();
      // If no update comes, the null value yields an empty string here, which matches none of the
      // expected names.
      saved.push_back(nextUpdate()["displayName"].asString());
    }
  });
  ASSERT_EQ(shown.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(shown[i], cases[i].shown);
    EXPECT_EQ(saved[i], cases[i].saved);
    EXPECT_EQ(rowCounts[i], 2u);  // the two headers only
  }
}

}  // namespace
