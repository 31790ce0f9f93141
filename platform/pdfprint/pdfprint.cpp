// The PDF printing library: each page is drawn by the PDF renderer module
// onto the device context's cairo page. The module (poppler and what it
// needs) is loaded when the first document is opened, not with the program.
#include <windows.h>
#include <pdfprint.h>
#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>
#include "gdi32/dc.h"
#include "kernel32/module.h"
#include "kernel32/text.h"
#include "pdfprint/pdfrender.h"

namespace {

struct renderer {
  pbPdfOpenFn open = nullptr;
  pbPdfPageCountFn pageCount = nullptr;
  pbPdfRenderPageFn renderPage = nullptr;
  pbPdfCloseFn close = nullptr;
};

// Null when the module beside the program cannot be loaded; it stays
// loaded once it is.
const renderer* loadRenderer() {
  static std::once_flag once;
  static renderer loaded;
  static bool ready = false;
  std::call_once(once, [] {
    const std::string folder = pb::programFolder();
    if (folder.empty()) return;
    // By its full path, never by a bare name the loader would search for.
    HMODULE module = LoadLibraryA((folder + PB_PDF_RENDERER_MODULE_NAME).c_str());
    if (!module) return;
    auto get = [module](auto& fn, const char* symbol) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(GetProcAddress(module, symbol)));
      return fn != nullptr;
    };
    ready = get(loaded.open, "pbPdfOpen") & get(loaded.pageCount, "pbPdfPageCount") &
            get(loaded.renderPage, "pbPdfRenderPage") & get(loaded.close, "pbPdfClose");
  });
  return ready ? &loaded : nullptr;
}

}  // namespace

struct pdfDocument {
  void* document = nullptr;
  std::wstring printer;
  int first = 1;
  int last = 0;  // 0: the last page
};

int pdfLoadFileW(PDFHandle* handle, const wchar_t* path) {
  if (!handle) return 1;
  *handle = nullptr;
  if (!path || !*path) return 1;
  const renderer* module = loadRenderer();
  if (!module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 1;
  }
  void* document = nullptr;
  const int code = module->open(pb::nativePath(path).c_str(), &document);
  if (code != 0) return code;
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
  const renderer* module = loadRenderer();
  if (!handle || !handle->document || !module) return 1;
  const int count = module->pageCount(handle->document);
  const int last = handle->last > 0 ? std::min(handle->last, count) : count;
  // The fit is made in points: a device's pixels need not be square.
  const int xdpi = GetDeviceCaps(dc, LOGPIXELSX), ydpi = GetDeviceCaps(dc, LOGPIXELSY);
  if (xdpi <= 0 || ydpi <= 0) return 1;
  const double areaWidth = GetDeviceCaps(dc, HORZRES) * 72.0 / xdpi;
  const double areaHeight = GetDeviceCaps(dc, VERTRES) * 72.0 / ydpi;
  for (int number = handle->first; number <= last; ++number) {
    if (StartPage(dc) <= 0) return 2;
    cairo_t* cr = pb::gdi::pageContext(dc);
    if (cr) {
      cairo_save(cr);
      cairo_scale(cr, xdpi / 72.0, ydpi / 72.0);
    }
    const bool drawn = module->renderPage(handle->document, number - 1, cr, areaWidth, areaHeight) == 0;
    if (cr) cairo_restore(cr);
    if (!drawn || !cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      EndPage(dc);
      return 3;
    }
    if (EndPage(dc) <= 0) return 2;
  }
  return 0;
}

void pdfFree(PDFHandle handle) {
  if (!handle) return;
  const renderer* module = loadRenderer();
  if (handle->document && module) module->close(handle->document);
  delete handle;
}
