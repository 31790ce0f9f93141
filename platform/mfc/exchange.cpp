// Dialog data exchange for check boxes, and the page transfers of a
// property sheet's page changes.
#include <afxwin.h>
#include <afxcmn.h>

#include <QAbstractButton>

#include "user32/window.h"

// Moves check box states between a window and its variables: UpdateData hands a CDataExchange to
// DoDataExchange, and DDX_Check reads its save flag for the direction.
BOOL CWnd::UpdateData(BOOL save) {
  if (!m_hWnd) return FALSE;
  CDataExchange exchange(this, save);
  DoDataExchange(&exchange);
  return TRUE;
}

void DDX_Check(CDataExchange* exchange, int id, int& value) {
  HWND control = exchange && exchange->m_pDlgWnd ? exchange->m_pDlgWnd->GetDlgItemHwnd(id) : nullptr;
  auto* box = qobject_cast<QAbstractButton*>(pb::user::widgetOf(control));
  // A missing control, or one that is no button, leaves value untouched.
  if (!box) return;
  if (exchange->m_bSaveAndValidate)
    value = box->isChecked() ? 1 : 0;
  else
    box->setChecked(value != 0);
}

// The first activation only clears the flag; later ones refresh the controls from the variables.
BOOL CPropertyPage::OnSetActive() {
  if (m_bFirstSetActive)
    m_bFirstSetActive = FALSE;
  else
    UpdateData(FALSE);
  return TRUE;
}

BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
