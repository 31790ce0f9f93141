// GDI+ over Qt: a bitmap is a QImage in premultiplied ARGB, a graphics
// object a QPainter (the window context's, or one on the bitmap).
#include <gdiplus.h>

#include <QImage>
#include <QPainter>

#include <vector>

#include "gdi32/qt/window_dc.h"

namespace pb::res {
void addImage(UINT id, int width, int height, std::vector<uint32_t> argb);
}

namespace Gdiplus {

namespace {
QImage* imageOf(const Image* i) { return i ? static_cast<QImage*>(i->picture()) : nullptr; }
QColor qt(const Color& c) { return QColor(c.GetR(), c.GetG(), c.GetB(), c.GetA()); }
}  // namespace

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput*, void*) {
  if (token) *token = 1;
  return Ok;
}
void GdiplusShutdown(ULONG_PTR) {}

Status ImageAttributes::SetColorMatrix(const ColorMatrix* m, ColorMatrixFlags, ColorAdjustType) {
  if (!m) return InvalidParameter;
  matrix = *m;
  hasMatrix = true;
  return Ok;
}

Image::~Image() { delete static_cast<QImage*>(decoded); }
UINT Image::GetWidth() const { return imageOf(this) ? static_cast<UINT>(imageOf(this)->width()) : 0; }
UINT Image::GetHeight() const { return imageOf(this) ? static_cast<UINT>(imageOf(this)->height()) : 0; }

Bitmap::Bitmap(IStream* stream, BOOL) {
  if (!stream) {
    status = InvalidParameter;
    return;
  }
  LARGE_INTEGER start;
  start.QuadPart = 0;
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  std::vector<char> bytes;
  char buffer[16384];
  ULONG n = 0;
  do {
    n = 0;
    if (FAILED(stream->Read(buffer, sizeof buffer, &n))) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  } while (n == sizeof buffer);
  auto* picture = new QImage();
  if (bytes.empty() || !picture->loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))) {
    delete picture;
    status = bytes.empty() ? InvalidParameter : UnknownImageFormat;
    return;
  }
  *picture = picture->convertToFormat(QImage::Format_ARGB32_Premultiplied);
  decoded = picture;
}

Bitmap::Bitmap(INT width, INT height) {
  if (width <= 0 || height <= 0) {
    status = InvalidParameter;
    return;
  }
  auto* picture = new QImage(width, height, QImage::Format_ARGB32_Premultiplied);
  picture->fill(Qt::transparent);
  decoded = picture;
}

Bitmap* Bitmap::FromStream(IStream* stream, BOOL embedded) { return new Bitmap(stream, embedded); }

Status Bitmap::GetHICON(HICON* icon) const {
  QImage* picture = imageOf(this);
  if (!icon) return InvalidParameter;
  *icon = nullptr;
  if (!picture) return WrongState;
  // Icons are images of the program's table, named by a number of their own.
  static UINT next = 0x7F000000;
  QImage plain = picture->convertToFormat(QImage::Format_ARGB32);
  std::vector<uint32_t> argb(static_cast<size_t>(plain.width() * plain.height()));
  for (int y = 0; y < plain.height(); ++y) {
    const auto* line = reinterpret_cast<const uint32_t*>(plain.constScanLine(y));
    std::copy(line, line + plain.width(), argb.begin() + static_cast<ptrdiff_t>(y) * plain.width());
  }
  const UINT id = next++;
  pb::res::addImage(id, plain.width(), plain.height(), std::move(argb));
  *icon = reinterpret_cast<HICON>(static_cast<uintptr_t>(id));
  return Ok;
}

Status Bitmap::GetPixel(INT x, INT y, Color* color) const {
  QImage* picture = imageOf(this);
  if (!picture || !color) return InvalidParameter;
  if (x < 0 || y < 0 || x >= picture->width() || y >= picture->height()) return InvalidParameter;
  QColor c = picture->pixelColor(x, y);
  *color = Color(static_cast<BYTE>(c.alpha()), static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()),
                 static_cast<BYTE>(c.blue()));
  return Ok;
}

Graphics::Graphics(HDC dc) {
  painter = pb::gdi::painterOf(dc);
  if (!painter) status = InvalidParameter;
}

Graphics::Graphics(Image* image) {
  QImage* picture = imageOf(image);
  if (!picture) {
    status = InvalidParameter;
    return;
  }
  auto* own = new QPainter(picture);
  painter = ownPainter = own;
}

Graphics::~Graphics() { delete static_cast<QPainter*>(ownPainter); }

Status Graphics::FillRectangle(const Brush* brush, INT x, INT y, INT width, INT height) {
  auto* solid = dynamic_cast<const SolidBrush*>(brush);
  if (!painter) return WrongState;
  if (!solid || width < 0 || height < 0) return InvalidParameter;
  static_cast<QPainter*>(painter)->fillRect(x, y, width, height, qt(solid->color));
  return Ok;
}

Status Graphics::DrawRectangle(const Pen* pen, INT x, INT y, INT width, INT height) {
  if (!painter) return WrongState;
  if (!pen) return InvalidParameter;
  auto* p = static_cast<QPainter*>(painter);
  p->save();
  // GDI+ centres the pen on the outline: a one-pixel pen covers the pixels
  // from (x, y) to (x + width, y + height).
  QPen line(qt(pen->color));
  line.setWidthF(pen->width);
  line.setJoinStyle(Qt::MiterJoin);
  p->setPen(line);
  p->setBrush(Qt::NoBrush);
  p->drawRect(QRectF(x + 0.5, y + 0.5, width, height));
  p->restore();
  return Ok;
}

Status Graphics::DrawImage(Image* image, INT x, INT y, INT width, INT height) {
  QImage* picture = imageOf(image);
  if (!painter) return WrongState;
  if (!picture) return InvalidParameter;
  static_cast<QPainter*>(painter)->drawImage(QRect(x, y, width, height), *picture);
  return Ok;
}

Status Graphics::DrawImage(Image* image, const Rect& to, INT srcX, INT srcY, INT srcWidth, INT srcHeight, Unit unit,
                           const ImageAttributes* attributes) {
  QImage* picture = imageOf(image);
  if (!painter) return WrongState;
  if (!picture || unit != UnitPixel) return InvalidParameter;
  QImage source = picture->copy(srcX, srcY, srcWidth, srcHeight);
  if (attributes && attributes->hasMatrix) {
    // Row vector (r, g, b, a, 1) times the matrix, on straight colours.
    const ColorMatrix& m = attributes->matrix;
    source = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(source.scanLine(y));
      for (int x = 0; x < source.width(); ++x) {
        const REAL in[5] = {qRed(line[x]) / 255.0f, qGreen(line[x]) / 255.0f, qBlue(line[x]) / 255.0f,
                            qAlpha(line[x]) / 255.0f, 1.0f};
        int out[4];
        for (int c = 0; c < 4; ++c) {
          REAL v = 0;
          for (int r = 0; r < 5; ++r) v += in[r] * m.m[r][c];
          out[c] = std::clamp(static_cast<int>(v * 255.0f + 0.5f), 0, 255);
        }
        line[x] = qRgba(out[0], out[1], out[2], out[3]);
      }
    }
  }
  static_cast<QPainter*>(painter)->drawImage(QRect(to.X, to.Y, to.Width, to.Height), source);
  return Ok;
}

}  // namespace Gdiplus
