// Common controls over their Qt widgets.
#include <afxcmn.h>

#include <QHeaderView>
#include <QSignalBlocker>
#include <QProgressBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include "mfc/listcolumns.h"
#include "user32/window.h"

namespace {
QTreeWidget* tree(const CWnd* w) { return qobject_cast<QTreeWidget*>(static_cast<QWidget*>(w->widget())); }
QTreeWidgetItem* row(const CWnd* w, int item) {
  QTreeWidget* t = tree(w);
  return t && item >= 0 && item < t->topLevelItemCount() ? t->topLevelItem(item) : nullptr;
}
}  // namespace

BOOL CProgressCtrl::SetMarquee(BOOL on, UINT) {
  auto* bar = qobject_cast<QProgressBar*>(static_cast<QWidget*>(widget()));
  if (!bar) return FALSE;
  // A range of 0..0 is Qt's busy bar.
  if (on)
    bar->setRange(0, 0);
  else
    bar->setRange(0, 100);
  return TRUE;
}

bool CProgressCtrl::marqueeRunning() const {
  auto* bar = qobject_cast<QProgressBar*>(static_cast<QWidget*>(widget()));
  return bar && bar->maximum() == 0;
}

BOOL CImageList::Create(int width, int height, UINT, int, int) {
  cx = width;
  cy = height;
  return width > 0 && height > 0;
}

int CListCtrl::InsertColumn(int column, const wchar_t* heading, int, int width, int) {
  QTreeWidget* t = tree(this);
  if (!t) return -1;
  const int count = t->columnCount() + 1;
  t->setColumnCount(count);
  if (column < 0 || column >= count) column = count - 1;
  pb::mfc::shiftColumns(t, column, +1);
  if (width >= 0) t->setColumnWidth(column, width);
  t->headerItem()->setText(column, QString::fromWCharArray(heading ? heading : L""));
  return column;
}

int CListCtrl::columnCount() const {
  QTreeWidget* t = tree(this);
  return t ? t->columnCount() : 0;
}

int CListCtrl::InsertItem(int item, const wchar_t* text) {
  QTreeWidget* t = tree(this);
  if (!t) return -1;
  auto* r = new QTreeWidgetItem();
  r->setText(0, QString::fromWCharArray(text ? text : L""));
  if (extended & LVS_EX_CHECKBOXES) r->setCheckState(0, Qt::Unchecked);
  if (item < 0 || item > t->topLevelItemCount()) item = t->topLevelItemCount();
  t->insertTopLevelItem(item, r);
  return item;
}

BOOL CListCtrl::SetItemText(int item, int subItem, const wchar_t* text) {
  QTreeWidgetItem* r = row(this, item);
  if (!r) return FALSE;
  r->setText(subItem, QString::fromWCharArray(text ? text : L""));
  return TRUE;
}

BOOL CListCtrl::DeleteItem(int item) {
  QTreeWidgetItem* r = row(this, item);
  if (!r) return FALSE;
  delete r;
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  QTreeWidget* t = tree(this);
  if (!t) return FALSE;
  t->clear();
  return TRUE;
}

int CListCtrl::GetItemCount() const {
  QTreeWidget* t = tree(this);
  return t ? t->topLevelItemCount() : 0;
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
  QTreeWidgetItem* r = row(this, item);
  if (!r) return FALSE;
  r->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(data));
  return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int item) const {
  QTreeWidgetItem* r = row(this, item);
  return r ? static_cast<DWORD_PTR>(r->data(0, Qt::UserRole).toULongLong()) : 0;
}

int CListCtrl::GetNextItem(int start, int flags) const {
  QTreeWidget* t = tree(this);
  if (!t) return -1;
  for (int i = start + 1; i < t->topLevelItemCount(); ++i)
    if (!(flags & LVNI_SELECTED) || t->topLevelItem(i)->isSelected()) return i;
  return -1;
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  QTreeWidgetItem* r = row(this, item);
  if (!r) return FALSE;
  if (mask & LVIS_SELECTED) {
    // A single-selection list gives up its selected row first.
    QTreeWidget* t = tree(this);
    if ((state & LVIS_SELECTED) && t->selectionMode() == QAbstractItemView::SingleSelection && !r->isSelected())
      t->clearSelection();
    r->setSelected((state & LVIS_SELECTED) != 0);
  }
  return TRUE;
}

BOOL CListCtrl::GetCheck(int item) const {
  QTreeWidgetItem* r = row(this, item);
  return r && r->checkState(0) == Qt::Checked;
}

BOOL CListCtrl::SetCheck(int item, BOOL check) {
  QTreeWidgetItem* r = row(this, item);
  if (!r) return FALSE;
  r->setCheckState(0, check ? Qt::Checked : Qt::Unchecked);
  return TRUE;
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
  DWORD old = extended;
  extended = style;
  if ((old ^ style) & LVS_EX_CHECKBOXES) pb::mfc::showCheckBoxes(tree(this), (style & LVS_EX_CHECKBOXES) != 0);
  return old;
}

DWORD CListCtrl::GetExtendedStyle() const { return extended; }

CImageList* CListCtrl::SetImageList(CImageList* list, int) {
  CImageList* old = smallImages;
  smallImages = list;
  // The images only make the rows as tall as they are.
  if (QTreeWidget* t = tree(this); t && list) t->setIconSize(QSize(list->cx, list->cy));
  return old;
}

void CPropertySheet::AddPage(CPropertyPage* page) { pages.push_back(page); }

CPropertySheet::~CPropertySheet() {
  // Pages going away must not hear of a page change.
  if (auto* tabs = qobject_cast<QTabWidget*>(static_cast<QWidget*>(widget())))
    QObject::disconnect(tabs, &QTabWidget::currentChanged, nullptr, nullptr);
  shown = nullptr;
  for (CPropertyPage* p : pages)
    if (p->m_hWnd) p->DestroyWindow();
  if (m_hWnd) DestroyWindow();
}

BOOL CPropertySheet::Create(CWnd* parent, DWORD style, DWORD exStyle) {
  if (!parent || !parent->widget() || m_hWnd) return FALSE;
  auto* p = static_cast<QWidget*>(parent->widget());
  QVariant c = p->property("pbClient");
  QWidget* client = c.isValid() ? reinterpret_cast<QWidget*>(c.toULongLong()) : p;
  auto* tabs = new QTabWidget(client);
  HWND h = pb::user::createWindow(tabs, nullptr, parent->m_hWnd, static_cast<LONG>(style | WS_CHILD));
  Attach(h);
  pb::user::find(h)->exStyle = static_cast<LONG>(exStyle);
  for (CPropertyPage* page : pages) {
    if (!page->Create(page->m_lpszTemplateName, this)) continue;
    auto* w = static_cast<QWidget*>(page->widget());
    tabs->addTab(w, w->windowTitle());
  }
  // Only the current page shows; the tab widget shows the others in turn.
  for (int i = 0; i < tabs->count(); ++i) tabs->widget(i)->setVisible(i == tabs->currentIndex());
  // Pages have a fixed size and no layout, so Qt's size hint misses them.
  QSize largest;
  for (CPropertyPage* page : pages)
    if (auto* w = static_cast<QWidget*>(page->widget())) largest = largest.expandedTo(w->size());
  tabs->adjustSize();
  tabs->resize(tabs->size().expandedTo(tabs->minimumSizeHint()));
  if (largest.isValid())
    tabs->resize(tabs->size().expandedTo(QSize(largest.width() + 4, largest.height() + tabs->tabBar()->sizeHint().height() + 4)));
  tabs->setVisible((style & WS_VISIBLE) != 0);
  // The first page is shown at creation; a click on a tab leaves one page
  // and shows another, unless the page shown refuses to be left.
  switchTo(GetActivePage());
  QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [this, tabs](int) {
    if (!switchTo(GetActivePage()) && shown) {
      const QSignalBlocker quiet(tabs);
      tabs->setCurrentWidget(static_cast<QWidget*>(shown->widget()));
    }
  });
  return TRUE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) {
  auto* tabs = qobject_cast<QTabWidget*>(static_cast<QWidget*>(widget()));
  if (!tabs || !page || !page->widget()) return FALSE;
  int index = tabs->indexOf(static_cast<QWidget*>(page->widget()));
  if (index < 0 || !switchTo(page)) return FALSE;
  const QSignalBlocker quiet(tabs);
  tabs->setCurrentIndex(index);
  return TRUE;
}

CPropertyPage* CPropertySheet::GetActivePage() const {
  auto* tabs = qobject_cast<QTabWidget*>(static_cast<QWidget*>(widget()));
  if (!tabs) return nullptr;
  for (CPropertyPage* p : pages)
    if (p->widget() == tabs->currentWidget()) return p;
  return nullptr;
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
  QTreeWidget* t = tree(this);
  if (!t || column < 0 || column >= t->columnCount()) return FALSE;
  if (width == LVSCW_AUTOSIZE_USEHEADER && column == t->columnCount() - 1) {
    t->header()->setStretchLastSection(true);
    return TRUE;
  }
  if (width < 0) {
    t->resizeColumnToContents(column);
    return TRUE;
  }
  t->setColumnWidth(column, width);
  return TRUE;
}

int CListCtrl::GetColumnWidth(int column) const {
  QTreeWidget* t = tree(this);
  return t ? t->columnWidth(column) : 0;
}

std::wstring CListCtrl::GetItemText(int item, int subItem) const {
  QTreeWidgetItem* r = row(this, item);
  return r ? r->text(subItem).toStdWString() : std::wstring();
}

void CListCtrl::SetRedraw(BOOL redraw) {
  if (QTreeWidget* t = tree(this)) t->setUpdatesEnabled(redraw != FALSE);
}
