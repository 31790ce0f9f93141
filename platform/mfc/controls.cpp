// Common controls over their Qt widgets; the list view is in listview.cpp.
#include <afxcmn.h>

#include <QHeaderView>
#include <QProgressBar>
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
  tabs->adjustSize();
  // Pages of a fixed size give the tab widget no size hint of their own.
  tabs->resize(tabs->size().expandedTo(tabs->minimumSizeHint()));
  tabs->setVisible((style & WS_VISIBLE) != 0);
  // The first page is shown at creation; later changes tell both pages.
  shown = GetActivePage();
  if (shown) shown->OnSetActive();
  QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [this](int) {
    CPropertyPage* next = GetActivePage();
    if (next == shown) return;
    if (shown) shown->OnKillActive();
    shown = next;
    if (next) next->OnSetActive();
  });
  return TRUE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) {
  auto* tabs = qobject_cast<QTabWidget*>(static_cast<QWidget*>(widget()));
  if (!tabs || !page || !page->widget()) return FALSE;
  int index = tabs->indexOf(static_cast<QWidget*>(page->widget()));
  if (index < 0) return FALSE;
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

