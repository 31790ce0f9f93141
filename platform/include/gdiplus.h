// GDI+ as the desktop program draws with it: bitmaps decoded from a
// stream, a graphics object on a window's device context, solid brushes
// and pens, images drawn through a colour matrix, icons from bitmaps.
#pragma once
#include <windows.h>
#include <objidl.h>

namespace Gdiplus {

typedef float REAL;
typedef BYTE ARGB8;

enum Status { Ok = 0, GenericError = 1, InvalidParameter = 2, OutOfMemory = 3, ObjectBusy = 4, InsufficientBuffer = 5,
              NotImplemented = 6, Win32Error = 7, WrongState = 8, Aborted = 9, FileNotFound = 10, ValueOverflow = 11,
              AccessDenied = 12, UnknownImageFormat = 13 };
enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2 };
enum ColorMatrixFlags { ColorMatrixFlagsDefault = 0 };
enum ColorAdjustType { ColorAdjustTypeDefault = 0, ColorAdjustTypeBitmap = 1 };

class Color {
 public:
  Color() : argb(0xFF000000u) {}
  Color(BYTE r, BYTE g, BYTE b) : argb(0xFF000000u | (r << 16) | (g << 8) | b) {}
  Color(BYTE a, BYTE r, BYTE g, BYTE b) : argb((static_cast<uint32_t>(a) << 24) | (r << 16) | (g << 8) | b) {}
  BYTE GetA() const { return static_cast<BYTE>(argb >> 24); }
  BYTE GetR() const { return static_cast<BYTE>(argb >> 16); }
  BYTE GetG() const { return static_cast<BYTE>(argb >> 8); }
  BYTE GetB() const { return static_cast<BYTE>(argb); }
  uint32_t GetValue() const { return argb; }

 private:
  uint32_t argb;
};

struct Rect {
  Rect() = default;
  Rect(INT x, INT y, INT width, INT height) : X(x), Y(y), Width(width), Height(height) {}
  INT X = 0, Y = 0, Width = 0, Height = 0;
};

struct ColorMatrix {
  REAL m[5][5];
};

class Brush {
 public:
  virtual ~Brush() = default;
  Status GetLastStatus() const { return Ok; }
};

class SolidBrush : public Brush {
 public:
  explicit SolidBrush(const Color& color) : color(color) {}
  Color color;
};

class Pen {
 public:
  Pen(const Color& color, REAL width = 1.0f) : color(color), width(width) {}
  Color color;
  REAL width;
};

class ImageAttributes {
 public:
  Status SetColorMatrix(const ColorMatrix* matrix, ColorMatrixFlags flags = ColorMatrixFlagsDefault,
                        ColorAdjustType type = ColorAdjustTypeDefault);
  bool hasMatrix = false;
  ColorMatrix matrix{};
};

class Image {
 public:
  virtual ~Image();
  Status GetLastStatus() const { return status; }
  UINT GetWidth() const;
  UINT GetHeight() const;
  // The layer's decoded picture (a QImage), or null.
  void* picture() const { return decoded; }

 protected:
  Image() = default;
  void* decoded = nullptr;
  Status status = Ok;
};

class Bitmap : public Image {
 public:
  // Decodes what the stream holds from its start (PNG, JPEG, BMP).
  explicit Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
  Bitmap(INT width, INT height);
  static Bitmap* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
  // An icon of the program's for the picture; it lives as long as the program.
  Status GetHICON(HICON* icon) const;
  // The pixel as ARGB, for tests of what was drawn.
  Status GetPixel(INT x, INT y, Color* color) const;
};

class Graphics {
 public:
  // Draws on a window's device context while it paints.
  explicit Graphics(HDC dc);
  // Draws into the bitmap.
  explicit Graphics(Image* image);
  ~Graphics();
  Status GetLastStatus() const { return status; }
  Status FillRectangle(const Brush* brush, INT x, INT y, INT width, INT height);
  Status DrawRectangle(const Pen* pen, INT x, INT y, INT width, INT height);
  Status DrawImage(Image* image, INT x, INT y, INT width, INT height);
  Status DrawImage(Image* image, const Rect& destination, INT srcX, INT srcY, INT srcWidth, INT srcHeight, Unit unit,
                   const ImageAttributes* attributes = nullptr);

 private:
  void* painter = nullptr;
  void* ownPainter = nullptr;
  Status status = Ok;
};

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(ULONG_PTR token);

}  // namespace Gdiplus
