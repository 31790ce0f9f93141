// The class library's menu button: a click opens its menu below it, and
// the button tells its parent (BN_CLICKED) only after a choice, which
// m_nMenuResult then holds.
#pragma once
#include <afxcmn.h>

class CMFCMenuButton : public CMFCButton {
 public:
  // Takes over the template's button; its caption goes to the left.
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  HMENU m_hMenu = nullptr;
  int m_nMenuResult = 0;
  BOOL m_bOSMenu = TRUE;
};
