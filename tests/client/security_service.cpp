// The security page against the real service: the person chosen in Add
// User reaches the printer's stored row, and "-" empties it again; the
// page shows what the service sends back.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "data/printer.h"
#include "tests/client/desktop_support.h"
#include "tests/client/service_sandbox.h"
#include "platform/netapi32/people.h"

using pressbridge::smart_ptr;
using pressbridge::model::printer;

using desktoptest::waitFor;

namespace {

// The main window, keeping what the service reports of one printer and
// showing it on the security page, as the printer list does for its
// selected row.
class observingWindow : public CPressbridgeDlg {
 public:
  // Takes the place of the base window's handling and does not call it. Printers other than the
  // watched one are passed over, so they neither count as notices nor disturb the page.
  void printersWereUpdated(const pressbridge::printer_list& printers) override {
    for (const smart_ptr<printer>& p : printers)
      if (p && p->uuid == watched) {
        acls.push_back(p->acl);
        // Counted before the page is refreshed, but a wait that runs in the same thread sees both
        // done, as this method finishes first.
        ++notices;
        securityPage.printer = p;
        securityPage.refresh();
      }
  }
  // Has to be set before the service reports the printer, or that notice is missed.
  std::string watched;
  int notices = 0;
  std::vector<std::list<std::string>> acls;  // the service's row, notice by notice
};

// One service process serves the whole suite. It is started before the first test and deleted
// after the last, and started tells each test whether that worked.
class securityService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { started = desktoptest::startServiceAndDesktop(service); }
  static void TearDownTestSuite() { delete service; }

  static inline integration::serviceProcess* service = nullptr;
  static inline bool started = false;
};

std::vector<std::wstring> rows(CListCtrl& list) {
  std::vector<std::wstring> names;
  for (int i = 0; i < list.GetItemCount(); ++i) names.push_back(list.GetItemText(i, 1));
  return names;
}

TEST_F(securityService, theChosenPersonReachesTheStoredRowAndGoesAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
  // Checked before the accounts are made; the service's log is shown as the reason.
  ASSERT_TRUE(started) << service->logText();
  people::fixture made;
  ASSERT_TRUE(made.made);
  auto* window = new observingWindow();
  window->watched = "7c1d5b0e-5a9f-4c36-9d1b-securitypage";
  theApp.m_pMainWnd = window;
  bool connected = false, published = false, added = false, removed = false;
  std::wstring chosen;
  std::vector<std::wstring> before, withUser, afterRemove;
  bool removeEnabledWithUser = false;
  QTimer::singleShot(0, [&] {
    // An ASSERT returns from the function it stands in. The inner function confines that return,
    // so the quit below is posted even after a failure and DoModal ends.
    [&] {
      connected = waitFor([&] { return !window->connecting; }, 10000);
      ASSERT_TRUE(connected);
      window->sheet.SetActivePage(&window->securityPage);
      // Only these fields are set and the user list stays empty, so the first notice should show
      // "Everyone".
      smart_ptr<printer> own(new printer());
      own->uuid = window->watched;
      own->displayName = "Security Test";
      own->action = pressbridge::model::actionKeep;
      window->updatePrinterFromPage(own, [](int) {});
      published = waitFor([&] { return window->notices >= 1; }, 5000);
      ASSERT_TRUE(published) << service->logText();
      before = rows(window->securityPage.list);

      // Armed before Add User opens, as the message that opens it blocks until OK is clicked.
      QTimer::singleShot(100, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) return;
        auto* list = dialog->findChild<QTreeWidget*>();
        // The condition also tests list, so a dialog without one is passed over. chosen then stays
        // empty and fails its check.
        for (int i = 0; list && i < list->topLevelItemCount(); ++i)
          if (list->topLevelItem(i)->text(1).toStdWString() == std::wstring(made.user().begin(), made.user().end())) {
            list->clearSelection();
            list->topLevelItem(i)->setSelected(true);
            chosen = list->topLevelItem(i)->text(1).toStdWString();
          }
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
          if (b->text() == "OK") b->click();
      });
      // The count is taken before the change, so a quick answer is not missed: with 1 seen, the
      // wait ends at 2.
      const int seen = window->notices;
      window->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ADDUSER, BN_CLICKED), 0);
      added = waitFor([&] { return window->notices > seen; }, 5000);
      withUser = rows(window->securityPage.list);
      removeEnabledWithUser = window->removeUserButton.IsWindowEnabled();

      const int seenAgain = window->notices;
      // No row is selected here; the removal acts on the one that the refresh after the last
      // notice left selected.
      window->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_REMOVEUSER, BN_CLICKED), 0);
      removed = waitFor([&] { return window->notices > seenAgain; }, 5000);
      afterRemove = rows(window->securityPage.list);
    }();
    // Reached on success and failure alike.
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
  ASSERT_TRUE(connected) << service->logText();
  ASSERT_TRUE(published);
  EXPECT_EQ(before, std::vector<std::wstring>{L"Everyone"});
  EXPECT_FALSE(chosen.empty());
  EXPECT_TRUE(added) << service->logText();
  EXPECT_EQ(withUser, std::vector<std::wstring>{chosen});
  EXPECT_TRUE(removeEnabledWithUser);
  EXPECT_TRUE(removed) << service->logText();
  EXPECT_EQ(afterRemove, std::vector<std::wstring>{L"Everyone"});
  // The service's row: none, the person, none again.
  const std::string person = made.user();
  // Compares the whole sequence, so a surplus notice would add a fourth entry and fail, even if
  // the page looked right.
  EXPECT_EQ(window->acls, (std::vector<std::list<std::string>>{{}, {person}, {}}));
}

}  // namespace
