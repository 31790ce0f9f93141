// Columns of a list view inserted, deleted and sized at run time, its
// check boxes switched, its redrawing held.
#include <afxcmn.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QTreeWidget>

#include "mfc/listcolumns.h"

namespace pb::mfc {

namespace {
// What moves with a column; the row's data and box stay in column 0.
const int movedRoles[] = {Qt::DisplayRole, Qt::DecorationRole};

void moveCell(QTreeWidgetItem* item, int from, int to) {
  for (int role : movedRoles) item->setData(to, role, from >= 0 ? item->data(from, role) : QVariant());
}
}  // namespace

void shiftColumns(QTreeWidget* t, int column, int direction) {
  if (!t) return;
  const int count = t->columnCount();
  auto shiftItem = [&](QTreeWidgetItem* item) {
    if (direction > 0) {
      for (int c = count - 1; c > column; --c) moveCell(item, c - 1, c);
      moveCell(item, -1, column);
    } else {
      for (int c = column; c + 1 < count; ++c) moveCell(item, c + 1, c);
      moveCell(item, -1, count - 1);
    }
  };
  shiftItem(t->headerItem());
  QList<int> widths;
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
  pb::mfc::shiftColumns(t, column, -1);
  t->setColumnCount(t->columnCount() - 1);
  return TRUE;
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
  QTreeWidget* t = treeOf(this);
  if (!t || column < 0 || column >= t->columnCount()) return FALSE;
  if (width == LVSCW_AUTOSIZE_USEHEADER || width == LVSCW_AUTOSIZE) {
    const QString heading = t->headerItem()->text(column);
    width = QFontMetrics(t->font()).horizontalAdvance(heading) + 12;
    if (column == t->columnCount() - 1) {
      int others = 0;
      for (int c = 0; c < column; ++c) others += t->columnWidth(c);
      width = std::max(width, t->viewport()->width() - others);
    }
  }
  t->setColumnWidth(column, width);
  return TRUE;
}

int CListCtrl::GetColumnWidth(int column) const {
  QTreeWidget* t = treeOf(this);
  return t && column >= 0 && column < t->columnCount() ? t->columnWidth(column) : 0;
}

void CListCtrl::SetRedraw(BOOL redraw) {
  if (QTreeWidget* t = treeOf(this)) t->setUpdatesEnabled(redraw != FALSE);
}
