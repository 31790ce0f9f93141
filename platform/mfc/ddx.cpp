// Data exchange of texts and controls, the sheet's page changes, and the
// picture control's icon.
#include <afxwin.h>
#include <afxcmn.h>

#include <QLabel>
#include <QTabWidget>

#include "user32/menu.h"
#include "user32/window.h"

// Binds window objects to a dialog's controls and copies texts between controls and variables, in
// the direction m_bSaveAndValidate gives. It also decides sheet page changes and keeps a picture
// control's icon. The exchange functions quietly skip a missing dialog or control, and DDX_Control
// skips an object already bound, so the exchange can be repeated.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (!dx || !dx->m_pDlgWnd || control.m_hWnd) return;
  control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd);
}

void DDX_Text(CDataExchange* dx, int id, std::wstring& value) {
  if (!dx || !dx->m_pDlgWnd) return;
  HWND control = dx->m_pDlgWnd->GetDlgItemHwnd(id);
  if (!control) return;
  CWnd* window = CWnd::FromHandle(control);
  if (dx->m_bSaveAndValidate)
    value = window->GetWindowTextW();
  else
    window->SetWindowTextW(value.c_str());
}

bool CPropertySheet::switchTo(CPropertyPage* page) {
  if (page == shown) return true;
  // The page being left may refuse. shown is then unchanged, which lets the sheet put its tab back
  // on that page.
  if (shown && !shown->OnKillActive()) return false;
  shown = page;
  if (page) page->OnSetActive();
  return true;
}

HICON CStatic::SetIcon(HICON icon) {
  auto* label = qobject_cast<QLabel*>(static_cast<QWidget*>(widget()));
  if (!label) return nullptr;
  HICON previous = GetIcon();
  const UINT id = static_cast<UINT>(reinterpret_cast<uintptr_t>(icon));
  label->setPixmap(icon ? pb::user::pixmapOf(id) : QPixmap());
  // The handle carries a resource id, which a pixmap cannot give back, so it is stored for
  // GetIcon.
  label->setProperty("pbIcon", static_cast<qulonglong>(id));
  return previous;
}

HICON CStatic::GetIcon() const {
  auto* w = static_cast<QWidget*>(widget());
  return w ? reinterpret_cast<HICON>(static_cast<uintptr_t>(w->property("pbIcon").toULongLong())) : nullptr;
}
