// Documents on a printer device context: StartDocW makes the CUPS job, the
// pages are drawn with cairo into a PDF in an anonymous file, EndDoc sends
// it as the job's document and AbortDoc cancels the job. StretchDIBits
// draws bitmaps onto a page.
#include <sys/mman.h>
#include <unistd.h>
#include <cairo-pdf.h>
#include <cstring>
#include "gdi32/dc.h"
#include "winspool/cups_jobs.h"

using namespace pb::spool;
using pb::gdi::Document;

namespace {

cairo_status_t writeAll(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<int*>(closure);
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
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

}  // namespace

Document::~Document() {
  if (cr) cairo_destroy(cr);
  if (surface) cairo_surface_destroy(surface);
  if (fd >= 0) ::close(fd);
}

cairo_t* pb::gdi::pageContext(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return nullptr;
  if (!dc->document->cr) SetLastError(ERROR_INVALID_PARAMETER);
  return dc->document->cr;
}

int StartDocW(HDC hdc, const DOCINFOW* lpdi) {
  HDC__* dc = pb::gdi::lookupDC(hdc);
  if (!dc) return 0;
  if (!lpdi || lpdi->cbSize < int(sizeof(DOCINFOW)) || dc->document) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto doc = std::make_unique<Document>();
  doc->fd = memfd_create("pressbridge-document", MFD_CLOEXEC);
  if (doc->fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  double width, height;
  pageSize(dc->mode(), width, height);
  doc->surface = cairo_pdf_surface_create_for_stream(writeAll, &doc->fd, width, height);
  if (cairo_surface_status(doc->surface) != CAIRO_STATUS_SUCCESS) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const std::wstring name = lpdi->lpszDocName ? lpdi->lpszDocName : L"";
  doc->jobId = createJob(dc->printer->name, ticketOf(*dc->printer, name, dc->mode()));
  if (doc->jobId <= 0) return 0;
  dc->document = std::move(doc);
  return dc->document->jobId;
}

int StartPage(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  Document& doc = *dc->document;
  if (doc.cr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A ResetDCW between pages may change the paper or orientation.
  double width, height;
  pageSize(dc->mode(), width, height);
  cairo_pdf_surface_set_size(doc.surface, width, height);
  doc.cr = cairo_create(doc.surface);
  if (cairo_status(doc.cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(doc.cr);
    doc.cr = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const pb::gdi::PageGeometry g = pb::gdi::geometryOf(dc->mode());
  // Device pixels from the printable area's corner.
  cairo_translate(doc.cr, g.left * 72.0 / 2540.0, g.top * 72.0 / 2540.0);
  cairo_scale(doc.cr, 72.0 / g.xdpi, 72.0 / g.ydpi);
  return 1;
}

int EndPage(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  Document& doc = *dc->document;
  if (!doc.cr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  cairo_show_page(doc.cr);
  const bool ok = cairo_status(doc.cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(doc.cr);
  doc.cr = nullptr;
  if (!ok) {
    SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  ++doc.pages;
  return 1;
}

int EndDoc(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  std::unique_ptr<Document> doc = std::move(dc->document);
  if (doc->cr) {
    cairo_show_page(doc->cr);
    cairo_destroy(doc->cr);
    doc->cr = nullptr;
    ++doc->pages;
  }
  cairo_surface_finish(doc->surface);
  const bool written = cairo_surface_status(doc->surface) == CAIRO_STATUS_SUCCESS && doc->pages > 0;
  if (!written || !sendDocument(dc->printer->name, doc->jobId, doc->fd)) {
    DWORD error = written ? GetLastError() : ERROR_WRITE_FAULT;
    cancelJob(dc->printer->name, doc->jobId);
    SetLastError(error);
    return 0;
  }
  return 1;
}

int AbortDoc(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  std::unique_ptr<Document> doc = std::move(dc->document);
  return cancelJob(dc->printer->name, doc->jobId) ? 1 : 0;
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
