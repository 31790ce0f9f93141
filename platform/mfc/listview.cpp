// The list view over a QTreeWidget. Item data and state (selection apart)
// live in our own row items; every cell is drawn by a delegate that asks
// the parent window first through NM_CUSTOMDRAW on a window device context;
// state images 1 and 2 are the check boxes, toggled by a click on the box
// or Space, each change reported as LVN_ITEMCHANGED.
#include <afxcmn.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>

#include <algorithm>

#include "gdi32/qt/window_dc.h"
#include "mfc/listview.h"
#include "user32/window.h"

namespace {

// Keeps a list control's rows in a QTreeWidget and reports their changes to the parent window as
// WM_NOTIFY messages. SetCheck, SetItemState and clicks on a box meet in setStateImage, which
// stores, repaints and reports the change. CListCtrl passes its settings on as pb* properties of
// the widget, where the delegate and the event filter read them. The filter numbers the paint
// events, and the delegate uses that number to ask the parent once per pass. Selection stays in Qt
// and is joined with the row's own state bits when it is queried.
struct listRow : QTreeWidgetItem {
  DWORD_PTR data = 0;
  UINT state = 0;  // LVIS_* bits other than selection
};

// Gives null for a missing tree or an index out of range, so callers need to test one pointer. The
// cast relies on InsertItem creating the rows as listRow; a plain QTreeWidgetItem added elsewhere
// would break it.
listRow* rowAt(QTreeWidget* t, int item) {
  return t && item >= 0 && item < t->topLevelItemCount() ? static_cast<listRow*>(t->topLevelItem(item)) : nullptr;
}

// Null when the window has no widget or its widget is no QTreeWidget; the callers turn that into
// their failure value.
QTreeWidget* tree(const CWnd* w) { return qobject_cast<QTreeWidget*>(static_cast<QWidget*>(w->widget())); }

// While set, selection changes are ours (sorting, deleting) and not reported.
bool quiet(QTreeWidget* t) { return t->property("pbQuiet").toBool(); }
// Restores the former value instead of false, so that an inner scope does not end the silence of
// an outer one.
struct quietScope {
  explicit quietScope(QTreeWidget* t) : t(t), was(t->property("pbQuiet").toBool()) { t->setProperty("pbQuiet", true); }
  ~quietScope() { t->setProperty("pbQuiet", was); }
  QTreeWidget* t;
  bool was;
};

bool hasCheckBoxes(QTreeWidget* t) { return (t->property("pbExStyle").toULongLong() & LVS_EX_CHECKBOXES) != 0; }

// The caller fills in the code, and the sender is added here. The call is synchronous, so headers
// on the caller's stack are fine. Without a handle or parent the answer is 0, which paint takes as
// CDRF_DODEFAULT.
LRESULT notifyParent(QTreeWidget* t, NMHDR* header) {
  HWND self = pb::user::handleOf(t);
  HWND parent = self ? ::GetParent(self) : nullptr;
  if (!parent) return 0;
  header->hwndFrom = self;
  header->idFrom = static_cast<UINT_PTR>(t->property("pbId").toInt());
  return ::SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

// Ticking an empty box sends the old state 0x1000 and the new state 0x2000, with the row's item
// data in lParam.
void itemChanged(QTreeWidget* t, int item, UINT oldState, UINT newState, UINT mask) {
  listRow* r = rowAt(t, item);
  if (!r) return;
  NMLISTVIEW n{};
  n.hdr.code = LVN_ITEMCHANGED;
  n.iItem = item;
  n.iSubItem = 0;
  // Only the bits that changed, as the common controls report them.
  n.uOldState = oldState & mask;
  n.uNewState = newState & mask;
  n.uChanged = LVIF_STATE;
  n.lParam = static_cast<LPARAM>(r->data);
  notifyParent(t, &n.hdr);
}

// Sets the state image and reports it; false when it was the same.
bool setStateImage(QTreeWidget* t, int item, UINT image) {
  listRow* r = rowAt(t, item);
  if (!r) return false;
  const UINT old = r->state;
  const UINT next = (old & ~LVIS_STATEIMAGEMASK) | (image & LVIS_STATEIMAGEMASK);
  // Without this test, setting a box to the value it has would still notify the parent.
  if (next == old) return false;
  // Stored before the report, so that a handler calling GetCheck sees the new value.
  r->state = next;
  t->viewport()->update(t->visualItemRect(r));
  itemChanged(t, item, old, next, LVIS_STATEIMAGEMASK);
  return true;
}

void toggleCheck(QTreeWidget* t, int item) {
  listRow* r = rowAt(t, item);
  if (!r) return;
  // Image 2 is the ticked box and goes back to 1; a row with any other image, or none, becomes
  // ticked.
  const UINT image = (r->state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2) ? 1 : 2;
  setStateImage(t, item, INDEXTOSTATEIMAGEMASK(image));
}

// Serves both the click test and the LVIR_ICON rectangle, so the area that reacts matches the area
// reported. Without an image list it is 16.
int iconWidth(QTreeWidget* t) {
  const int images = t->property("pbImageWidth").toInt();
  return images > 0 ? images : 16;
}

class cellDelegate : public QStyledItemDelegate {
 public:
  explicit cellDelegate(QTreeWidget* list) : QStyledItemDelegate(list), list(list) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(pb::mfc::defaultItemHeight(list) > 0 ? heightOfRows() : size.height());
    return size;
  }

  // Asks the parent in up to three steps (control, row, cell) and lets Qt draw the cell unless the
  // last answer says to skip it. The device context wraps the same painter, so what the parent
  // draws lands in the same place.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int item = index.row(), column = index.column();
    listRow* r = rowAt(list, item);
    HDC dc = pb::gdi::beginWindowDC(painter, list->font());
    NMLVCUSTOMDRAW draw{};
    auto send = [&](DWORD stage, const QRect& area) {
      // Starts from an empty structure each time, so nothing a handler wrote at one stage reaches
      // the next.
      draw = NMLVCUSTOMDRAW{};
      draw.nmcd.hdr.code = NM_CUSTOMDRAW;
      draw.nmcd.dwDrawStage = stage;
      draw.nmcd.hdc = dc;
      // RECT excludes its right and bottom edges, while QRect::right() is the last pixel inside:
      // left 10 and width 50 must give 60, not 59.
      draw.nmcd.rc = RECT{area.left(), area.top(), area.left() + area.width(), area.top() + area.height()};
      draw.nmcd.dwItemSpec = static_cast<DWORD_PTR>(item);
      draw.nmcd.uItemState = r && r->isSelected() ? CDIS_SELECTED : 0;
      draw.nmcd.lItemlParam = r ? static_cast<LPARAM>(r->data) : 0;
      draw.iSubItem = column;
      return notifyParent(list, &draw.nmcd.hdr);
    };
    // One pre-paint of the control per paint event, one item pre-paint per
    // row and pass, then the cell's own.
    const int pass = list->property("pbPaintPass").toInt();
    // The first cell painted after a new paint event finds a new number, asks for the whole
    // control and forgets the row answers. controlPass starts at -1, below the counter's first
    // value, so the first pass is noticed too.
    if (controlPass != pass) {
      controlPass = pass;
      controlResult = send(CDDS_PREPAINT, list->viewport()->rect());
      rowsDone.clear();
    }
    LRESULT result = CDRF_DODEFAULT;
    if (controlResult & CDRF_NOTIFYITEMDRAW) {
      // A row is painted cell by cell. With three columns, the first cell asks for the row and the
      // other two reuse the stored answer.
      auto done = std::find_if(rowsDone.begin(), rowsDone.end(), [&](const auto& p) { return p.first == item; });
      LRESULT itemResult;
      if (done == rowsDone.end()) {
        QRect whole = list->visualItemRect(r);
        itemResult = send(CDDS_ITEMPREPAINT, whole);
        rowsDone.emplace_back(item, itemResult);
      } else {
        itemResult = done->second;
      }
      // The row's answer holds for the cell unless it requests subitem notices; then the cell's
      // own answer replaces it. A row that answers CDRF_SKIPDEFAULT therefore suppresses the
      // default drawing of all its cells.
      result = itemResult;
      if (itemResult & CDRF_NOTIFYSUBITEMDRAW) result = send(CDDS_ITEMPREPAINT | CDDS_SUBITEM, option.rect);
    }
    // Ended before the skip test, so that both ways out close the device context, and before Qt
    // uses the painter again.
    pb::gdi::endWindowDC(dc);
    if (result & CDRF_SKIPDEFAULT) return;
    QStyledItemDelegate::paint(painter, option, index);
  }

  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    if (!hasCheckBoxes(list)) return QStyledItemDelegate::editorEvent(event, model, option, index);
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Returning false leaves the event to the view, which then selects as usual.
        if (index.column() != 0 || mouse->button() != Qt::LeftButton) return false;
        // The state image sits at the left of the first column; a press on
        // it toggles the box and leaves the selection as it is.
        const int x = mouse->position().toPoint().x() - option.rect.left();
        // The box is no wider than its column: with a 10 pixel column and a 16 pixel image, x from
        // 0 to 9 counts as a hit.
        if (x < 0 || x >= std::min(option.rect.width(), iconWidth(list))) return false;
        // Release and double click on the box are consumed without toggling. Qt sends the second
        // press of a double click as MouseButtonDblClick, so a double click toggles once.
        if (event->type() == QEvent::MouseButtonPress) toggleCheck(list, index.row());
        return true;
      }
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Space) return false;
        toggleCheck(list, index.row());
        return true;
      }
      default:
        return false;
    }
  }

  // The measured height, or the font's when none is set, but at least the image height: font
  // height 15 gives 17, and 32 pixel images raise it to 32.
  int heightOfRows() const {
    const int measured = list->property("pbItemHeight").toInt();
    const int images = list->property("pbImageHeight").toInt();
    return std::max(measured > 0 ? measured : pb::mfc::defaultItemHeight(list), images);
  }

 private:
  QTreeWidget* list;
  mutable int controlPass = -1;
  mutable LRESULT controlResult = 0;
  mutable std::vector<std::pair<int, LRESULT>> rowsDone;
};

// Counts paint events of the list, and asks before a divider is dragged.
class listFilter : public QObject {
 public:
  explicit listFilter(QTreeWidget* list)
      : QObject(list), list(list), rows(list->viewport()), headings(list->header()->viewport()) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the two widgets' own events: the list may be half destroyed.
    if (watched != rows && watched != headings) return false;
    if (watched == rows && event->type() == QEvent::Paint) {
      // The filter runs before the viewport handles the event, so the delegate already sees the
      // new number while painting.
      list->setProperty("pbPaintPass", list->property("pbPaintPass").toInt() + 1);
      return false;
    }
    // A column that fills the list follows the room it has: the room shrinks
    // when the vertical scroll bar comes, and a width taken before would
    // bring a horizontal one.
    if (watched == rows && event->type() == QEvent::Resize) {
      // An unset property gives -1 and nothing is filled. The column is followed only while it is
      // still the last one.
      const int column = list->property("pbFillColumn").isValid() ? list->property("pbFillColumn").toInt() : -1;
      if (column >= 0 && column == list->columnCount() - 1) pb::mfc::fillLastColumn(list, column);
      return false;
    }
    if (watched == headings &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
      const int x = static_cast<QMouseEvent*>(event)->position().toPoint().x();
      QHeaderView* header = list->header();
      const int grip = list->style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, header);
      for (int i = 0; i < header->count(); ++i) {
        const int edge = header->sectionViewportPosition(i) + header->sectionSize(i);
        // Looks for a divider near the pointer: a section from 0 to 80 with a grip of 4 is hit for
        // x from 76 to 84.
        if (std::abs(x - edge) > grip) continue;
        // The header's notification goes to the list, its parent window.
        NMHEADERW n{};
        n.hdr.code = HDN_BEGINTRACKW;
        n.iItem = i;
        HWND self = pb::user::handleOf(list);
        n.hdr.hwndFrom = nullptr;
        n.hdr.idFrom = 0;
        // A nonzero answer swallows the press, so Qt never starts the drag; otherwise the header
        // handles it normally.
        if (self && ::SendMessageW(self, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n)) != 0) return true;
        return false;
      }
    }
    return false;
  }

 private:
  QTreeWidget* list;
  QObject* rows;
  QObject* headings;
};

}  // namespace

namespace pb::mfc {

int defaultItemHeight(QTreeWidget* list) { return QFontMetrics(list->font()).height() + 2; }

void setMeasuredHeight(QTreeWidget* list, int itemHeight) {
  list->setProperty("pbItemHeight", itemHeight);
  // A new layout makes the view ask the delegate for its size hints again.
  list->doItemsLayout();
}

// With a 300 pixel viewport and 120 pixels used by the columns before, the result is 180. A
// heading 60 pixels wide keeps it from falling below 72, even if a horizontal scroll bar is then
// needed.
void fillLastColumn(QTreeWidget* list, int column) {
  int used = 0;
  for (int c = 0; c < column; ++c) used += list->columnWidth(c);
  const int header = QFontMetrics(list->font()).horizontalAdvance(list->headerItem()->text(column)) + 12;
  const int width = std::max(header, list->viewport()->width() - used);
  // Also runs on viewport resizes, so a width that already fits is not set again.
  if (list->columnWidth(column) != width) list->setColumnWidth(column, width);
}

// Call once per list: each call adds another event filter and another selection connection, which
// would repeat the reports. The delegate and the filter are children of the list and are deleted
// with it.
void prepareListView(QTreeWidget* list) {
  // Lets Qt take one row's height for all, which holds because heightOfRows does not depend on the
  // row.
  list->setUniformRowHeights(true);
  // Columns keep the widths they are given.
  list->header()->setStretchLastSection(false);
  // Qt's own minimum would keep a column from being narrowed to 0.
  list->header()->setMinimumSectionSize(0);
  list->setItemDelegate(new cellDelegate(list));
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* filter = new listFilter(list);
  list->viewport()->installEventFilter(filter);
  list->header()->viewport()->installEventFilter(filter);
  QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, list,
                   [list](const QItemSelection& selected, const QItemSelection& deselected) {
                     if (quiet(list)) return;
                     // A selected row has one index per column, so column 0 stands for the row and
                     // it is reported once. Deselected rows go first: moving from row 2 to row 5
                     // reports 2 as cleared, then 5 as selected.
                     std::vector<int> off, on;
                     for (const QModelIndex& i : deselected.indexes())
                       if (i.column() == 0) off.push_back(i.row());
                     for (const QModelIndex& i : selected.indexes())
                       if (i.column() == 0) on.push_back(i.row());
                     for (int row : off) itemChanged(list, row, LVIS_SELECTED, 0, LVIS_SELECTED);
                     for (int row : on) itemChanged(list, row, 0, LVIS_SELECTED, LVIS_SELECTED);
                   });
}

}  // namespace pb::mfc

CListCtrl::~CListCtrl() {
  if (font) DeleteObject(font);
}

LRESULT CListCtrl::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_GETFONT) {
    QTreeWidget* t = tree(this);
    if (!t) return 0;
    // Created on the first request and then reused. The control owns it, and the destructor
    // deletes it.
    if (!font) font = pb::gdi::fontOf(t->font());
    return reinterpret_cast<LRESULT>(font);
  }
  return CWnd::DefWindowProc(message, wParam, lParam);
}

int CListCtrl::InsertColumn(int column, const wchar_t* heading, int, int width, int) {
  QTreeWidget* t = tree(this);
  if (!t) return -1;
  const int count = t->columnCount();
  // An index out of range appends the column; the index really used is returned.
  if (column < 0 || column > count) column = count;
  std::vector<int> widths;
  // Widths and headings are saved before the column count changes, and put back with the new
  // column's values inserted.
  for (int c = 0; c < count; ++c) widths.push_back(t->columnWidth(c));
  QStringList headings;
  for (int c = 0; c < count; ++c) headings << t->headerItem()->text(c);
  t->setColumnCount(count + 1);
  // Texts of later columns move one to the right.
  for (int i = 0; i < t->topLevelItemCount(); ++i) {
    QTreeWidgetItem* r = t->topLevelItem(i);
    // From right to left, so that each text is copied before it is overwritten: inserting at 1
    // into 3 columns copies 2 to 3, then 1 to 2.
    for (int c = count; c > column; --c) r->setText(c, r->text(c - 1));
    r->setText(column, QString());
  }
  headings.insert(column, QString::fromWCharArray(heading ? heading : L""));
  widths.insert(widths.begin() + column, width >= 0 ? width : 50);
  t->setHeaderLabels(headings);
  // count is still the old number, so the new last column has exactly this index.
  for (int c = 0; c <= count; ++c) t->setColumnWidth(c, widths[static_cast<size_t>(c)]);
  return column;
}

BOOL CListCtrl::DeleteColumn(int column) {
  QTreeWidget* t = tree(this);
  if (!t || column < 0 || column >= t->columnCount()) return FALSE;
  const int count = t->columnCount();
  std::vector<int> widths;
  QStringList headings;
  for (int c = 0; c < count; ++c)
    if (c != column) widths.push_back(t->columnWidth(c)), headings << t->headerItem()->text(c);
  for (int i = 0; i < t->topLevelItemCount(); ++i) {
    QTreeWidgetItem* r = t->topLevelItem(i);
    // From left to right this time: deleting column 1 of 4 copies 2 to 1, then 3 to 2, and the
    // lower column count cuts off the last.
    for (int c = column; c + 1 < count; ++c) r->setText(c, r->text(c + 1));
  }
  t->setColumnCount(count - 1);
  t->setHeaderLabels(headings);
  for (int c = 0; c < count - 1; ++c) t->setColumnWidth(c, widths[static_cast<size_t>(c)]);
  return TRUE;
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
  QTreeWidget* t = tree(this);
  if (!t || column < 0 || column >= t->columnCount()) return FALSE;
  if (width == LVSCW_AUTOSIZE_USEHEADER && column == t->columnCount() - 1) {
    // The last column fills what is left of the list's width, also later.
    t->setProperty("pbFillColumn", column);
    pb::mfc::fillLastColumn(t, column);
    return TRUE;
  }
  // Any other width for the last column ends the filling, or the next resize would overwrite it.
  if (column == t->columnCount() - 1) t->setProperty("pbFillColumn", QVariant());
  if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
    QFontMetrics metrics(t->font());
    // Starts from the heading or from 0, then grows to the widest text plus 12. With a heading of
    // 40 and texts of 30 and 70, LVSCW_AUTOSIZE_USEHEADER gives 82.
    width = width == LVSCW_AUTOSIZE_USEHEADER ? metrics.horizontalAdvance(t->headerItem()->text(column)) + 12 : 0;
    for (int i = 0; i < t->topLevelItemCount(); ++i)
      width = std::max(width, metrics.horizontalAdvance(t->topLevelItem(i)->text(column)) + 12);
  }
  // The two autosize constants are negative and were replaced above; what is still negative is no
  // width.
  if (width < 0) return FALSE;
  t->setColumnWidth(column, width);
  return TRUE;
}

int CListCtrl::GetColumnWidth(int column) const {
  QTreeWidget* t = tree(this);
  return t && column >= 0 && column < t->columnCount() ? t->columnWidth(column) : 0;
}

int CListCtrl::columnCount() const {
  QTreeWidget* t = tree(this);
  return t ? t->columnCount() : 0;
}

int CListCtrl::InsertItem(int item, const wchar_t* text) {
  QTreeWidget* t = tree(this);
  if (!t) return -1;
  auto* r = new listRow();
  r->setText(0, QString::fromWCharArray(text ? text : L""));
  // Image 1 is the empty box, so new rows start unticked.
  if (extended & LVS_EX_CHECKBOXES) r->state = INDEXTOSTATEIMAGEMASK(1);
  if (item < 0 || item > t->topLevelItemCount()) item = t->topLevelItemCount();
  quietScope q(t);
  t->insertTopLevelItem(item, r);
  return item;
}

BOOL CListCtrl::SetItemText(int item, int subItem, const wchar_t* text) {
  listRow* r = rowAt(tree(this), item);
  if (!r || subItem < 0 || subItem >= tree(this)->columnCount()) return FALSE;
  r->setText(subItem, QString::fromWCharArray(text ? text : L""));
  return TRUE;
}

std::wstring CListCtrl::GetItemText(int item, int subItem) const {
  listRow* r = rowAt(tree(this), item);
  return r ? r->text(subItem).toStdWString() : std::wstring();
}

BOOL CListCtrl::DeleteItem(int item) {
  QTreeWidget* t = tree(this);
  listRow* r = rowAt(t, item);
  if (!r) return FALSE;
  quietScope q(t);
  // Deleting a QTreeWidgetItem also removes it from its tree; the quiet scope hides the selection
  // change this can cause.
  delete r;
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  QTreeWidget* t = tree(this);
  if (!t) return FALSE;
  quietScope q(t);
  t->clear();
  return TRUE;
}

int CListCtrl::GetItemCount() const {
  QTreeWidget* t = tree(this);
  return t ? t->topLevelItemCount() : 0;
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
  listRow* r = rowAt(tree(this), item);
  if (!r) return FALSE;
  r->data = data;
  return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int item) const {
  listRow* r = rowAt(tree(this), item);
  return r ? r->data : 0;
}

// The search begins after start, so -1 includes row 0. With rows 2 and 5 selected, LVNI_SELECTED
// gives 2, then 5, then -1. Other flags are ignored.
int CListCtrl::GetNextItem(int start, int flags) const {
  QTreeWidget* t = tree(this);
  if (!t) return -1;
  for (int i = start + 1; i < t->topLevelItemCount(); ++i)
    if (!(flags & LVNI_SELECTED) || t->topLevelItem(i)->isSelected()) return i;
  return -1;
}

// Acts on the state image and the selection; other bits in the mask change nothing, and the result
// is still TRUE.
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  QTreeWidget* t = tree(this);
  listRow* r = rowAt(t, item);
  if (!r) return FALSE;
  if (mask & LVIS_STATEIMAGEMASK) setStateImage(t, item, state & LVIS_STATEIMAGEMASK);
  if (mask & LVIS_SELECTED) {
    const bool on = (state & LVIS_SELECTED) != 0;
    if (on && !r->isSelected())
      t->selectionModel()->select(t->indexFromItem(r), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else if (!on && r->isSelected())
      r->setSelected(false);
    // Moves the keyboard position to the row; NoUpdate keeps this from touching the selection just
    // made.
    if (on) t->selectionModel()->setCurrentIndex(t->indexFromItem(r), QItemSelectionModel::NoUpdate);
  }
  return TRUE;
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
  listRow* r = rowAt(tree(this), item);
  if (!r) return 0;
  return ((r->isSelected() ? LVIS_SELECTED : 0) | r->state) & mask;
}

BOOL CListCtrl::GetCheck(int item) const {
  listRow* r = rowAt(tree(this), item);
  // The image number sits in bits 12 to 15: 0x2000 shifted by 12 is 2, the ticked box.
  return r && ((r->state & LVIS_STATEIMAGEMASK) >> 12) == 2;
}

BOOL CListCtrl::SetCheck(int item, BOOL check) {
  if (!rowAt(tree(this), item)) return FALSE;
  // The result is dropped on purpose of the return value: a box that already had this state also
  // gives TRUE.
  setStateImage(tree(this), item, INDEXTOSTATEIMAGEMASK(check ? 2 : 1));
  return TRUE;
}

BOOL CListCtrl::GetSubItemRect(int item, int subItem, int area, RECT& rect) const {
  QTreeWidget* t = tree(this);
  listRow* r = rowAt(t, item);
  if (!r || subItem < 0 || subItem >= t->columnCount()) return FALSE;
  QRect line = t->visualItemRect(r);
  // The header knows each column's place, including horizontal scrolling, so left can be negative.
  // The rectangle is in viewport coordinates.
  int left = t->header()->sectionViewportPosition(subItem);
  int width = t->columnWidth(subItem);
  if (area == LVIR_ICON) width = std::min(width, iconWidth(t));
  rect = RECT{left, line.top(), left + width, line.top() + line.height()};
  return TRUE;
}

BOOL CListCtrl::RedrawItems(int first, int last) {
  QTreeWidget* t = tree(this);
  if (!t) return FALSE;
  // Both ends are clipped to the existing rows, so a range that is too wide does no harm.
  for (int i = std::max(0, first); i <= last && i < t->topLevelItemCount(); ++i)
    t->viewport()->update(t->visualItemRect(t->topLevelItem(i)));
  return TRUE;
}

// Takes all rows out, sorts the pointers and adds them again. The compare function receives the
// rows' item data, not their texts or indexes, and must order them consistently, as
// std::stable_sort requires. Rows that compare equal keep their order.
BOOL CListCtrl::SortItems(PFNLVCOMPARE compare, DWORD_PTR data) {
  QTreeWidget* t = tree(this);
  if (!t || !compare) return FALSE;
  quietScope q(t);
  QTreeWidgetItem* current = t->currentItem();
  std::vector<listRow*> rows;
  std::vector<listRow*> selected;
  // Taking rows out moves the current row, and the selection with it.
  for (int i = 0; i < t->topLevelItemCount(); ++i)
    if (t->topLevelItem(i)->isSelected()) selected.push_back(static_cast<listRow*>(t->topLevelItem(i)));
  while (t->topLevelItemCount() > 0) rows.push_back(static_cast<listRow*>(t->takeTopLevelItem(0)));
  std::stable_sort(rows.begin(), rows.end(), [&](listRow* a, listRow* b) {
    return compare(static_cast<LPARAM>(a->data), static_cast<LPARAM>(b->data), static_cast<LPARAM>(data)) < 0;
  });
  for (listRow* r : rows) t->addTopLevelItem(r);
  // Clears whatever selection the moves left behind. The current row is restored next and the
  // saved selection last, all within the quiet scope, so the parent hears nothing of it.
  t->clearSelection();
  if (current) t->selectionModel()->setCurrentIndex(t->indexFromItem(current), QItemSelectionModel::NoUpdate);
  for (listRow* r : selected) r->setSelected(true);
  return TRUE;
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
  DWORD old = extended;
  extended = style;
  QTreeWidget* t = tree(this);
  if (!t) return old;
  t->setProperty("pbExStyle", static_cast<qulonglong>(style));
  // Check boxes on: every row gets the empty box; off: no state image.
  if ((style ^ old) & LVS_EX_CHECKBOXES)
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
      listRow* r = rowAt(t, i);
      // Reached only when the check box bit has flipped, so setting the same style again keeps the
      // ticks. The state is written directly and sends no LVN_ITEMCHANGED.
      r->state = (r->state & ~LVIS_STATEIMAGEMASK) | ((style & LVS_EX_CHECKBOXES) ? INDEXTOSTATEIMAGEMASK(1) : 0);
    }
  t->viewport()->update();
  return old;
}

DWORD CListCtrl::GetExtendedStyle() const { return extended; }

CImageList* CListCtrl::SetImageList(CImageList* list, int) {
  CImageList* old = smallImages;
  smallImages = list;
  if (QTreeWidget* t = tree(this)) {
    // The delegate sees just the picture size through these properties; 0 makes it fall back to
    // its defaults. The former list is returned and not deleted here.
    t->setProperty("pbImageWidth", list ? list->cx : 0);
    t->setProperty("pbImageHeight", list ? list->cy : 0);
    t->doItemsLayout();
  }
  return old;
}

int CListCtrl::rowHeight() const {
  QTreeWidget* t = tree(this);
  if (!t || t->topLevelItemCount() == 0) return 0;
  // Rows have uniform heights, so the first one speaks for all; an empty list gives 0.
  return t->visualItemRect(t->topLevelItem(0)).height();
}
