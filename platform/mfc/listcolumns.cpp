// Columns of a list view inserted and deleted at run time, and its check
// boxes switched on and off.
#include <afxcmn.h>

#include <QHeaderView>
#include <QTreeWidget>

#include "mfc/listcolumns.h"

namespace pb::mfc {

namespace {
// What moves with a column; the row's data and box stay in column 0.
const int movedRoles[] = {Qt::DisplayRole, Qt::DecorationRole};

// Copies the moved roles from one column to another. A negative from writes empty values, which is
// how shiftColumns blanks the column left over by a shift.
void moveCell(QTreeWidgetItem* item, int from, int to) {
  for (int role : movedRoles) item->setData(to, role, from >= 0 ? item->data(from, role) : QVariant());
}
}  // namespace

void shiftColumns(QTreeWidget* t, int column, int direction) {
  if (!t) return;
  const int count = t->columnCount();
  auto shiftItem = [&](QTreeWidgetItem* item) {
    if (direction > 0) {
      // Runs from the right so that no cell is overwritten before it is copied: with 4 columns and
      // column 1, it copies 2 to 3, then 1 to 2, then blanks 1.
      for (int c = count - 1; c > column; --c) moveCell(item, c - 1, c);
      moveCell(item, -1, column);
    } else {
      for (int c = column; c + 1 < count; ++c) moveCell(item, c + 1, c);
      moveCell(item, -1, count - 1);
    }
  };
  shiftItem(t->headerItem());
  QList<int> widths;
  // All widths are read before the first is set, since each new width comes from a neighbour.
  for (int c = 0; c < count; ++c) widths << t->columnWidth(c);
  for (int i = 0; i < t->topLevelItemCount(); ++i) shiftItem(t->topLevelItem(i));
  if (direction > 0)
    for (int c = count - 1; c > column; --c) t->setColumnWidth(c, widths[c - 1]);
  else
    for (int c = column; c + 1 < count; ++c) t->setColumnWidth(c, widths[c + 1]);
}

void showCheckBoxes(QTreeWidget* t, bool on) {
  if (!t) return;
  for (int i = 0; i < t->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = t->topLevelItem(i);
    // A row that already has a box keeps its tick.
    if (on && !item->data(0, Qt::CheckStateRole).isValid())
      item->setCheckState(0, Qt::Unchecked);
    else if (!on)
      item->setData(0, Qt::CheckStateRole, QVariant());
  }
}

}  // namespace pb::mfc

namespace {
QTreeWidget* treeOf(const CWnd* w) { return qobject_cast<QTreeWidget*>(static_cast<QWidget*>(w->widget())); }
}  // namespace

BOOL CListCtrl::DeleteColumn(int column) {
  QTreeWidget* t = treeOf(this);
  if (!t || column < 0 || column >= t->columnCount()) return FALSE;
  // The cells must shift before the count drops, because the shift still reads the last column.
  pb::mfc::shiftColumns(t, column, -1);
  t->setColumnCount(t->columnCount() - 1);
  return TRUE;
}
