// A printer device context on a test queue with the resolution and
// orientation a test asks for, and the first page a printer kept, rendered
// with pdftoppm to grey and searched for its dark part.
#pragma once
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include "platform/gdi32/printed_output.h"
#include "winspool/cups_printer.h"

namespace printedpage {

// Letter paper at xdpi x ydpi; null on failure.
inline HDC printerDC(const wchar_t* queue, int xdpi, int ydpi, bool landscape) {
  HDC dc = CreateDCW(L"WINSPOOL", queue, nullptr, nullptr);
  if (!dc) return nullptr;
  std::vector<BYTE> mode(pb::spool::devModeSize);
  auto* dm = reinterpret_cast<DEVMODEW*>(mode.data());
  if (DocumentPropertiesW(nullptr, nullptr, queue, dm, nullptr, DM_OUT_BUFFER) != IDOK) {
    DeleteDC(dc);
    return nullptr;
  }
  dm->dmFields = DM_PAPERSIZE | DM_PRINTQUALITY | DM_YRESOLUTION | DM_ORIENTATION;
  dm->dmPaperSize = DMPAPER_LETTER;
  dm->dmPrintQuality = short(xdpi);
  dm->dmYResolution = short(ydpi);
  dm->dmOrientation = landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  if (DocumentPropertiesW(nullptr, nullptr, queue, dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER) != IDOK ||
      ResetDCW(dc, dm) != dc) {
    DeleteDC(dc);
    return nullptr;
  }
  return dc;
}

struct Gray {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  int at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// The first page of a PDF at dpi, as pdftoppm shows it (its /Rotate
// applied); empty when it cannot be rendered.
inline Gray render(const std::string& pdf, int dpi) {
  Gray g;
  const std::string stem = pdf + "-page";
  const std::string command =
      "pdftoppm -gray -r " + std::to_string(dpi) + " -f 1 -l 1 -singlefile '" + pdf + "' '" + stem + "' 2>/dev/null";
  if (pdf.empty() || std::system(command.c_str()) != 0) return g;
  std::ifstream in(stem + ".pgm", std::ios::binary);
  std::string magic;
  int maximum = 0;
  in >> magic >> g.width >> g.height >> maximum;
  in.get();
  g.pixels.resize(size_t(std::max(0, g.width)) * std::max(0, g.height));
  in.read(reinterpret_cast<char*>(g.pixels.data()), std::streamsize(g.pixels.size()));
  std::remove((stem + ".pgm").c_str());
  if (magic != "P5" || !in) g = Gray();
  return g;
}

// The bounds of the pixels darker than `below`, as fractions of the page.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool empty = true;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
};

inline Box darkBox(const Gray& g, int below) {
  int left = g.width, right = -1, top = g.height, bottom = -1;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      if (g.at(x, y) < below)
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  Box b;
  if (right < left) return b;
  b.empty = false;
  b.left = double(left) / g.width, b.right = double(right + 1) / g.width;
  b.top = double(top) / g.height, b.bottom = double(bottom + 1) / g.height;
  return b;
}

}  // namespace printedpage
