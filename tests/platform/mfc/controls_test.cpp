// The menu button, data exchange with the pages' transfers, and list
// columns changed at run time.
#include <afxwin.h>
#include <afxcmn.h>
#include <afxmenubutton.h>
#include <winres.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mfc/mfc_support.h"
#include "user32/window.h"

using mfctest::choose;
using mfctest::waitFor;
using pb::res::control;

namespace {

// Ids of the registered resources, of the controls and of the menu commands. Both page templates
// reuse editId, which works because a control id has to be unique only within its own dialog.
enum : UINT {
  hostTemplate = 9001, pageA = 9002, pageB = 9003, menuId = 9010,
  buttonId = 100, staticId = 101, editId = 102, listId = 103, pictureId = 104,
  commandOne = 32001, commandTwo = 32002,
};

// Registers the dialogs, the menu and the image from the constructor of a global object, so they
// exist before any test runs and no test has to set them up.
struct registration {
  registration() {
    constexpr DWORD shown = WS_CHILD | WS_VISIBLE;
    pb::res::addDialog({hostTemplate, 300, 200, L"Host", L"MS Shell Dlg", 8, WS_POPUP | WS_CAPTION | WS_VISIBLE, 0,
                        {{control::button, buttonId, L"Choose", 10, 10, 120, 14, shown},
                         {control::text, staticId, L"", 10, 30, 120, 9, shown},
                         {control::edit, editId, L"", 10, 44, 120, 13, shown},
                         {control::listview, listId, nullptr, 10, 60, 200, 100, shown},
                         {control::picture, pictureId, nullptr, 220, 10, 30, 30, shown}}});
    pb::res::addDialog({pageA, 150, 80, L"A", L"MS Shell Dlg", 8, WS_CHILD, 0, {{control::edit, editId, L"", 5, 5, 100, 13, shown}}});
    pb::res::addDialog({pageB, 150, 80, L"B", L"MS Shell Dlg", 8, WS_CHILD, 0, {{control::edit, editId, L"", 5, 5, 100, 13, shown}}});
    // The commands sit one level down, under "Popup", so a test has to take GetSubMenu(0) to get
    // the menu to show.
    pb::res::addMenu(menuId, {{L"Popup", 0, {{L"One", commandOne, {}}, {nullptr, 0, {}}, {L"Two", commandTwo, {}}}}});
    // Opaque red in ARGB order, one value per pixel of a 16 x 16 image.
    std::vector<uint32_t> red(16 * 16, 0xFFFF0000);
    pb::res::addImage(9020, 16, 16, red);
  }
} registered;

// A dialog whose body runs on its own modal loop, then ends it.
class host : public CDialog {
 public:
  host() : CDialog(hostTemplate) {}
  std::function<void(host&)> body;
  std::vector<int> clicks;  // the menu button's result at each click notification
  CMFCMenuButton button;
  CStatic label, picture;
  CListCtrl list;
  std::wstring labelText = L"from the member", editText;
  // Runs in both directions: the DDX_Control lines tie the members to their controls, and the
  // DDX_Text lines copy text to or from the controls as the direction of the exchange says.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Control(dx, buttonId, button);
    DDX_Control(dx, staticId, label);
    DDX_Control(dx, pictureId, picture);
    DDX_Control(dx, listId, list);
    DDX_Text(dx, staticId, labelText);
    DDX_Text(dx, editId, editText);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // Queued, so the body runs only after OnInitDialog has returned and the modal loop turns.
    // EndDialog follows the body directly, which lets DoModal return even if an ASSERT left the
    // body early.
    QTimer::singleShot(0, [this] {
      body(*this);
      EndDialog(IDOK);
    });
    return TRUE;
  }
  // Stores the result at the moment of the notification, so the list shows both how many arrived
  // and which command each one carried.
  void OnButton() { clicks.push_back(button.m_nMenuResult); }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(host, CDialog)
ON_BN_CLICKED(buttonId, OnButton)
END_MESSAGE_MAP()

void run(host& h, std::function<void(host&)> body) {
  // Has to come before DoModal, which needs the application running. The call then blocks until
  // the body is done, so bodies may capture the test's locals by reference.
  mfctest::start();
  h.body = std::move(body);
  h.DoModal();
}

QWidget* widgetOf(const CWnd& w) { return static_cast<QWidget*>(w.widget()); }

TEST(menuButton, clickOnlyAfterAChoiceAndTheMenuBelow) {
  host h;
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenuW(menuId));
  QRect popupAt, buttonAt;
  bool noMenuNoClick = false;
  QString style;
  run(h, [&](host& h) {
    auto* push = qobject_cast<QPushButton*>(widgetOf(h.button));
    ASSERT_NE(push, nullptr);
    // Without a menu a click does nothing at all.
    push->click();
    // The menu handle is still unset here, so neither a notification nor a result may have come
    // from the click.
    noMenuNoClick = h.clicks.empty() && h.button.m_nMenuResult == 0;
    // The handle belongs to the menu object declared outside the body, which outlives the dialog.
    h.button.m_hMenu = menu.GetSubMenu(0)->m_hMenu;
    h.button.m_nAlignStyle = CMFCButton::ALIGN_LEFT;
    struct step {
      UINT choice;
    } steps[] = {{0}, {commandTwo}, {commandOne}};
    // A choice of 0 closes the menu without a command, so three clicks make only two
    // notifications.
    for (const step& s : steps) {
      // Must be queued before the click, because click does not return while the menu is open; the
      // timer fires inside the menu's own loop. The step is captured by value, since it belongs to
      // the loop.
      QTimer::singleShot(50, [&, s] {
        if (auto* open = QApplication::activePopupWidget()) {
          popupAt = open->geometry();
          buttonAt = QRect(push->mapToGlobal(QPoint(0, 0)), push->size());
        }
        choose(s.choice);
      });
      push->click();
    }
    // Polls for up to 2 s, as the style may be applied later than the member was set.
    waitFor([&] { return push->styleSheet().contains("text-align: left"); }, 2000);
    style = push->styleSheet();
  });
  EXPECT_TRUE(noMenuNoClick);
  // The closed menu made no notification; each choice made one.
  EXPECT_EQ(h.clicks, (std::vector<int>{commandTwo, commandOne}));
  // QRect::bottom is the last row inside the rectangle, so one more is the first row below the
  // button.
  EXPECT_EQ(popupAt.top(), buttonAt.bottom() + 1);
  EXPECT_EQ(popupAt.left(), buttonAt.left());
  EXPECT_TRUE(style.contains("text-align: left")) << style.toStdString();
}

TEST(dataExchange, membersToControlsAndBack) {
  host h;
  std::wstring shown, read;
  bool attached = false;
  run(h, [&](host& h) {
    // OnInitDialog showed the members and took the controls over.
    shown = h.label.GetWindowTextW();
    // The permanent map must give the member objects themselves and not temporary wrappers around
    // the same handles.
    attached = CWnd::FromHandlePermanent(h.GetDlgItemHwnd(staticId)) == &h.label &&
               CWnd::FromHandlePermanent(h.GetDlgItemHwnd(buttonId)) == &h.button;
    qobject_cast<QLineEdit*>(widgetOf(*h.GetDlgItem(editId)))->setText("typed");
    // TRUE copies from the controls into all the members, labelText included. That is why "again"
    // is assigned only afterwards: this call would overwrite it.
    h.UpdateData(TRUE);
    read = h.editText;
    h.labelText = L"again";
    h.UpdateData(FALSE);
    shown += L"|" + h.label.GetWindowTextW();
  });
  EXPECT_TRUE(attached);
  EXPECT_EQ(shown, L"from the member|again");
  EXPECT_EQ(read, L"typed");
}

// Records activation calls in order and can refuse to be left, so a test can see what a sheet asks
// of its pages and when.
class page : public CPropertyPage {
 public:
  explicit page(UINT id) : CPropertyPage(id) {}
  std::wstring text;
  std::vector<std::string> calls;
  bool mayLeave = true;
  void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, editId, text); }
  BOOL OnSetActive() override {
    calls.push_back("set");
    return CPropertyPage::OnSetActive();
  }
  BOOL OnKillActive() override {
    calls.push_back("kill");
    // The attempt is already recorded, but the base class is not reached, so a refused leave skips
    // whatever it does on leaving.
    if (!mayLeave) return FALSE;
    return CPropertyPage::OnKillActive();
  }
  QLineEdit* edit() { return qobject_cast<QLineEdit*>(static_cast<QWidget*>(GetDlgItem(editId)->widget())); }
};

// Follows text through the sheet: a page shows its members when it becomes active and reads its
// controls back when it is left. Page a is entered and left twice. Page b is too, and is then
// asked twice more while it refuses, which explains its five entries.
TEST(propertyPages, shownAndLeftWithTheirTransfers) {
  host h;
  // Declared outside the body, so the pages outlive the sheet that is local to it.
  page a(pageA), b(pageB);
  a.text = L"first";
  QString firstShown, shownAgain;
  std::wstring readBack;
  int tabWhenRefused = -1;
  std::vector<std::string> bCalls;
  run(h, [&](host& h) {
    CPropertySheet sheet;
    sheet.AddPage(&a);
    sheet.AddPage(&b);
    ASSERT_TRUE(sheet.Create(&h, WS_CHILD | WS_VISIBLE));
    auto* tabs = qobject_cast<QTabWidget*>(static_cast<QWidget*>(sheet.widget()));
    firstShown = a.edit()->text();
    a.edit()->setText("typed");
    tabs->setCurrentIndex(1);  // as a click on the tab
    readBack = a.text;
    // Changed while the page is hidden, so the new text can reach the control only through the
    // next activation.
    a.text = L"changed";
    ASSERT_TRUE(sheet.SetActivePage(&a));
    shownAgain = a.edit()->text();
    tabs->setCurrentIndex(1);
    b.mayLeave = false;
    // Page b refuses, so the tab widget must end up on index 1 again although it was told to move
    // to 0.
    tabs->setCurrentIndex(0);
    tabWhenRefused = tabs->currentIndex();
    // The programmatic way is refused too, and it adds the second of the two trailing "kill"
    // entries.
    EXPECT_FALSE(sheet.SetActivePage(&a));
    bCalls = b.calls;
    b.mayLeave = true;
  });
  EXPECT_EQ(firstShown, "first");
  EXPECT_EQ(readBack, L"typed");
  EXPECT_EQ(shownAgain, "changed");
  EXPECT_EQ(a.calls, (std::vector<std::string>{"set", "kill", "set", "kill"}));
  EXPECT_EQ(bCalls, (std::vector<std::string>{"set", "kill", "set", "kill", "kill"}));
  EXPECT_EQ(tabWhenRefused, 1);
}

// As in a window whose members are the sheet, then its pages: the pages
// go first, and the sheet after them must not reach them.
TEST(propertyPages, aSheetOutlivesItsPages) {
  host h;
  bool created = false;
  run(h, [&](host& h) {
    CPropertySheet sheet;
    auto a = std::make_unique<page>(pageA), b = std::make_unique<page>(pageB);
    sheet.AddPage(a.get());
    sheet.AddPage(b.get());
    created = sheet.Create(&h, WS_CHILD | WS_VISIBLE);
    auto* tabs = qobject_cast<QTabWidget*>(static_cast<QWidget*>(sheet.widget()));
    tabs->setCurrentIndex(1);
    // Page b is the active one, so the sheet has to cope with losing its current page before the
    // other goes.
    b.reset();
    a.reset();
    EXPECT_EQ(sheet.GetPageCount(), 0);
    EXPECT_EQ(sheet.GetActivePage(), nullptr);
  });
  EXPECT_TRUE(created);
}

// Inserts a column in front of existing ones and deletes it again, with check boxes on and off.
// Texts must move with their columns, while the check state and the item data stay with the row.
TEST(listColumns, insertedAndDeletedColumnsMoveTextsButNotTheRow) {
  host h;
  std::vector<std::wstring> afterInsert, afterDelete;
  DWORD_PTR dataAfterInsert = 0, dataAfterDelete = 0;
  bool checkedWithBoxes = false, boxGone = false;
  int filled = 0, viewport = 0;
  run(h, [&](host& h) {
    CListCtrl& list = h.list;
    list.InsertColumn(0, L"", LVCFMT_LEFT, 30);
    list.InsertColumn(1, L"", LVCFMT_LEFT, 50);
    for (int i = 0; i < 2; ++i) {
      list.InsertItem(i, (L"a" + std::to_wstring(i)).c_str());
      list.SetItemText(i, 1, (L"b" + std::to_wstring(i)).c_str());
      // Row 1 gets 8, the value expected after both the insertion and the deletion.
      list.SetItemData(i, 7 + i);
    }
    auto* tree = qobject_cast<QTreeWidget*>(widgetOf(list));
    // Reads the cells row by row from the Qt widget itself, so the comparison does not rely on the
    // list class under test.
    auto texts = [&] {
      std::vector<std::wstring> t;
      for (int r = 0; r < tree->topLevelItemCount(); ++r)
        for (int c = 0; c < tree->columnCount(); ++c) t.push_back(tree->topLevelItem(r)->text(c).toStdWString());
      return t;
    };
    list.SetExtendedStyle(list.GetExtendedStyle() | LVS_EX_CHECKBOXES);
    // The old columns 0 and 1 become 1 and 2, so "a0" moves from column 0 to column 1 and the new
    // first cell is empty.
    list.InsertColumn(0, L"", LVCFMT_LEFT, 24);
    list.SetCheck(1, TRUE);
    checkedWithBoxes = !list.GetCheck(0) && list.GetCheck(1);
    afterInsert = texts();
    dataAfterInsert = list.GetItemData(1);
    // On the last column this value means filling the rest of the width, so the three widths must
    // add up to the viewport.
    list.SetColumnWidth(2, LVSCW_AUTOSIZE_USEHEADER);
    filled = list.GetColumnWidth(0) + list.GetColumnWidth(1) + list.GetColumnWidth(2);
    viewport = tree->viewport()->width();
    list.SetExtendedStyle(list.GetExtendedStyle() & ~static_cast<DWORD>(LVS_EX_CHECKBOXES));
    list.DeleteColumn(0);
    // An invalid value means that the item has no check state at all, which is different from
    // being unchecked.
    boxGone = !tree->topLevelItem(1)->data(0, Qt::CheckStateRole).isValid();
    afterDelete = texts();
    dataAfterDelete = list.GetItemData(1);
  });
  EXPECT_TRUE(checkedWithBoxes);
  EXPECT_EQ(afterInsert, (std::vector<std::wstring>{L"", L"a0", L"b0", L"", L"a1", L"b1"}));
  EXPECT_EQ(dataAfterInsert, 8u);
  EXPECT_EQ(filled, viewport);
  EXPECT_TRUE(boxGone);
  EXPECT_EQ(afterDelete, (std::vector<std::wstring>{L"a0", L"b0", L"a1", L"b1"}));
  EXPECT_EQ(dataAfterDelete, 8u);
}

TEST(pictureControl, setIconShowsItAndReturnsThePrevious) {
  host h;
  // Starts as a value that is no real icon, so the comparison at the end cannot pass unless
  // SetIcon returned something.
  HICON first = nullptr, second = reinterpret_cast<HICON>(uintptr_t{1});
  bool drawn = false;
  run(h, [&](host& h) {
    HICON red = LoadIconW(nullptr, MAKEINTRESOURCEW(9020));
    first = h.picture.SetIcon(red);
    second = h.picture.SetIcon(red);
    auto* label = qobject_cast<QLabel*>(widgetOf(h.picture));
    // Looks at a pixel in the middle of the 16 x 16 image, away from its edges.
    drawn = label && label->pixmap().toImage().pixelColor(8, 8) == QColor(255, 0, 0);
  });
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, LoadIconW(nullptr, MAKEINTRESOURCEW(9020)));
  EXPECT_TRUE(drawn);
}

}  // namespace
