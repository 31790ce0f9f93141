// The printer device context behind an HDC.
#pragma once
#include <windows.h>
#include <cairo.h>
#include <memory>
#include <vector>
#include "winspool/cups_printer.h"

namespace pb::gdi {

// The page as the device mode sets it, turned for landscape; lengths in
// hundredths of a millimetre.
struct PageGeometry {
  int xdpi = 300, ydpi = 300;
  int width = 0, length = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};
PageGeometry geometryOf(const DEVMODEW* mode);

// A document between StartDocW and EndDoc/AbortDoc: the CUPS job and the
// PDF its pages are drawn into (an anonymous file, sent at EndDoc).
struct Document {
  ~Document();
  int jobId = 0;
  int fd = -1;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;  // set while a page is open
  int pages = 0;
};

}  // namespace pb::gdi

struct HDC__ {
  std::shared_ptr<const pb::spool::Printer> printer;
  std::vector<BYTE> devMode;  // pb::spool::devModeSize bytes, built for printer
  std::unique_ptr<pb::gdi::Document> document;
  const DEVMODEW* mode() const { return reinterpret_cast<const DEVMODEW*>(devMode.data()); }
};

namespace pb::gdi {
// The device context behind an HDC, or null (ERROR_INVALID_HANDLE) for one
// that is not open. Valid until DeleteDC.
HDC__* lookupDC(HDC hdc);
// The drawing context of the page in progress, in device pixels from the
// printable area's corner; null (with the last error) when no page is open.
cairo_t* pageContext(HDC hdc);
}  // namespace pb::gdi
