#include "client/CBackground.h"

BEGIN_MESSAGE_MAP(CBackground, CWnd)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void CBackground::OnPaint() {
  CPaintDC dc(this);
  RECT r;
  GetWindowRect(&r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  dc.FillSolidRect(0, 0, width, height, RGB(255, 255, 255));
  dc.FrameRectangle(0, 0, width, height, RGB(0, 0, 0));
}
