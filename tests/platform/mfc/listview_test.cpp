// The list view as owner-drawn lists use it: the custom-draw stages and
// their results, state images 1 and 2 as check boxes with LVN_ITEMCHANGED,
// selection notices, sorting, columns inserted and deleted at run time,
// the measured row height, and refused divider drags.
#include <afxwin.h>
#include <afxcmn.h>
#include <winres.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTreeWidget>

#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs one owner-drawn list in a dialog and checks it from two sides: through its CListCtrl calls
// and through the QTreeWidget beneath it, which takes the synthetic mouse and key events. SetUp
// builds a fresh dialog with two columns, 24 and 100 wide, and three rows. The list records draw
// stages, the dialog records state changes and height requests, and the tests compare these
// records with what they expect. Input events are sent synchronously, so their notices are there
// when the call returns, while layout and scroll bars may need the event loop first.
const UINT dialogId = 9100, listId = 9101;

// One LVN_ITEMCHANGED notice. A check box shows up in the two states as a state image number, a
// selection as LVIS_SELECTED.
struct change {
  int item;
  UINT oldState, newState;
};

// A list that draws its cells itself and records what it was asked.
class drawnList : public CListCtrl {
 public:
  // Grows with every paint and is not cleared, so counts must be taken before a second paint adds
  // its own entries.
  std::vector<std::pair<DWORD, int>> stages;  // stage, subitem
  // The answer to the cell stage: CDRF_SKIPDEFAULT leaves the handler's rectangle as the whole
  // cell, CDRF_DODEFAULT lets the control draw over it.
  LRESULT cellResult = CDRF_SKIPDEFAULT;
  // The answer to HDN_BEGINTRACK, where nonzero refuses the drag and 0 allows it.
  LRESULT trackResult = 0;
  COLORREF colour = RGB(200, 10, 10);

  // The header is a child of the list, so its notices arrive here and not at the dialog. Returning
  // TRUE ends the handling with the answer in result; other codes must still reach the base class,
  // or they would go unhandled.
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override {
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    if (header->code == HDN_BEGINTRACKW) {
      *result = trackResult;
      return TRUE;
    }
    return CListCtrl::OnNotify(wParam, lParam, result);
  }
  void OnCustomDraw(NMHDR* header, LRESULT* result) {
    auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
    stages.emplace_back(draw->nmcd.dwDrawStage, draw->iSubItem);
    // Finer stages come only when asked for. The control's stage asks for the rows and the row's
    // stage asks for the cells; without this answer the drawing below would never run.
    if (draw->nmcd.dwDrawStage != (CDDS_ITEMPREPAINT | CDDS_SUBITEM)) {
      *result = CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYSUBITEMDRAW;
      return;
    }
    HBRUSH brush = CreateSolidBrush(colour);
    // Rectangle outlines with the pen and fills with the brush, so both need the same colour for
    // the cell to be uniform.
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    HGDIOBJ oldBrush = SelectObject(draw->nmcd.hdc, brush), oldPen = SelectObject(draw->nmcd.hdc, pen);
    const RECT& r = draw->nmcd.rc;
    Rectangle(draw->nmcd.hdc, r.left, r.top, r.right, r.bottom);
    // The old objects go back first, because a brush or pen must not be deleted while it is
    // selected into a device context.
    SelectObject(draw->nmcd.hdc, oldBrush);
    SelectObject(draw->nmcd.hdc, oldPen);
    DeleteObject(brush);
    DeleteObject(pen);
    *result = cellResult;
  }
  DECLARE_MESSAGE_MAP()
};
// NM_CUSTOMDRAW is addressed to the parent; reflection hands it back to the list, which can then
// draw itself.
BEGIN_MESSAGE_MAP(drawnList, CListCtrl)
ON_NOTIFY_REFLECT(NM_CUSTOMDRAW, OnCustomDraw)
END_MESSAGE_MAP()

class listDialog : public CDialog {
 public:
  listDialog() : CDialog(dialogId) {}
  BOOL OnInitDialog() override {
    // Ties the C++ object to the control the template has already made. Until then the list's own
    // handlers are not reached.
    list.SubclassDlgItem(listId, this);
    return TRUE;
  }
  void OnChanged(NMHDR* header, LRESULT* result) {
    auto* n = reinterpret_cast<NMLISTVIEW*>(header);
    changes.push_back({n->iItem, n->uOldState, n->uNewState});
    *result = 0;
  }
  // Answers for the whole list at once: with LVS_OWNERDRAWFIXED all rows share one height, so one
  // request per dialog is expected.
  void OnMeasureItem(int id, MEASUREITEMSTRUCT* m) {
    ++measured;
    if (id == static_cast<int>(listId)) m->itemHeight = measureTo;
  }
  drawnList list;
  std::vector<change> changes;
  int measured = 0;
  // Static, so a height can be chosen before the dialog object exists.
  static inline UINT measureTo = 30;
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(listDialog, CDialog)
ON_NOTIFY(LVN_ITEMCHANGED, listId, OnChanged)
ON_WM_MEASUREITEM()
END_MESSAGE_MAP()

int sortByData(LPARAM a, LPARAM b, LPARAM) { return a < b ? -1 : a > b ? 1 : 0; }

class listView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static and writable, so the arguments outlive this call whatever the library keeps of them.
    // The array ends in a null pointer, as argv does.
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    AfxWinInit(1, argv);
    // The template must be registered before SetUp creates a dialog by this id.
    pb::res::addDialog({dialogId, 200, 150, L"List", L"MS Shell Dlg", 8, WS_CHILD, 0,
                        {{pb::res::control::listview, listId, nullptr, 0, 0, 200, 150,
                          WS_CHILD | WS_VISIBLE | LVS_OWNERDRAWFIXED}}});
  }
  void SetUp() override {
    dialog = std::make_unique<listDialog>();
    ASSERT_TRUE(dialog->Create(dialogId, nullptr));
    tree()->window()->resize(400, 300);
    tree()->window()->show();
    CListCtrl& l = dialog->list;
    l.InsertColumn(0, L"", LVCFMT_LEFT, 24);
    l.InsertColumn(1, L"", LVCFMT_LEFT, 100);
    // Set before the rows are inserted; they are then expected to start unchecked, with state
    // image 1.
    l.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    for (int i = 0; i < 3; ++i) {
      l.InsertItem(i, L"");
      l.SetItemText(i, 1, (L"row " + std::to_wstring(i)).c_str());
      // The values 10, 11 and 12 identify the rows independently of their text and columns.
      l.SetItemData(i, static_cast<DWORD_PTR>(10 + i));
    }
    // Drops the notices caused by the filling itself, so a test starts with an empty record.
    dialog->changes.clear();
  }
  // GoogleTest calls this even when an assertion in SetUp failed. The window goes while the dialog
  // object still exists.
  void TearDown() override {
    if (dialog) dialog->DestroyWindow();
  }
  QTreeWidget* tree() { return static_cast<QTreeWidget*>(dialog->list.widget()); }
  // grab renders the viewport at once, which sends the custom-draw notices before the picture is
  // returned.
  QImage paint() { return tree()->viewport()->grab().toImage(); }
  // Takes x in viewport coordinates and uses the middle of the row for y. With the first column 24
  // wide, x = 8 falls on the check box and x = 60 in the second column.
  void click(int item, int x) {
    QRect row = tree()->visualItemRect(tree()->topLevelItem(item));
    QPoint at(x, row.center().y());
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, at, tree()->viewport()->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(tree()->viewport(), &e);
    }
  }
  std::unique_ptr<listDialog> dialog;
};

TEST_F(listView, customDrawStagesAndSkipDefault) {
  QImage drawn = paint();
  auto& stages = dialog->list.stages;
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front().first, static_cast<DWORD>(CDDS_PREPAINT));
  int items = 0, cells = 0;
  for (auto& s : stages) {
    items += s.first == CDDS_ITEMPREPAINT;
    cells += s.first == (CDDS_ITEMPREPAINT | CDDS_SUBITEM);
  }
  EXPECT_EQ(items, 3);
  // Three rows of two columns make six cells.
  EXPECT_EQ(cells, 6);
  // Skipped: what the handler drew is all there is, text included.
  QRect row = tree()->visualItemRect(tree()->topLevelItem(1));
  // Samples 13 points from x = 30 to 114, all inside the second column, which spans 24 to 123.
  for (int x = 30; x < 120; x += 7) EXPECT_EQ(drawn.pixelColor(x, row.center().y()), QColor(200, 10, 10)) << x;
  // Not skipped: Qt draws the row's text over it.
  dialog->list.cellResult = CDRF_DODEFAULT;
  drawn = paint();
  bool overdrawn = false;
  // A single pixel of another colour in the second column is enough, so the check does not depend
  // on the font.
  for (int x = 24; x < 124; ++x)
    for (int y = row.top(); y < row.bottom(); ++y) overdrawn = overdrawn || drawn.pixelColor(x, y) != QColor(200, 10, 10);
  EXPECT_TRUE(overdrawn);
}

TEST_F(listView, checkBoxesAreStateImagesAndReportTheirChanges) {
  CListCtrl& l = dialog->list;
  EXPECT_EQ(l.GetItemState(0, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));
  EXPECT_FALSE(l.GetCheck(0));
  // The cases run in order and build on each other: SetCheck checks row 1, the click on its box
  // clears it, the click beside the box selects row 2, and Space then toggles that row.
  const struct {
    const char* name;
    std::function<void()> act;
    std::vector<change> expected;
  } cases[] = {
      {"SetCheck", [&] { l.SetCheck(1, TRUE); }, {{1, INDEXTOSTATEIMAGEMASK(1), INDEXTOSTATEIMAGEMASK(2)}}},
      {"SetCheck to the same state", [&] { l.SetCheck(1, TRUE); }, {}},
      {"a click on the box", [&] { click(1, 8); }, {{1, INDEXTOSTATEIMAGEMASK(2), INDEXTOSTATEIMAGEMASK(1)}}},
      {"a click beside the box", [&] { click(2, 60); }, {{2, 0, LVIS_SELECTED}}},
      {"Space", [&] {
         // Keys go to the tree itself, whereas mouse events go to its viewport.
         QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
         QApplication::sendEvent(tree(), &press);
       }, {{2, INDEXTOSTATEIMAGEMASK(1), INDEXTOSTATEIMAGEMASK(2)}}},
      {"selecting another row", [&] { l.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED); },
       {{2, LVIS_SELECTED, 0}, {0, 0, LVIS_SELECTED}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog->changes.clear();
    c.act();
    // Stops on a wrong count, so the indexing below stays in range. It also shows that a click on
    // the box does not select and a click beside it does not toggle.
    ASSERT_EQ(dialog->changes.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(dialog->changes[i].item, c.expected[i].item);
      EXPECT_EQ(dialog->changes[i].oldState, c.expected[i].oldState);
      EXPECT_EQ(dialog->changes[i].newState, c.expected[i].newState);
    }
  }
  EXPECT_FALSE(l.GetCheck(1));
  EXPECT_TRUE(l.GetCheck(2));
}

TEST_F(listView, sortingKeepsTheSelectionAndTellsNothing) {
  CListCtrl& l = dialog->list;
  // Sorting 30, 20, 20 upwards gives rows 1, 2, 0, so the selected row moves from index 0 to index
  // 2.
  l.SetItemData(0, 30);
  l.SetItemData(1, 20);
  l.SetItemData(2, 20);
  l.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
  ASSERT_EQ(l.GetNextItem(-1, LVNI_SELECTED), 0);
  dialog->changes.clear();
  ASSERT_TRUE(l.SortItems(sortByData, 0));
  EXPECT_TRUE(dialog->changes.empty());
  // Stable: the two equal rows keep their order.
  EXPECT_EQ(l.GetItemText(0, 1), L"row 1");
  EXPECT_EQ(l.GetItemText(1, 1), L"row 2");
  EXPECT_EQ(l.GetItemText(2, 1), L"row 0");
  EXPECT_EQ(l.GetNextItem(-1, LVNI_SELECTED), 2);
  // Searching on from row 2 finds nothing more, so the selection was not duplicated.
  EXPECT_EQ(l.GetNextItem(2, LVNI_SELECTED), -1);
}

TEST_F(listView, columnZeroComesAndGoesAtRunTime) {
  CListCtrl& l = dialog->list;
  // Marks the old column 0, so its text can be followed to index 1 after the insertion.
  l.SetItemText(0, 0, L"first");
  ASSERT_EQ(l.InsertColumn(0, L"", LVCFMT_LEFT, 24), 0);
  EXPECT_EQ(l.columnCount(), 3);
  EXPECT_EQ(l.GetItemText(0, 0), L"");
  EXPECT_EQ(l.GetItemText(0, 1), L"first");
  EXPECT_EQ(l.GetItemText(0, 2), L"row 0");
  EXPECT_EQ(l.GetColumnWidth(0), 24);
  EXPECT_EQ(l.GetColumnWidth(2), 100);
  // Item data belongs to the row and does not shift with the columns.
  EXPECT_EQ(l.GetItemData(0), 10u);
  ASSERT_TRUE(l.DeleteColumn(0));
  EXPECT_EQ(l.GetItemText(0, 1), L"row 0");
  EXPECT_FALSE(l.DeleteColumn(5));
  // The last column filled to the list's width.
  ASSERT_TRUE(l.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER));
  EXPECT_EQ(l.GetColumnWidth(0) + l.GetColumnWidth(1), tree()->viewport()->width());
}

// A filling last column taken while the rows fit keeps filling once
// enough rows bring the vertical scroll bar: no horizontal one appears.
TEST_F(listView, aFillingColumnMakesRoomForTheVerticalScrollBar) {
  CListCtrl& l = dialog->list;
  ASSERT_TRUE(l.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER));
  // Sixty rows of 30 pixels need 1800, far more than the window's 300.
  for (int i = 3; i < 60; ++i) l.InsertItem(i, L"");
  // The scroll bar appears through layout and queued events, so this polls for a bounded number of
  // rounds.
  for (int i = 0; i < 20 && !tree()->verticalScrollBar()->isVisible(); ++i) {
    tree()->doItemsLayout();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_TRUE(tree()->verticalScrollBar()->isVisible());
  EXPECT_EQ(l.GetColumnWidth(0) + l.GetColumnWidth(1), tree()->viewport()->width());
  EXPECT_FALSE(tree()->horizontalScrollBar()->isVisible());
  // A width given afterwards is kept as given.
  ASSERT_TRUE(l.SetColumnWidth(1, 900));
  // Narrowing the window from 400 to 380 would refit a column that was still filling.
  tree()->window()->resize(380, 300);
  QApplication::processEvents();
  EXPECT_EQ(l.GetColumnWidth(1), 900);
}

TEST_F(listView, rowsAreAsHighAsMeasuredOrTheImageList) {
  EXPECT_EQ(dialog->measured, 1);
  EXPECT_EQ(dialog->list.rowHeight(), 30);
  CImageList images;
  // The images are 40 high, above the measured 30, so they set the row height.
  images.Create(24, 40, ILC_COLOR32, 1, 0);
  dialog->list.SetImageList(&images, LVSIL_SMALL);
  EXPECT_EQ(dialog->list.rowHeight(), 40);
  // Detaches the list before images goes out of scope, and brings back the measured height: row 1
  // then starts at 30.
  dialog->list.SetImageList(nullptr, LVSIL_SMALL);
  RECT icon{}, bounds{};
  ASSERT_TRUE(dialog->list.GetSubItemRect(1, 0, LVIR_ICON, icon));
  ASSERT_TRUE(dialog->list.GetSubItemRect(1, 1, LVIR_BOUNDS, bounds));
  EXPECT_EQ(icon.right - icon.left, 16);
  EXPECT_EQ(bounds.left, 24);
  EXPECT_EQ(bounds.right - bounds.left, 100);
  EXPECT_EQ(bounds.top, 30);
  // There are only three rows, so row 7 has no rectangle.
  EXPECT_FALSE(dialog->list.GetSubItemRect(7, 0, LVIR_BOUNDS, bounds));
}

TEST_F(listView, aRefusedBeginTrackKeepsTheWidth) {
  QHeaderView* header = tree()->header();
  tree()->setHeaderHidden(false);
  // Lets the newly shown header be laid out before its geometry is read.
  QApplication::processEvents();
  auto drag = [&] {
    // The last pixel of the second column, 24 + 100 - 1 = 123 at the starting widths, is where its
    // divider can be gripped. It is worked out anew for each drag.
    const int edge = header->sectionViewportPosition(1) + header->sectionSize(1) - 1;
    const QPoint from(edge, header->height() / 2), to(edge + 40, header->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, from, header->viewport()->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &press);
    // A move has no button of its own, but the left one must count as held or the header sees no
    // drag.
    QMouseEvent move(QEvent::MouseMove, to, header->viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, header->viewport()->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &release);
  };
  dialog->list.trackResult = 1;
  drag();
  EXPECT_EQ(dialog->list.GetColumnWidth(1), 100);
  // The same drag when the list allows it does resize: the drag is real.
  dialog->list.trackResult = 0;
  drag();
  EXPECT_GT(dialog->list.GetColumnWidth(1), 100);
}

}  // namespace
