// The menu button over the template's push button: its click runs the
// pop-up menu instead of telling the parent at once.
#include <afxmenubutton.h>

#include <QPushButton>

#include "user32/window.h"

BOOL CMFCMenuButton::SubclassDlgItem(UINT id, CWnd* parent) {
  if (!CWnd::SubclassDlgItem(id, parent)) return FALSE;
  auto* button = qobject_cast<QPushButton*>(static_cast<QWidget*>(widget()));
  if (!button) return TRUE;
  button->setStyleSheet("text-align: left; padding-left: 6px;");
  QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
  HWND owner = parent->m_hWnd;
  QObject::connect(button, &QPushButton::clicked, button, [this, button, owner, id] {
    m_nMenuResult = 0;
    if (!m_hMenu) return;
    const QPoint below = button->mapToGlobal(QPoint(0, button->height()));
    m_nMenuResult = static_cast<int>(
        ::TrackPopupMenu(m_hMenu, TPM_LEFTALIGN | TPM_RETURNCMD, below.x(), below.y(), 0, owner, nullptr));
    if (m_nMenuResult != 0)
      ::SendMessageW(owner, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(m_hWnd));
  });
  return TRUE;
}
