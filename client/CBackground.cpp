/*
 * Fills the whole window white inside a one-pixel black frame, which is why erasing can be
 * skipped.
 */
#include "client/CBackground.h"

#include <gdiplus.h>

BEGIN_MESSAGE_MAP(CBackground, CWnd)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void CBackground::OnPaint() {
  CPaintDC dc(this);
  RECT r;
  GetWindowRect(&r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  Gdiplus::Graphics graphics(dc.GetSafeHdc());
  Gdiplus::SolidBrush white(Gdiplus::Color(255, 255, 255, 255));
  graphics.FillRectangle(&white, 0, 0, width, height);
  Gdiplus::Pen black(Gdiplus::Color(255, 0, 0, 0), 1.0f);
  // At the full width and height the right and bottom edges would fall outside the window.
  graphics.DrawRectangle(&black, 0, 0, width - 1, height - 1);
}
