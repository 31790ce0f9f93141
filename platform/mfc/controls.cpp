// Common controls over their Qt widgets; the list view is in listview.cpp.
#include <afxcmn.h>

#include <algorithm>

#include <QHeaderView>
#include <QSignalBlocker>
#include <QProgressBar>
#include <QTabBar>
#include <QTabWidget>

#include "user32/window.h"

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

void CPropertySheet::AddPage(CPropertyPage* page) {
  pages.push_back(page);
  page->sheet = this;
}

void CPropertySheet::forget(CPropertyPage* page) {
  pages.erase(std::remove(pages.begin(), pages.end(), page), pages.end());
  if (shown == page) shown = nullptr;
}

CPropertyPage::~CPropertyPage() {
  if (sheet) sheet->forget(this);
}

CPropertySheet::~CPropertySheet() {
  // Pages going away must not hear of a page change.
  if (auto* tabs = qobject_cast<QTabWidget*>(static_cast<QWidget*>(widget())))
    QObject::disconnect(tabs, &QTabWidget::currentChanged, nullptr, nullptr);
  shown = nullptr;
  for (CPropertyPage* p : pages) {
    p->sheet = nullptr;
    if (p->m_hWnd) p->DestroyWindow();
  }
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

