// The printer device context behind an HDC.
#pragma once
#include <windows.h>
#include <cstdint>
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

// A document between StartDocW and EndDoc/AbortDoc: the CUPS job (none on
// a file device context) and the PDF its pages are drawn into, made with
// the first page (an anonymous file on a printer, the output file on a file
// device context), or a PDF made elsewhere and attached (attachDocument).
// The drawing half of the layer (draw_dc.cpp, over cairo) keeps its PDF
// behind this, so that a program that only sends PDFs made elsewhere never
// links cairo.
struct Pages {
  virtual ~Pages() = default;
  // Ends a page left open and writes the rest of the PDF; false with the
  // last error.
  virtual bool finish() = 0;
};

struct Document {
  ~Document();
  int jobId = 0;
  int fd = -1;                   // where drawn pages go
  std::unique_ptr<Pages> pages;  // made with the first page
  int pageCount = 0;             // pages ended
  int attached = -1;             // the PDF EndDoc sends instead of drawn pages
  uint64_t written = 0;          // bytes of drawn pages so far
  uint64_t allowance = 0;        // their limit for this many pages; 0 for none
};

}  // namespace pb::gdi

struct HDC__ {
  std::shared_ptr<const pb::spool::Printer> printer;  // null on a file device context
  int output = -1;  // a file device context's output descriptor (its own copy)
  bool color = false;
  uint64_t fixedAllowance = 0, pageAllowance = 0;
  std::vector<BYTE> devMode;  // pb::spool::devModeSize bytes, built for printer
  std::unique_ptr<pb::gdi::Document> document;
  const DEVMODEW* mode() const { return reinterpret_cast<const DEVMODEW*>(devMode.data()); }
};

typedef struct _cairo cairo_t;

namespace pb::gdi {
// The device context behind an HDC, or null (ERROR_INVALID_HANDLE) for one
// that is not open. Valid until DeleteDC.
HDC__* lookupDC(HDC hdc);
// Makes a new device context known to lookupDC.
void registerDC(HDC__* dc);
// A device context that draws its document into a PDF written to `fd` (a
// copy of it is kept), with the page geometry of the device mode and
// without a printer: StartDocW makes no print job, EndDoc finishes the
// file. Null (ERROR_INVALID_PARAMETER) for a device mode that is not one.
HDC createFileDC(const DEVMODEW* mode, bool color, int fd);
// The bytes the file's pages may take: `fixed`, and `perPage` for each page
// begun; a page that would write past them fails (ERROR_FILE_TOO_LARGE).
void setOutputAllowance(HDC hdc, uint64_t fixed, uint64_t perPage);
// The open document's pages are the PDF in `fd` (read from its start at
// EndDoc, a copy kept): EndDoc sends it as the job's document. False
// (ERROR_INVALID_PARAMETER) without a document or once pages were drawn.
bool attachDocument(HDC hdc, int fd);
// The descriptor drawn pages of the open document go to, made on first
// use (an anonymous file on a printer, the output on a file device
// context); -1 with the last error.
int pagesDescriptor(HDC__* dc);
// The drawing context of the page in progress, in device pixels from the
// printable area's corner; null (with the last error) when no page is open.
cairo_t* pageContext(HDC hdc);
}  // namespace pb::gdi
