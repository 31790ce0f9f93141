// The PDF printing library over poppler: each page is drawn with poppler's
// rendering for printing onto the device context's cairo page.
#include <windows.h>
#include <pdfprint.h>
#include <poppler.h>
#include <algorithm>
#include <string>
#include "gdi32/dc.h"
#include "kernel32/text.h"

struct pdfDocument {
  PopplerDocument* document = nullptr;
  std::wstring printer;
  int first = 1;
  int last = 0;  // 0: the last page
};

int pdfLoadFileW(PDFHandle* handle, const wchar_t* path) {
  if (!handle) return 1;
  *handle = nullptr;
  if (!path || !*path) return 1;
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(pb::nativePath(path).c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    return 1;
  }
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  if (!document) {
    int code = 2;
    if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED) code = 3;
    else if (error && error->domain == G_FILE_ERROR) code = 1;
    else if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_OPEN_FILE) code = 1;
    g_clear_error(&error);
    return code;
  }
  *handle = new pdfDocument;
  (*handle)->document = document;
  return 0;
}

void pdfPrintSetPrinter(PDFHandle handle, const wchar_t* printerName) {
  if (handle) handle->printer = printerName ? printerName : L"";
}

void pdfPrintSetFirstPage(PDFHandle handle, int page) {
  if (handle) handle->first = std::max(1, page);
}

void pdfPrintSetLastPage(PDFHandle handle, int page) {
  if (handle) handle->last = std::max(0, page);
}

int pdfPrintToDC2(PDFHandle handle, HDC dc) {
  if (!handle || !handle->document) return 1;
  const int count = poppler_document_get_n_pages(handle->document);
  const int last = handle->last > 0 ? std::min(handle->last, count) : count;
  const double areaWidth = GetDeviceCaps(dc, HORZRES), areaHeight = GetDeviceCaps(dc, VERTRES);
  for (int number = handle->first; number <= last; ++number) {
    PopplerPage* page = poppler_document_get_page(handle->document, number - 1);
    if (!page) return 3;
    if (StartPage(dc) <= 0) {
      g_object_unref(page);
      return 2;
    }
    cairo_t* cr = pb::gdi::pageContext(dc);
    double width = 0, height = 0;
    poppler_page_get_size(page, &width, &height);
    if (cr && width > 0 && height > 0 && areaWidth > 0 && areaHeight > 0) {
      const double scale = std::min(areaWidth / width, areaHeight / height);
      cairo_save(cr);
      cairo_translate(cr, (areaWidth - width * scale) / 2, (areaHeight - height * scale) / 2);
      cairo_scale(cr, scale, scale);
      cairo_rectangle(cr, 0, 0, width, height);
      cairo_clip(cr);
      poppler_page_render_for_printing(page, cr);
      cairo_restore(cr);
    }
    g_object_unref(page);
    if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      EndPage(dc);
      return 3;
    }
    if (EndPage(dc) <= 0) return 2;
  }
  return 0;
}

void pdfFree(PDFHandle handle) {
  if (!handle) return;
  if (handle->document) g_object_unref(handle->document);
  delete handle;
}
