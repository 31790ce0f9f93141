// The class library's menu button: a click opens its menu below it, and
// only a chosen item makes the button's click notification, with the
// item's command in m_nMenuResult.
#pragma once
#include <afxcmn.h>

class CMFCMenuButton : public CMFCButton {
 public:
  HMENU m_hMenu = nullptr;  // not owned
  int m_nMenuResult = 0;
  BOOL m_bOSMenu = TRUE;
  BOOL m_bRightArrow = FALSE;
  BOOL m_bStayPressed = FALSE;
  BOOL m_bDefaultClick = FALSE;

  void PreSubclassWindow() override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // Opens the menu as a user's click does (tests and keyboard).
  void openMenu();
};
