// The white framed panel behind the connecting view.
#pragma once
#include <afxwin.h>

class CBackground : public CWnd {
 protected:
  void OnPaint();
  BOOL OnEraseBkgnd() { return TRUE; }
  DECLARE_MESSAGE_MAP()
};
