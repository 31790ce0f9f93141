// Drawing on a document's pages: StartPage and EndPage make the pages of
// a PDF with cairo (written where the document keeps its pages), and
// StretchDIBits draws bitmaps onto a page. Only programs that draw link it.
#include <unistd.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <zlib.h>
#include <cstring>
#include "gdi32/dc.h"

using pb::gdi::Document;

// cairo deflates each stream of its PDF at zlib's default level and offers
// no setting for it. At 600 dpi a page's picture is a hundred megabytes,
// and the default level spent more time on it than the rest of the drawing
// for a third less output; the fast levels are several times quicker. The
// program's own deflateInit, which the shared cairo binds to, takes one.
extern "C" int deflateInit_(z_streamp stream, int level, const char* version, int streamSize) {
  constexpr int fastLevel = 2;
  if (level == Z_DEFAULT_COMPRESSION || level > fastLevel) level = fastLevel;
  return deflateInit2_(stream, level, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY, version, streamSize);
}

namespace {

// A page drawn in grey is drawn into a group first: on white paper, with
// every colour's saturation then taken away, it keeps its lightness and its
// vectors.
void endPage(cairo_t* cr, bool grey) {
  if (grey) {
    cairo_pop_group_to_source(cr);
    cairo_pattern_t* drawn = cairo_pattern_reference(cairo_get_source(cr));
    cairo_identity_matrix(cr);
    cairo_reset_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source(cr, drawn);
    cairo_paint(cr);
    cairo_pattern_destroy(drawn);
    cairo_set_operator(cr, CAIRO_OPERATOR_HSL_SATURATION);
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_paint(cr);
  }
  cairo_show_page(cr);
}

// The document's PDF: one cairo surface and the page being drawn.
struct cairoPages : pb::gdi::Pages {
  Document* doc = nullptr;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;  // set while a page is open
  bool grey = false;      // of the open page
  ~cairoPages() override {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }
  bool finish() override {
    if (cr) {
      endPage(cr, grey);
      cairo_destroy(cr);
      cr = nullptr;
      ++doc->pageCount;
    }
    cairo_surface_finish(surface);
    return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  }
};

cairo_status_t writeAll(void* closure, const unsigned char* data, unsigned int length) {
  auto* doc = static_cast<Document*>(closure);
  doc->written += length;
  if (doc->allowance > 0 && doc->written > doc->allowance) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return CAIRO_STATUS_WRITE_ERROR;
  }
  while (length > 0) {
    ssize_t n = ::write(doc->fd, data, length);
    if (n < 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= unsigned(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// The page size in points, turned as the device mode says.
void pageSize(const DEVMODEW* mode, double& width, double& height) {
  const pb::gdi::PageGeometry g = pb::gdi::geometryOf(mode);
  width = g.width * 72.0 / 2540.0;
  height = g.length * 72.0 / 2540.0;
  if (width <= 0 || height <= 0) width = 612, height = 792;  // a queue without papers
}

HDC__* documentDC(HDC hdc) {
  HDC__* dc = pb::gdi::lookupDC(hdc);
  if (dc && !dc->document) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return dc;
}

cairoPages* pagesOf(HDC__* dc) { return static_cast<cairoPages*>(dc->document->pages.get()); }

// The PDF the pages go into, made with the first page.
cairoPages* makePages(HDC__* dc) {
  Document& doc = *dc->document;
  if (doc.pages) return pagesOf(dc);
  if (pb::gdi::pagesDescriptor(dc) < 0) return nullptr;
  double width, height;
  pageSize(dc->mode(), width, height);
  auto pages = std::make_unique<cairoPages>();
  pages->doc = &doc;
  pages->surface = cairo_pdf_surface_create_for_stream(writeAll, &doc, width, height);
  if (cairo_surface_status(pages->surface) != CAIRO_STATUS_SUCCESS) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  doc.pages = std::move(pages);
  return pagesOf(dc);
}

}  // namespace

cairo_t* pb::gdi::pageContext(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return nullptr;
  cairoPages* pages = pagesOf(dc);
  if (!pages || !pages->cr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return pages->cr;
}

int StartPage(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  Document& doc = *dc->document;
  cairoPages* open = pagesOf(dc);
  if (open && open->cr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  cairoPages* pages = makePages(dc);
  if (!pages) return 0;
  if (dc->fixedAllowance > 0 || dc->pageAllowance > 0)
    doc.allowance = dc->fixedAllowance + uint64_t(doc.pageCount + 1) * dc->pageAllowance;
  // A ResetDCW between pages may change the paper or orientation.
  double width, height;
  pageSize(dc->mode(), width, height);
  cairo_pdf_surface_set_size(pages->surface, width, height);
  pages->cr = cairo_create(pages->surface);
  if (cairo_status(pages->cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(pages->cr);
    pages->cr = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const pb::gdi::PageGeometry g = pb::gdi::geometryOf(dc->mode());
  // Device pixels from the printable area's corner.
  cairo_translate(pages->cr, g.left * 72.0 / 2540.0, g.top * 72.0 / 2540.0);
  cairo_scale(pages->cr, 72.0 / g.xdpi, 72.0 / g.ydpi);
  pages->grey = !dc->color;
  if (pages->grey) cairo_push_group(pages->cr);
  return 1;
}

int EndPage(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  cairoPages* pages = pagesOf(dc);
  if (!pages || !pages->cr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SetLastError(0);
  endPage(pages->cr, pages->grey);
  const bool ok = cairo_status(pages->cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(pages->cr);
  pages->cr = nullptr;
  if (!ok) {
    if (GetLastError() != ERROR_FILE_TOO_LARGE) SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  ++dc->document->pageCount;
  return 1;
}

int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* bmi, UINT usage, DWORD rop) {
  cairo_t* cr = pb::gdi::pageContext(hdc);
  if (!cr) return 0;
  if (!bits || !bmi || usage != DIB_RGB_COLORS || rop != SRCCOPY || bmi->bmiHeader.biCompression != BI_RGB ||
      (bmi->bmiHeader.biBitCount != 24 && bmi->bmiHeader.biBitCount != 32) || bmi->bmiHeader.biWidth <= 0 ||
      bmi->bmiHeader.biHeight == 0 || srcWidth <= 0 || srcHeight <= 0 || destWidth == 0 || destHeight == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int width = bmi->bmiHeader.biWidth;
  const bool topDown = bmi->bmiHeader.biHeight < 0;
  const int height = topDown ? -bmi->bmiHeader.biHeight : bmi->bmiHeader.biHeight;
  const int bytesPerPixel = bmi->bmiHeader.biBitCount / 8;
  const size_t rowBytes = (size_t(width) * bytesPerPixel + 3) & ~size_t(3);
  if (xSrc < 0 || ySrc < 0 || xSrc + srcWidth > width || ySrc + srcHeight > height) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The source rectangle into a surface of cairo's own, which the PDF may
  // keep until the page is written.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, srcWidth, srcHeight);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  unsigned char* out = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const auto* in = static_cast<const unsigned char*>(bits);
  for (int y = 0; y < srcHeight; ++y) {
    const int row = topDown ? ySrc + y : height - 1 - (ySrc + y);
    const unsigned char* from = in + size_t(row) * rowBytes + size_t(xSrc) * bytesPerPixel;
    auto* to = reinterpret_cast<uint32_t*>(out + size_t(y) * stride);
    for (int x = 0; x < srcWidth; ++x, from += bytesPerPixel)
      to[x] = uint32_t(from[2]) << 16 | uint32_t(from[1]) << 8 | from[0];
  }
  cairo_surface_mark_dirty(image);
  cairo_save(cr);
  cairo_translate(cr, xDest, yDest);
  cairo_scale(cr, double(destWidth) / srcWidth, double(destHeight) / srcHeight);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
  return srcHeight;
}
