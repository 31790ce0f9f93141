// The security page and the Add User dialog in the connected window, with
// a test peer in the service's place: what the page shows, what each
// change sends, and the people the dialog offers.
#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/CEditACL.h"
#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "data/printer.h"
#include "platform/netapi32/people.h"
#include "tests/client/connected_window.h"
#include "tests/client/desktop_support.h"
#include "user32/window.h"
#include "mfc/listview.h"

using desktoptest::peer;
using desktoptest::waitFor;
using pressbridge::smart_ptr;
using pressbridge::model::printer;

namespace {

// The tests put a printer on the security page, change its user list through the page or the Add
// User dialog, and read from a test peer what was sent. A change does not alter the page by
// itself: a test plays the service's answer with confirm, which loads the sent update into a new
// printer and refreshes the page. Where a test expects silence, it waits a short while for a
// message that should not come. Modal dialogs are worked from timers armed before they open. The
// last test runs the dialog alone, with no window or peer.
std::vector<std::wstring> rows(CListCtrl& list) {
  std::vector<std::wstring> names;
  for (int i = 0; i < list.GetItemCount(); ++i) names.push_back(list.GetItemText(i, 1));
  return names;
}

// Widens byte by byte without decoding, so it suits ASCII names only; a UTF-8 letter of two bytes
// would become two characters.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The empty list may be left out.
Json::Value aclOf(const Json::Value& update) {
  // On a const value, a missing key reads as null and is not added to the message. An update
  // without "acl" therefore compares equal to one with an empty array.
  const Json::Value& acl = update["params"][0]["acl"];
  return acl.isNull() ? Json::Value(Json::arrayValue) : acl;
}

class securityPage : public ::testing::Test {
 protected:
  // Runs once, before the first window of the suite, so the tests share one sandbox.
  static void SetUpTestSuite() { desktoptest::makeSandbox("security"); }

  // The body runs in the connected window, the security page shown.
  static void runConnected(peer& service, const std::function<void(CPressbridgeDlg&)>& body) {
    desktoptest::runConnected(
        service,
        [](CPressbridgeDlg& window) {
          // This preparation comes before the body, because the buttons and the list that the
          // tests look at belong to the active page.
          window.sheet.SetActivePage(&window.securityPage);
          ASSERT_TRUE(window.securityPage.active);
        },
        body);
  }

  // Makes a new printer each time with the same uuid, so no list carries over from one case to the
  // next.
  static smart_ptr<printer> makePrinter(std::list<std::string> acl) {
    smart_ptr<printer> p(new printer());
    p->uuid = "5a0e2c1e-0000-4000-8000-000000000107";
    p->displayName = "pressbridge-color";
    p->acl = std::move(acl);
    return p;
  }

  // The service's notification of the printer: the page shows what it got.
  static void confirm(CPressbridgeDlg& window, const Json::Value& update) {
    // Built from the JSON that was sent, not from the test's own printer, so the page shows only
    // what really travelled.
    smart_ptr<printer> stored(new printer());
    stored->fromJSON(update["params"][0]);
    window.securityPage.printer = stored;
    window.securityPage.refresh();
  }

  // Nothing more arrives for a while.
  static bool quiet(peer& service) {
    // Waits the full 300 ms when all is well. A message that does arrive is taken from the peer
    // and lost to later reads.
    Json::Value m;
    return !service.next(m, 300);
  }
};

TEST_F(securityPage, everyoneThenTheAddedUserThenEveryoneAgain) {
  peer service;
  ASSERT_TRUE(service.listening);
  runConnected(service, [&](CPressbridgeDlg& window) {
    CSecuritySettings& page = window.securityPage;
    EXPECT_TRUE(window.addUserButton.IsWindowVisible());
    EXPECT_TRUE(window.removeUserButton.IsWindowVisible());
    EXPECT_FALSE(window.editButton.IsWindowVisible());
    EXPECT_FALSE(window.saveButton.IsWindowVisible());

    // refresh shows whatever printer the page holds, so the printer is set first.
    page.printer = makePrinter({});
    page.refresh();
    EXPECT_EQ(rows(page.list), std::vector<std::wstring>{L"Everyone"});
    // "Everyone" is selected although it stands for an empty list, so the remove button must go by
    // the list and not by the selection alone.
    EXPECT_EQ(page.list.GetNextItem(-1, LVNI_SELECTED), 0);
    // A person's row: the measured height and 20 more, at least the 36 of
    // its image list.
    auto* tree = static_cast<QTreeWidget*>(page.list.widget());
    EXPECT_EQ(page.list.rowHeight(), std::max(36, pb::mfc::defaultItemHeight(tree) + 20));
    EXPECT_FALSE(window.removeUserButton.IsWindowEnabled());
    EXPECT_TRUE(window.addUserButton.IsWindowEnabled());

    page.addUser(L"alice");
    Json::Value update;
    // next fills update, which confirm later hands back to the page as the service's answer.
    ASSERT_TRUE(service.next(update));
    EXPECT_EQ(update["method"], "updatePrinter");
    EXPECT_EQ(aclOf(update), peer::array({"alice"}));
    EXPECT_TRUE(quiet(service));
    // Only the service's confirmation changes the list.
    EXPECT_EQ(rows(page.list), std::vector<std::wstring>{L"Everyone"});
    confirm(window, update);
    EXPECT_EQ(rows(page.list), std::vector<std::wstring>{L"alice"});
    // The removal that follows selects no row itself; it relies on refresh having selected
    // "alice".
    EXPECT_TRUE(window.removeUserButton.IsWindowEnabled());

    // "-" on the last name: the empty list, and "Everyone" once confirmed.
    window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_REMOVEUSER, BN_CLICKED), 0);
    ASSERT_TRUE(service.next(update));
    EXPECT_EQ(update["method"], "updatePrinter");
    EXPECT_TRUE(aclOf(update).empty());
    EXPECT_TRUE(quiet(service));
    confirm(window, update);
    EXPECT_EQ(rows(page.list), std::vector<std::wstring>{L"Everyone"});
    EXPECT_FALSE(window.removeUserButton.IsWindowEnabled());
  });
}

// Each add or remove sends exactly one update with the whole list.
TEST_F(securityPage, eachChangeSendsOneUpdateWithTheWholeList) {
  peer service;
  ASSERT_TRUE(service.listening);
  runConnected(service, [&](CPressbridgeDlg& window) {
    CSecuritySettings& page = window.securityPage;
    // Each case gives the list before, the action and the list expected on the wire. Nothing is
    // confirmed, so the expected list comes from before and one action.
    struct {
      const char* what;
      std::list<std::string> before;
      std::function<void()> act;
      Json::Value sent;  // null: nothing is sent
    } cases[] = {
        {"a name already listed is added again", {"alice"}, [&] { page.addUser(L"alice"); },
         peer::array({"alice", "alice"})},
        {"a name as UTF-8", {"bob"}, [&] { page.addUser(L"j\u00fcrgen"); }, peer::array({"bob", "j\xc3\xbcrgen"})},
        {"an empty name is ignored", {}, [&] { page.addUser(L""); }, Json::Value()},
        {"the selected one of three goes",
         {"a", "b", "c"},
         [&] {
           // Row 1 is "b", so "a" and "c" stay, in their order.
           page.list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
           page.removeSelectedUser();
         },
         peer::array({"a", "c"})},
        {"no selection: the list stays, still sent",
         {"a", "b"},
         [&] {
           // State 0 under the selected mask takes away the selection that refresh gave row 0.
           page.list.SetItemState(0, 0, LVIS_SELECTED);
           page.removeSelectedUser();
         },
         peer::array({"a", "b"})},
        {"\"Everyone\" is never a name",
         {},
         [&] {
           // The "Everyone" row loses its selection and the remove still sends an update. Its list
           // is an empty array, which is not the null that marks silence.
           page.list.SetItemState(0, 0, LVIS_SELECTED);
           page.removeSelectedUser();
         },
         Json::Value(Json::arrayValue)},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      page.printer = makePrinter(c.before);
      page.refresh();
      c.act();
      // isNull is false for an empty array, so an expected empty list goes on to the checks below.
      if (c.sent.isNull()) {
        EXPECT_TRUE(quiet(service));
        continue;
      }
      Json::Value update;
      ASSERT_TRUE(service.next(update));
      EXPECT_EQ(update["method"], "updatePrinter");
      EXPECT_EQ(aclOf(update), c.sent);
      EXPECT_EQ(update["params"][0]["uuid"], page.printer->uuid);
      // Proves there was one update only, and leaves no message behind for the next case to read
      // as its own.
      EXPECT_TRUE(quiet(service));
    }
  });
}

// "+" offers the people of the computer, the first preselected; OK sends
// the chosen name, Cancel nothing; OK is off while nothing is chosen.
TEST_F(securityPage, addUserOffersThePeopleAndSendsTheChoice) {
  // Without root the test is skipped, not failed, as the accounts could not be made.
  if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
  people::fixture made;
  ASSERT_TRUE(made.made);
  peer service;
  ASSERT_TRUE(service.listening);
  runConnected(service, [&](CPressbridgeDlg& window) {
    window.securityPage.printer = makePrinter({});
    window.securityPage.refresh();
    // Cancel goes first. As it must send nothing, the OK round starts from the same empty list.
    for (bool ok : {false, true}) {
      SCOPED_TRACE(ok);
      std::vector<std::wstring> offered;
      int selected = -1, rowHeight = 0, plainHeight = 0;
      bool okOnAtStart = false, okOffWithoutChoice = true, found = false;
      // Armed before the button message, which returns only when the dialog has closed; the locals
      // it fills are therefore alive while it runs.
      QTimer::singleShot(100, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
          // Several top-level windows can exist at once, so the dialog is known by its title and
          // by being visible.
          if (top->windowTitle() != "Add User" || !top->isVisible()) continue;
          found = true;
          auto* list = top->findChild<QTreeWidget*>();
          QPushButton* okButton = nullptr;
          for (QPushButton* b : top->findChildren<QPushButton*>())
            if (b->text() == "OK") okButton = b;
          if (!list || !okButton) return;
          for (int i = 0; i < list->topLevelItemCount(); ++i) {
            // Column 1 holds the name, as in the page's own list.
            offered.push_back(list->topLevelItem(i)->text(1).toStdWString());
            if (list->topLevelItem(i)->isSelected()) selected = i;
          }
          if (list->topLevelItemCount() > 0) {
            rowHeight = list->visualItemRect(list->topLevelItem(0)).height();
            plainHeight = pb::mfc::defaultItemHeight(list);
          }
          // The order matters: the button is read with the preselection, then with none, and only
          // then is a person chosen, so that OK can be clicked.
          okOnAtStart = okButton->isEnabled();
          list->clearSelection();
          okOffWithoutChoice = !okButton->isEnabled();
          // The second person, chosen by the user.
          for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(1).toStdWString() == wide(made.user()))
              list->topLevelItem(i)->setSelected(true);
          if (ok)
            okButton->click();
          else
            ::SendMessageW(pb::user::handleOf(top), WM_COMMAND, IDCANCEL, 0);
        }
      });
      window.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ADDUSER, BN_CLICKED), 0);
      // If the dialog was not found, the values below would only be their start values, so the
      // test stops.
      ASSERT_TRUE(found);
      auto count = [&](const std::string& name) { return std::count(offered.begin(), offered.end(), wide(name)); };
      // A person must be offered exactly once and any other account not at all, so duplicates fail
      // too.
      for (const people::account& a : made.accounts) EXPECT_EQ(count(a.name), a.person ? 1 : 0) << a.name;
      EXPECT_EQ(std::count(offered.begin(), offered.end(), L"root"), 0);
      EXPECT_EQ(selected, 0);
      // A plain height of 15 gives 35 and is raised to 36; a plain height of 17 gives 37.
      EXPECT_EQ(rowHeight, std::max(36, plainHeight + 20));
      EXPECT_TRUE(okOnAtStart);
      EXPECT_TRUE(okOffWithoutChoice);
      if (!ok) {
        EXPECT_TRUE(quiet(service));
        continue;
      }
      Json::Value update;
      ASSERT_TRUE(service.next(update));
      EXPECT_EQ(update["method"], "updatePrinter");
      // The printer's list was empty, so the whole list sent is the chosen name alone.
      EXPECT_EQ(aclOf(update), peer::array({made.user()}));
    }
  });
}

// The dialog's choice follows the selection; the first person comes
// preselected as its choice.
TEST_F(securityPage, theChoiceFollowsTheSelection) {
  if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
  people::fixture made;
  ASSERT_TRUE(made.made);
  CEditACL dialog;
  std::wstring first, afterClick;
  std::wstring firstRow;
  // The list and the choice are read while the dialog is up, since DoModal blocks until EndDialog.
  QTimer::singleShot(100, [&] {
    first = dialog.selectedUser;
    firstRow = dialog.list.GetItemText(0, 1);
    for (int i = 0; i < dialog.list.GetItemCount(); ++i)
      if (dialog.list.GetItemText(i, 1) == wide(made.admin())) dialog.list.SetItemState(i, LVIS_SELECTED, LVIS_SELECTED);
    afterClick = dialog.selectedUser;
    // The value given here is what DoModal returns, which the test checks.
    dialog.EndDialog(IDCANCEL);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_FALSE(first.empty());
  // Ties the choice to the row on top, whatever other accounts the computer has.
  EXPECT_EQ(first, firstRow);
  EXPECT_EQ(afterClick, wide(made.admin()));
}

}  // namespace
