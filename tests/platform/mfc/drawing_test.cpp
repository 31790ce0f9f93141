// Drawing on a window device context (GDI objects, rectangles, text with an
// ellipsis, gradients), GDI+ on it (bitmaps from streams, the colour
// matrix, icons), and "PNG" resources by name through global memory.
#include <afxwin.h>
#include <windows.h>
#include <gdiplus.h>
#include <winres.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gdi32/qt/window_dc.h"
#include "user32/window.h"

namespace {

// Provides a window device context that draws through a QPainter into a 100 x 60 image, so tests
// can draw with GDI or GDI+ calls and check single pixels. The image is declared before the
// painter and so is destroyed after it.
class drawing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, because the strings and the pointer array must stay valid after this function has
    // returned.
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    AfxWinInit(1, argv);
  }
  void SetUp() override {
    image = QImage(100, 60, QImage::Format_ARGB32);
    image.fill(Qt::white);
    painter = std::make_unique<QPainter>(&image);
    dc = pb::gdi::beginWindowDC(painter.get(), QFont());
  }
  // The context is ended while its painter still exists; only then is the painter destroyed.
  void TearDown() override {
    pb::gdi::endWindowDC(dc);
    painter.reset();
  }
  // Ends the painter so that the drawing is complete in the image, reads the pixel and starts the
  // painter again. QPainter::begin resets pen, brush and font, so painter state set before does
  // not survive this call.
  QColor at(int x, int y) {
    painter->end();
    QColor c = image.pixelColor(x, y);
    painter->begin(&image);
    return c;
  }
  QImage image;
  std::unique_ptr<QPainter> painter;
  HDC dc = nullptr;
};

TEST_F(drawing, rectangleFillsWithTheBrushAndOutlinesWithThePen) {
  HBRUSH brush = CreateSolidBrush(RGB(54, 116, 223));
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  ASSERT_TRUE(oldBrush && oldPen);
  ASSERT_TRUE(Rectangle(dc, 10, 10, 20, 30));
  // Selected objects stay until they are replaced.
  EXPECT_FALSE(DeleteObject(brush));
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  EXPECT_TRUE(DeleteObject(brush));
  EXPECT_TRUE(DeleteObject(pen));
  // The pen is already gone, so deleting it again must fail.
  EXPECT_FALSE(DeleteObject(pen));
  EXPECT_EQ(at(15, 20), QColor(54, 116, 223));
  // The rectangle 10, 10, 20, 30 covers x 10 to 19 and y 10 to 29, so both outline corners tested
  // are the outermost pixels still inside.
  EXPECT_EQ(at(10, 10), QColor(0, 0, 0));
  EXPECT_EQ(at(19, 29), QColor(0, 0, 0));
  // Right and bottom edges lie outside.
  EXPECT_EQ(at(20, 20), QColor(Qt::white));
  EXPECT_EQ(at(15, 30), QColor(Qt::white));
}

TEST_F(drawing, objectsAndContextsOfOthersAreRefused) {
  // Its address serves as a handle that points to real memory but to no GDI object or context.
  int bogus = 0;
  SetLastError(0);
  EXPECT_EQ(SelectObject(dc, reinterpret_cast<HGDIOBJ>(&bogus)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(Rectangle(reinterpret_cast<HDC>(&bogus), 0, 0, 5, 5));
  EXPECT_EQ(GetObjectW(reinterpret_cast<HGDIOBJ>(&bogus), sizeof(LOGFONTW), &bogus), 0);
}

TEST_F(drawing, textIsClippedToItsRectangleWithAnEllipsis) {
  LOGFONTW font{};
  font.lfHeight = 14;
  HFONT f = CreateFontIndirectW(&font);
  LOGFONTW back{};
  // On success the result is the number of bytes copied, here the whole structure.
  ASSERT_EQ(GetObjectW(f, sizeof back, &back), static_cast<int>(sizeof back));
  EXPECT_EQ(back.lfHeight, 14);
  HGDIOBJ before = SelectObject(dc, f);
  SetTextColor(dc, RGB(255, 0, 0));
  SetBkColor(dc, RGB(0, 0, 255));
  // Far wider than the 50 pixels of the rectangle in any usual font, so the text has to be
  // shortened.
  std::wstring longText(300, L'W');
  RECT r{10, 10, 60, 40};
  EXPECT_GT(DrawTextW(dc, longText.c_str(), -1, &r, DT_END_ELLIPSIS), 0);
  SelectObject(dc, before);
  DeleteObject(f);
  // Ended once for the whole scan, as at() would stop and restart the painter for each of the 6000
  // pixels.
  painter->end();
  bool red = false, outside = false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      const bool inside = x >= 10 && x < 60 && y >= 10 && y < 40;
      if (c != QColor(Qt::white) && !inside) outside = true;
      // The thresholds accept nearly red pixels, since smoothed glyph edges are blended with the
      // background.
      if (c.red() > 200 && c.green() < 80 && c.blue() < 80) red = true;
    }
  EXPECT_TRUE(red);
  EXPECT_FALSE(outside);
  // The ellipsis: the text ends before the right edge, on the background.
  EXPECT_EQ(image.pixelColor(59, 12), QColor(Qt::white));
  // Started again so that TearDown finds the painter active, as it does after at().
  painter->begin(&image);
}

TEST_F(drawing, verticalGradientRunsFromTopToBottomColour) {
  // Vertex colours have 16 bits per channel with the usual 8-bit value in the high byte, hence the
  // shift: 237 becomes 60672.
  TRIVERTEX corners[2] = {{0, 10, 237 << 8, 237 << 8, 237 << 8, 0}, {100, 40, 217 << 8, 217 << 8, 217 << 8, 0}};
  GRADIENT_RECT mesh{0, 1};
  ASSERT_TRUE(GradientFill(dc, corners, 2, &mesh, 1, GRADIENT_FILL_RECT_V));
  EXPECT_NEAR(at(50, 10).red(), 237, 1);
  // Row 39 is the last one filled, since the bottom edge at 40 lies outside, as the white check
  // there shows.
  EXPECT_NEAR(at(50, 39).red(), 217, 1);
  EXPECT_LT(at(50, 30).red(), at(50, 15).red());
  EXPECT_EQ(at(50, 40), QColor(Qt::white));
  EXPECT_EQ(at(50, 9), QColor(Qt::white));
  // Names vertex 5 while only two are passed, so the call must fail and not read past the array.
  GRADIENT_RECT wrong{0, 5};
  EXPECT_FALSE(GradientFill(dc, corners, 2, &wrong, 1, GRADIENT_FILL_RECT_V));
}

// Encodes a picture to PNG in memory, so the tests need no image files.
std::vector<BYTE> pngOf(const QImage& picture) {
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  picture.save(&out, "PNG");
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

// A bitmap from a resource's bytes the way the program loads its pictures.
Gdiplus::Bitmap* bitmapOfResource(const wchar_t* name, HGLOBAL& block) {
  HRSRC found = FindResourceW(nullptr, name, L"PNG");
  // Leaves the block parameter untouched, so after a null result there is nothing new for the
  // caller to free.
  if (!found) return nullptr;
  const DWORD size = SizeofResource(nullptr, found);
  const void* data = LockResource(LoadResource(nullptr, found));
  // The bytes are copied into movable global memory because CreateStreamOnHGlobal works on such a
  // block. It is handed back through the parameter, and the caller frees it.
  block = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(block), data, size);
  IStream* stream = nullptr;
  // FALSE keeps the block alive when the stream is released; otherwise the caller's GlobalFree
  // would free it a second time.
  EXPECT_EQ(CreateStreamOnHGlobal(block, FALSE, &stream), S_OK);
  Gdiplus::Bitmap* bitmap = Gdiplus::Bitmap::FromStream(stream);
  stream->Release();
  return bitmap;
}

TEST_F(drawing, pngResourcesByNameIntoBitmaps) {
  QImage red(30, 28, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  pb::res::addPNG(L"TEST_RED", pngOf(red));
  // Given as 4 x 2 raw pixels of opaque green instead of PNG bytes; it must be found and decoded
  // like the others.
  pb::res::addPNG(L"TEST_DRAWN", 4, 2, std::vector<uint32_t>(8, 0xFF00FF00));
  pb::res::addPNG(L"TEST_BROKEN", std::vector<BYTE>{'n', 'o', 't', ' ', 'p', 'n', 'g'});

  // Tells two failures apart: a known type without that name, and a name that exists but under a
  // type nothing was registered for. A numeric id must not match a named resource either.
  const struct {
    const wchar_t* name;
    const wchar_t* type;
    DWORD error;
  } missing[] = {
      {L"TEST_NONE", L"PNG", ERROR_RESOURCE_NAME_NOT_FOUND},
      {L"TEST_RED", L"BMP", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEW(5), L"PNG", ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const auto& c : missing) {
    SetLastError(0);
    EXPECT_EQ(FindResourceW(nullptr, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Names are found in any letter case, as resource names are.
  EXPECT_NE(FindResourceW(nullptr, L"test_red", L"png"), nullptr);

  HGLOBAL block = nullptr;
  std::unique_ptr<Gdiplus::Bitmap> bitmap(bitmapOfResource(L"TEST_RED", block));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->GetLastStatus(), Gdiplus::Ok);
  EXPECT_EQ(bitmap->GetWidth(), 30u);
  EXPECT_EQ(bitmap->GetHeight(), 28u);
  // The block has to be exactly as large as the resource, which shows that the whole picture was
  // copied.
  EXPECT_EQ(GlobalSize(block), SizeofResource(nullptr, FindResourceW(nullptr, L"TEST_RED", L"PNG")));
  GlobalUnlock(block);
  // GlobalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(GlobalFree(block), nullptr);

  std::unique_ptr<Gdiplus::Bitmap> drawn(bitmapOfResource(L"TEST_DRAWN", block));
  ASSERT_TRUE(drawn);
  Gdiplus::Color c;
  // The last of the 4 x 2 pixels, so a wrong width or row order would read outside the picture.
  ASSERT_EQ(drawn->GetPixel(3, 1, &c), Gdiplus::Ok);
  EXPECT_EQ(c.GetValue(), 0xFF00FF00u);
  GlobalFree(block);

  std::unique_ptr<Gdiplus::Bitmap> broken(bitmapOfResource(L"TEST_BROKEN", block));
  // Bytes that are no picture still give an object; the failure shows only in its status, so
  // callers have to check both.
  ASSERT_TRUE(broken);
  EXPECT_NE(broken->GetLastStatus(), Gdiplus::Ok);
  GlobalFree(block);
}

TEST_F(drawing, colourMatrixFadesAlphaAndIconsComeFromBitmaps) {
  QImage blue(30, 28, QImage::Format_ARGB32);
  blue.fill(QColor(0, 0, 255));
  pb::res::addPNG(L"TEST_BLUE", pngOf(blue));
  HGLOBAL block = nullptr;
  std::unique_ptr<Gdiplus::Bitmap> bitmap(bitmapOfResource(L"TEST_BLUE", block));
  ASSERT_TRUE(bitmap);

  // On the white background alpha would stay 255 whatever was drawn, so the image is cleared to
  // transparent first.
  image.fill(Qt::transparent);
  {
    Gdiplus::Graphics g(dc);
    // Identity except for the fourth diagonal value, which scales alpha by 0.3 and leaves the
    // colours alone: 255 x 0.3 = 76.5, checked below as 77 within 2.
    Gdiplus::ColorMatrix matrix = {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0.3f, 0}, {0, 0, 0, 0, 1}}};
    Gdiplus::ImageAttributes faded;
    faded.SetColorMatrix(&matrix);
    EXPECT_EQ(g.DrawImage(bitmap.get(), Gdiplus::Rect(0, 0, 30, 28), 0, 0, 30, 28, Gdiplus::UnitPixel, &faded),
              Gdiplus::Ok);
    // The same picture without attributes, placed beside the faded one, must keep its full
    // opacity.
    EXPECT_EQ(g.DrawImage(bitmap.get(), Gdiplus::Rect(40, 0, 30, 28), 0, 0, 30, 28, Gdiplus::UnitPixel), Gdiplus::Ok);
    EXPECT_EQ(g.DrawImage(bitmap.get(), Gdiplus::Rect(0, 0, 30, 28), 0, 0, 30, 28, Gdiplus::UnitWorld),
              Gdiplus::InvalidParameter);
  }
  EXPECT_NEAR(at(10, 10).alpha(), 77, 2);
  EXPECT_EQ(at(50, 10), QColor(0, 0, 255));
  // A graphics object without a window context draws nothing.
  Gdiplus::Graphics nowhere(static_cast<HDC>(nullptr));
  EXPECT_NE(nowhere.GetLastStatus(), Gdiplus::Ok);
  EXPECT_NE(nowhere.DrawImage(bitmap.get(), 0, 0, 30, 28), Gdiplus::Ok);

  HICON icon = nullptr;
  ASSERT_EQ(bitmap->GetHICON(&icon), Gdiplus::Ok);
  const pb::user::image* picture = pb::user::findImage(static_cast<UINT>(reinterpret_cast<uintptr_t>(icon)));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 30);
  // The icon keeps the bitmap's own size, and its pixels are ARGB values, here opaque blue.
  EXPECT_EQ(picture->argb.at(0), 0xFF0000FFu);
  GlobalFree(block);
}

TEST_F(drawing, backgroundFrameWithGdiPlus) {
  Gdiplus::Graphics g(dc);
  Gdiplus::SolidBrush white(Gdiplus::Color(255, 255, 255, 255));
  Gdiplus::Pen black(Gdiplus::Color(255, 0, 0, 0), 1.0f);
  // Red appears in none of the expected colours, so any pixel the fill missed would be noticed.
  image.fill(Qt::red);
  ASSERT_EQ(g.FillRectangle(&white, 0, 0, 100, 60), Gdiplus::Ok);
  // Width and height 99 put the right and bottom lines on x = 99 and y = 59, the last pixels of
  // the image. GDI's Rectangle with the same right and bottom edges would stop one pixel earlier.
  ASSERT_EQ(g.DrawRectangle(&black, 0, 0, 99, 59), Gdiplus::Ok);
  EXPECT_EQ(at(0, 0), QColor(Qt::black));
  EXPECT_EQ(at(99, 59), QColor(Qt::black));
  EXPECT_EQ(at(99, 30), QColor(Qt::black));
  EXPECT_EQ(at(50, 30), QColor(Qt::white));
  // The pixel next to the corner is white, so the frame is one pixel thick.
  EXPECT_EQ(at(1, 1), QColor(Qt::white));
}

}  // namespace
