// GDI drawing objects and calls on a window device context. Brushes, pens
// and fonts are objects of ours; a call on a context that is not a window
// context, or with an object that is not one, fails with
// ERROR_INVALID_HANDLE.
#include "gdi32/qt/window_dc.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>

#include <set>

struct HGDIOBJ__ {
  int kind = 0;  // OBJ_PEN, OBJ_BRUSH, OBJ_FONT
  COLORREF colour = 0;
  int style = PS_SOLID;
  int width = 1;
  LOGFONTW font{};
};

namespace {

struct windowContext {
  QPainter* painter = nullptr;
  HGDIOBJ__ brush, pen, font;  // the context's own defaults
  HGDIOBJ brushNow = nullptr, penNow = nullptr, fontNow = nullptr;
  COLORREF text = RGB(0, 0, 0), background = RGB(255, 255, 255);
  int mode = OPAQUE;
};

std::set<windowContext*>& contexts() {
  static std::set<windowContext*> all;
  return all;
}
std::set<HGDIOBJ>& objects() {
  static std::set<HGDIOBJ> all;
  return all;
}

windowContext* contextOf(HDC dc) {
  auto* c = reinterpret_cast<windowContext*>(dc);
  if (!c || !contexts().count(c)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return c;
}

bool isObject(HGDIOBJ o) { return o && objects().count(o); }

QColor colourOf(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

HGDIOBJ make(HGDIOBJ__ value) {
  auto* o = new HGDIOBJ__(value);
  objects().insert(o);
  return o;
}

LOGFONTW logFontOf(const QFont& font) {
  LOGFONTW f{};
  const int pixels = font.pixelSize() > 0 ? font.pixelSize() : static_cast<int>(font.pointSizeF() * 96.0 / 72.0 + 0.5);
  f.lfHeight = -pixels;
  f.lfWeight = font.bold() ? FW_BOLD : FW_NORMAL;
  f.lfItalic = font.italic();
  std::wstring face = font.family().toStdWString().substr(0, LF_FACESIZE - 1);
  for (size_t i = 0; i < face.size(); ++i) f.lfFaceName[i] = face[i];
  return f;
}

}  // namespace

namespace pb::gdi {

HDC beginWindowDC(QPainter* painter, const QFont& font) {
  auto* c = new windowContext();
  c->painter = painter;
  c->brush.kind = OBJ_BRUSH;
  c->brush.colour = RGB(255, 255, 255);
  c->pen.kind = OBJ_PEN;
  c->pen.colour = RGB(0, 0, 0);
  c->font.kind = OBJ_FONT;
  c->font.font = logFontOf(font);
  c->brushNow = &c->brush;
  c->penNow = &c->pen;
  c->fontNow = &c->font;
  contexts().insert(c);
  return reinterpret_cast<HDC>(c);
}

void endWindowDC(HDC dc) {
  auto* c = reinterpret_cast<windowContext*>(dc);
  if (contexts().erase(c)) delete c;
}

QPainter* painterOf(HDC dc) {
  auto* c = reinterpret_cast<windowContext*>(dc);
  return c && contexts().count(c) ? c->painter : nullptr;
}

HFONT fontOf(const QFont& font) {
  HGDIOBJ__ o;
  o.kind = OBJ_FONT;
  o.font = logFontOf(font);
  return make(o);
}

QFont qtFont(const LOGFONTW& f) {
  QFont font;
  std::wstring face;
  for (int i = 0; i < LF_FACESIZE && f.lfFaceName[i]; ++i) face += f.lfFaceName[i];
  if (!face.empty()) font.setFamily(QString::fromStdWString(face));
  // GDI's negative height is the character height, the positive one the
  // cell height; both are pixels here.
  font.setPixelSize(std::max(1, static_cast<int>(f.lfHeight < 0 ? -f.lfHeight : f.lfHeight)));
  font.setWeight(f.lfWeight >= FW_BOLD ? QFont::Bold : QFont::Normal);
  font.setItalic(f.lfItalic != 0);
  return font;
}

}  // namespace pb::gdi

HBRUSH CreateSolidBrush(COLORREF color) {
  HGDIOBJ__ o;
  o.kind = OBJ_BRUSH;
  o.colour = color;
  return make(o);
}

HPEN CreatePen(int style, int width, COLORREF color) {
  HGDIOBJ__ o;
  o.kind = OBJ_PEN;
  o.style = style;
  o.width = width < 1 ? 1 : width;
  o.colour = color;
  return make(o);
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (!font) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HGDIOBJ__ o;
  o.kind = OBJ_FONT;
  o.font = *font;
  return make(o);
}

BOOL DeleteObject(HGDIOBJ object) {
  if (!isObject(object)) return FALSE;
  // An object still selected into a context stays, as GDI keeps it.
  for (windowContext* c : contexts())
    if (c->brushNow == object || c->penNow == object || c->fontNow == object) return FALSE;
  objects().erase(object);
  delete object;
  return TRUE;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  windowContext* c = contextOf(dc);
  if (!c) return nullptr;
  bool own = object == &c->brush || object == &c->pen || object == &c->font;
  if (!own && !isObject(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HGDIOBJ* slot = object->kind == OBJ_BRUSH ? &c->brushNow : object->kind == OBJ_PEN ? &c->penNow : &c->fontNow;
  HGDIOBJ before = *slot;
  *slot = object;
  return before;
}

int GetObjectW(HGDIOBJ object, int size, void* buffer) {
  if (!isObject(object) || object->kind != OBJ_FONT) return 0;
  if (!buffer) return static_cast<int>(sizeof(LOGFONTW));
  if (size < static_cast<int>(sizeof(LOGFONTW))) return 0;
  *static_cast<LOGFONTW*>(buffer) = object->font;
  return static_cast<int>(sizeof(LOGFONTW));
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  windowContext* c = contextOf(dc);
  if (!c || !c->painter) return FALSE;
  if (right <= left || bottom <= top) return TRUE;
  QPainter& p = *c->painter;
  p.save();
  p.fillRect(left, top, right - left, bottom - top, colourOf(c->brushNow->colour));
  if (c->penNow->style != PS_NULL) {
    // The pen runs along the inside of the right and bottom edges.
    const int w = c->penNow->width;
    const QColor pen = colourOf(c->penNow->colour);
    p.fillRect(left, top, right - left, w, pen);
    p.fillRect(left, bottom - w, right - left, w, pen);
    p.fillRect(left, top, w, bottom - top, pen);
    p.fillRect(right - w, top, w, bottom - top, pen);
  }
  p.restore();
  return TRUE;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
  windowContext* c = contextOf(dc);
  if (!c) return 0xFFFFFFFF;
  COLORREF before = c->text;
  c->text = color;
  return before;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  windowContext* c = contextOf(dc);
  if (!c) return 0xFFFFFFFF;
  COLORREF before = c->background;
  c->background = color;
  return before;
}

int SetBkMode(HDC dc, int mode) {
  windowContext* c = contextOf(dc);
  if (!c) return 0;
  int before = c->mode;
  c->mode = mode;
  return before;
}

int DrawTextW(HDC dc, const wchar_t* text, int length, RECT* rect, UINT format) {
  windowContext* c = contextOf(dc);
  if (!c || !text || !rect) return 0;
  QString s = length < 0 ? QString::fromWCharArray(text) : QString::fromWCharArray(text, length);
  QFont font = pb::gdi::qtFont(c->fontNow->font);
  QFontMetrics metrics(font);
  const int width = rect->right - rect->left;
  if (format & DT_CALCRECT) {
    rect->right = rect->left + metrics.horizontalAdvance(s);
    rect->bottom = rect->top + metrics.height();
    return metrics.height();
  }
  if (!c->painter) return 0;
  if (format & DT_END_ELLIPSIS) s = metrics.elidedText(s, Qt::ElideRight, std::max(0, width));
  const int textWidth = metrics.horizontalAdvance(s);
  int x = rect->left;
  if (format & DT_CENTER) x += (width - textWidth) / 2;
  if (format & DT_RIGHT) x = rect->right - textWidth;
  int y = rect->top;
  if ((format & DT_VCENTER) && (format & DT_SINGLELINE)) y += (rect->bottom - rect->top - metrics.height()) / 2;
  QPainter& p = *c->painter;
  p.save();
  p.setClipRect(QRect(rect->left, rect->top, width, rect->bottom - rect->top), Qt::IntersectClip);
  if (c->mode == OPAQUE) p.fillRect(x, y, textWidth, metrics.height(), colourOf(c->background));
  p.setFont(font);
  p.setPen(colourOf(c->text));
  p.drawText(x, y + metrics.ascent(), s);
  p.restore();
  return metrics.height();
}

BOOL GradientFill(HDC dc, TRIVERTEX* vertices, ULONG vertexCount, void* mesh, ULONG meshCount, ULONG mode) {
  windowContext* c = contextOf(dc);
  if (!c || !c->painter || !vertices || !mesh) return FALSE;
  if (mode != GRADIENT_FILL_RECT_H && mode != GRADIENT_FILL_RECT_V) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* rects = static_cast<GRADIENT_RECT*>(mesh);
  auto colour = [](const TRIVERTEX& v) { return QColor(v.Red >> 8, v.Green >> 8, v.Blue >> 8); };
  for (ULONG i = 0; i < meshCount; ++i) {
    if (rects[i].UpperLeft >= vertexCount || rects[i].LowerRight >= vertexCount) return FALSE;
    const TRIVERTEX& a = vertices[rects[i].UpperLeft];
    const TRIVERTEX& b = vertices[rects[i].LowerRight];
    QRect area(QPoint(std::min(a.x, b.x), std::min(a.y, b.y)), QPoint(std::max(a.x, b.x) - 1, std::max(a.y, b.y) - 1));
    if (area.isEmpty()) continue;
    // The first colour at the first row (column), the second at the last.
    QLinearGradient g;
    if (mode == GRADIENT_FILL_RECT_V) {
      g = QLinearGradient(0, a.y + 0.5, 0, b.y - 0.5);
    } else {
      g = QLinearGradient(a.x + 0.5, 0, b.x - 0.5, 0);
    }
    g.setColorAt(0, colour(a));
    g.setColorAt(1, colour(b));
    c->painter->fillRect(area, g);
  }
  return TRUE;
}
