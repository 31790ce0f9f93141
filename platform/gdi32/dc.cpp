// Printer device contexts: CreateDCW, ResetDCW, GetDeviceCaps, DeleteDC.
// The page geometry is the device mode's paper with its margins, at the
// device mode's resolution. Documents and pages: print_dc.cpp.
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <set>
#include "gdi32/dc.h"
#include "winspool/cups_jobs.h"

using namespace pb::spool;

namespace {

// Creates, changes, queries and destroys printer device contexts. A set of open handles, shared by
// all threads under one mutex, decides what counts as a valid HDC: registerDC adds to it, lookupDC
// tests against it and DeleteDC takes the handle out. CreateDCW and ResetDCW store a complete
// device mode in the context, and GetDeviceCaps works out its page sizes and resolutions from that
// mode on each call, so a reset shows at once.
struct Registry {
  std::mutex lock;
  std::set<HDC__*> open;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives static destructors
  return *r;
}

int toPixels(int hundredthsOfMm, int dpi) {
  // Adding half of 2540, the hundredths of a millimetre in an inch, rounds to nearest: 21000 at
  // 600 dpi is 4960.6 and gives 4961. The product is taken in 64 bits so that it cannot overflow
  // an int.
  return static_cast<int>((static_cast<long long>(hundredthsOfMm) * dpi + 1270) / 2540);
}

}  // namespace

HDC__* pb::gdi::lookupDC(HDC hdc) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Only the pointer's value is compared, so a handle that is not in the set is turned away
  // without being read.
  if (!hdc || !r.open.count(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return hdc;
}

void pb::gdi::registerDC(HDC__* dc) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.open.insert(dc);
}

HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const DEVMODEW* pdm) {
  if (!pwszDevice || !*pwszDevice) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  auto printer = printerNamed(pwszDevice);
  if (!printer) return nullptr;
  auto* dc = new HDC__;
  dc->printer = std::move(printer);
  dc->devMode.resize(devModeSize);
  buildDevMode(*dc->printer, pdm, reinterpret_cast<DEVMODEW*>(dc->devMode.data()));
  dc->color = dc->printer->color && dc->mode()->dmColor == DMCOLOR_COLOR;
  // Registered last, so that no other thread can look up a half-built context.
  pb::gdi::registerDC(dc);
  return dc;
}

HDC ResetDCW(HDC hdc, const DEVMODEW* lpdm) {
  HDC__* dc = pb::gdi::lookupDC(hdc);
  if (!dc) return nullptr;
  if (!lpdm || !devModeBytes(lpdm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Built apart from the current mode, so that a rejected one leaves the context as it was.
  std::vector<BYTE> mode(devModeSize);
  if (dc->printer) {
    buildDevMode(*dc->printer, lpdm, reinterpret_cast<DEVMODEW*>(mode.data()));
  } else if (devModeBytes(lpdm) >= devModeSize) {
    // Without a printer to merge with, the mode is taken whole.
    std::memcpy(mode.data(), lpdm, devModeSize);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  dc->devMode.swap(mode);
  // A monochrome job on a colour printer is drawn in grey.
  if (dc->printer) dc->color = dc->printer->color && dc->mode()->dmColor == DMCOLOR_COLOR;
  return hdc;
}

pb::gdi::PageGeometry pb::gdi::geometryOf(const DEVMODEW* m) {
  PageGeometry g;
  Paper paper = paperOfDevMode(m);
  // Windows uses negative dmPrintQuality values for named qualities such as draft; those and zero
  // fall back to 300 dpi.
  g.xdpi = m->dmPrintQuality > 0 ? m->dmPrintQuality : 300;
  g.ydpi = m->dmYResolution > 0 ? m->dmYResolution : g.xdpi;
  g.width = paper.width, g.length = paper.length;
  g.left = paper.left, g.top = paper.top, g.right = paper.right, g.bottom = paper.bottom;
  // Landscape is the portrait page turned by 90 degrees counter-clockwise:
  // its left edge is the portrait top, its top the portrait right.
  if (m->dmOrientation == DMORIENT_LANDSCAPE) {
    std::swap(g.width, g.length);
    // All four old margins are read before any is overwritten. Portrait left 1, top 2, right 3,
    // bottom 4 become left 2, top 3, right 4, bottom 1.
    int l = g.top, t = g.right, r = g.bottom, b = g.left;
    g.left = l, g.top = t, g.right = r, g.bottom = b;
  }
  return g;
}

int GetDeviceCaps(HDC hdc, int index) {
  HDC__* dc = pb::gdi::lookupDC(hdc);
  if (!dc) return 0;
  const pb::gdi::PageGeometry g = pb::gdi::geometryOf(dc->mode());
  const int xdpi = g.xdpi, ydpi = g.ydpi;
  const int width = g.width, length = g.length, left = g.left, top = g.top, right = g.right, bottom = g.bottom;
  switch (index) {
    case TECHNOLOGY:
      return DT_RASPRINTER;
    case LOGPIXELSX:
      return xdpi;
    case LOGPIXELSY:
      return ydpi;
    case PHYSICALWIDTH:
      return toPixels(width, xdpi);
    case PHYSICALHEIGHT:
      return toPixels(length, ydpi);
    case PHYSICALOFFSETX:
      return toPixels(left, xdpi);
    case PHYSICALOFFSETY:
      return toPixels(top, ydpi);
    case HORZRES:
      return toPixels(width - left - right, xdpi);
    case VERTRES:
      return toPixels(length - top - bottom, ydpi);
    case HORZSIZE:
      return (width - left - right + 50) / 100;
    case VERTSIZE:
      return (length - top - bottom + 50) / 100;
    case BITSPIXEL:
      return dc->color ? 24 : 8;
    case PLANES:
      return 1;
    case NUMCOLORS:
      return -1;
    case ASPECTX:
      // A pixel's width goes inversely with the horizontal resolution: at 600 by 300 dpi the pair
      // is 300 to 600, a pixel half as wide as high.
      return ydpi;
    case ASPECTY:
      return xdpi;
    default:
      return 0;
  }
}

BOOL DeleteDC(HDC hdc) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    // Erasing is both the test and the claim: of two calls with one handle, only one gets past
    // here to delete it.
    if (!hdc || !r.open.erase(hdc)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  // A document never ended is not printed.
  if (hdc->printer && hdc->document && hdc->document->jobId > 0) cancelJob(hdc->printer->name, hdc->document->jobId);
  if (hdc->output >= 0) ::close(hdc->output);
  delete hdc;
  return TRUE;
}
