// The print objects' loading and drawing, as the renderer runs them: PDF
// pages through the PDF printing library, images through the image
// rendering module, onto the renderer's device context.
#include "airprint/spooler/renderer/drawing.h"

#include <algorithm>

#include "airprint/spooler/WinSpooler.h"
#include "core/log.h"

namespace {

class drawing : public WinSpooler::drawer {
 public:
  bool setup(PDFSpooler& object) override {
    int rc = pdfLoadFileW(&object.document, object.job->filename.wide.c_str());
    if (rc != 0) {
      PB_LOG(pressbridge::log::error, "PDFSpooler::setup", "pdfLoadFile() failed: %d", rc);
      object.error = -1, object.jobState = 8, object.platformJobID = 0;
      object.document = nullptr;
      return false;
    }
    pdfPrintSetPrinter(object.document, object.printer->name.wide.c_str());
    if (object.job->firstPage != 0) pdfPrintSetFirstPage(object.document, object.job->firstPage);
    if (object.job->lastPage != 0) pdfPrintSetLastPage(object.document, object.job->lastPage);
    return true;
  }

  bool render(PDFSpooler& object) override {
    for (int i = 0; i < object.renderCount && !object.canceled; ++i) {
      int rc = pdfPrintToDC2(object.document, object.dc);
      if (rc != 0) {
        PB_LOG(pressbridge::log::error, "PDFSpooler::render", "pdfPrintToDC2() failed: %d", rc);
        return false;
      }
    }
    return true;
  }

  void release(PDFSpooler& object) override {
    pdfFree(object.document);
    object.document = nullptr;
  }

  bool setup(IMGSpooler& object) override {
    static const char* const function = "IMGSpooler::setup";
    object.held = std::unique_lock<std::mutex>(object.library->lock);
    const int id = object.library->instance;
    const char* problem = nullptr;
    int width = 0, height = 0;
    if (!object.library->newDocument(id))
      problem = "Unable to create new document";
    else if (!object.library->addImageFromFile(id, object.job->filename.wide.c_str(), 0))
      problem = "Unable to load image from file";
    if (!problem) {
      width = object.library->imageWidth(id);
      height = object.library->imageHeight(id);
      object.imageHeight = height;
      object.orientation = height > width ? 3 : 4;
      if (!object.library->setPageDimensions(id, width, height))
        problem = "Unable to set page dimensions";
      else if (!object.library->drawImage(id, 0, height, width, height))
        problem = "Unable to draw image";
    }
    if (problem) {
      PB_LOG(pressbridge::log::error, function, "%s", problem);
      object.error = -1, object.jobState = 8, object.platformJobID = 0;
      return false;
    }
    return true;
  }

  bool render(IMGSpooler& object) override {
    static const char* const function = "IMGSpooler::render";
    const int id = object.library->instance;
    const double pageWidth = object.library->pageWidth(id);
    // The whole image on the printable area, as large as it fits: its width
    // fills the printable width unless its height would not fit then. One
    // image pixel is one point of the page (setup). The area is measured in
    // points on each axis, as a printer's two resolutions may differ.
    const int xdpi = std::max(1, GetDeviceCaps(object.dc, LOGPIXELSX)),
              ydpi = std::max(1, GetDeviceCaps(object.dc, LOGPIXELSY));
    const double areaWidth = GetDeviceCaps(object.dc, HORZRES) * 72.0 / xdpi;
    const double areaHeight = GetDeviceCaps(object.dc, VERTRES) * 72.0 / ydpi;
    double fit = pageWidth > 0 ? areaWidth / pageWidth : 1;
    if (object.imageHeight > 0) fit = std::min(fit, areaHeight / object.imageHeight);
    // The module draws in device pixels of the x resolution.
    const int dpi = static_cast<int>(std::max(1.0, fit * xdpi));
    for (int copy = 0; copy < object.renderCount; ++copy) {
      for (int page = 1; page <= object.library->pageCount(id); ++page) {
        if (object.canceled) return false;
        if (StartPage(object.dc) <= 0) {
          PB_LOG(pressbridge::log::error, function, "StartPage(1) failed: %d\n", static_cast<int>(GetLastError()));
          return false;
        }
        if (!object.library->renderPageToDC(id, dpi, page, object.dc)) {
          PB_LOG(pressbridge::log::error, function, "RenderPageToDC() failed");
          return false;
        }
        if (EndPage(object.dc) <= 0) {
          PB_LOG(pressbridge::log::error, function, "EndPage() failed\n");
          return false;
        }
      }
    }
    return true;
  }
};

}  // namespace

void pressbridge::renderer::drawHere() {
  static drawing theDrawing;
  WinSpooler::drawing = &theDrawing;
}
