// The window device context: what GDI calls draw while a window paints,
// over the QPainter of the paint in progress. GUI thread only.
#pragma once
#include <windows.h>
#include <wingdi_paint.h>

#include <QFont>

class QPainter;

namespace pb::gdi {

// A context drawing with the painter until endWindowDC.
HDC beginWindowDC(QPainter* painter, const QFont& font);
void endWindowDC(HDC dc);
// The painter of a window context, else null.
QPainter* painterOf(HDC dc);

// A font object of the same face and size as the widget's font.
HFONT fontOf(const QFont& font);
QFont qtFont(const LOGFONTW& font);

}  // namespace pb::gdi
