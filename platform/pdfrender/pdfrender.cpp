// The PDF renderer module: poppler behind four calls, loaded by the PDF
// printing library when it first opens a document, so that poppler and the
// libraries it needs are not loaded by a service that prints no PDF.
#include <poppler.h>
#include <algorithm>
#include "pdfprint/pdfrender.h"

extern "C" {

int pbPdfOpen(const char* path, void** document) {
  *document = nullptr;
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path, nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    return 1;
  }
  PopplerDocument* opened = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  if (!opened) {
    int code = 2;
    if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED) code = 3;
    else if (error && error->domain == G_FILE_ERROR) code = 1;
    else if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_OPEN_FILE) code = 1;
    g_clear_error(&error);
    return code;
  }
  *document = opened;
  return 0;
}

int pbPdfPageCount(void* document) { return poppler_document_get_n_pages(static_cast<PopplerDocument*>(document)); }

int pbPdfRenderPage(void* document, int index, cairo_t* cr, double areaWidth, double areaHeight) {
  PopplerPage* page = poppler_document_get_page(static_cast<PopplerDocument*>(document), index);
  if (!page) return 1;
  double width = 0, height = 0;
  poppler_page_get_size(page, &width, &height);
  if (cr && width > 0 && height > 0 && areaWidth > 0 && areaHeight > 0) {
    // Fitted to the printable area and centred.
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
  return 0;
}

void pbPdfClose(void* document) {
  if (document) g_object_unref(static_cast<PopplerDocument*>(document));
}

}  // extern "C"
