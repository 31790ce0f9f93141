// The file device context the renderer draws on: its pages go into the PDF
// on its descriptor with the device mode's paper and orientation, without a
// print job; the bytes they may take are bounded; a printer's document
// takes an attached PDF only in place of drawn pages.
#include <gtest/gtest.h>
#include <windows.h>
#include <cairo.h>
#include <stdlib.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>
#include "gdi32/dc.h"
#include "platform/gdi32/printed_output.h"
#include "integration/colour_pdf.h"
#include "winspool/cups_printer.h"

namespace {

// A device mode of a printer with Letter paper only, at the resolutions given.
std::vector<BYTE> letterMode(short orientation, short xdpi = 300, short ydpi = 300) {
  // The printer is described by hand, so these tests need no CUPS queue.
  pb::spool::Printer printer;
  printer.landscape = true;
  pb::spool::Paper letter;
  // Sizes are in hundredths of a mm: 21590 x 27940 is 8.5 x 11 inches, and the margins of 635 are
  // a quarter inch, or 75 pixels at 300 dpi.
  letter.id = DMPAPER_LETTER, letter.width = 21590, letter.length = 27940;
  letter.left = letter.top = letter.right = letter.bottom = 635;
  printer.papers.push_back(letter);
  printer.xdpi = xdpi, printer.ydpi = ydpi;
  std::vector<BYTE> mode(pb::spool::devModeSize);
  auto* dm = reinterpret_cast<DEVMODEW*>(mode.data());
  pb::spool::buildDevMode(printer, nullptr, dm);
  // These are set after buildDevMode has filled in the mode, so that the caller's values replace
  // the ones it chose.
  dm->dmOrientation = orientation;
  dm->dmPrintQuality = xdpi, dm->dmYResolution = ydpi;
  return mode;
}

// Owns both the open descriptor and the name on disk. It has to outlive the device context writing
// to fd and any reading of the file by path, since the destructor removes it.
struct tempFile {
  tempFile() {
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/pb-file-dc-XXXXXX";
    fd = mkstemp(name);
    path = name;
  }
  ~tempFile() {
    close(fd);
    unlink(path.c_str());
  }
  int fd;
  std::string path;
};

// Stops at the first step that fails, so true means that a page was started, drawn on and ended.
// The box fills the top left quarter of the printable area.
bool drawPage(HDC dc) {
  if (StartPage(dc) <= 0) return false;
  cairo_t* cr = pb::gdi::pageContext(dc);
  if (!cr) return false;
  cairo_rectangle(cr, 0, 0, GetDeviceCaps(dc, HORZRES) / 2.0, GetDeviceCaps(dc, VERTRES) / 2.0);
  cairo_fill(cr);
  return EndPage(dc) > 0;
}

}  // namespace

TEST(FileDC, PagesGoIntoThePdfOnItsDescriptor) {
  struct Case {
    short orientation;
    int pages;
    const char* size;
    int horzres;  // printable width in pixels at 300 dpi
  } cases[] = {
      {DMORIENT_PORTRAIT, 2, "612 x 792 pts (letter)", 2400},
      {DMORIENT_LANDSCAPE, 3, "792 x 612 pts", 3150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    tempFile out;
    std::vector<BYTE> mode = letterMode(c.orientation);
    HDC dc = pb::gdi::createFileDC(reinterpret_cast<DEVMODEW*>(mode.data()), true, out.fd);
    ASSERT_NE(dc, nullptr);
    // The two margins of 75 pixels come off the page width: 2550 - 150 = 2400 upright, and 3300 -
    // 150 = 3150 turned.
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), c.horzres);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 24);
    DOCINFOW info{sizeof(DOCINFOW), L"file", nullptr, nullptr, 0};
    EXPECT_EQ(StartDocW(dc, &info), 1);  // no print job behind it
    for (int i = 0; i < c.pages; ++i) EXPECT_TRUE(drawPage(dc));
    EXPECT_EQ(EndDoc(dc), 1);
    EXPECT_TRUE(DeleteDC(dc));
    // The PDF is read only after EndDoc and DeleteDC, when nothing is left to write, and while the
    // temporary file still exists.
    const printed::PdfInfo pdf = printed::pdfInfo(out.path);
    EXPECT_EQ(pdf.pages, c.pages);
    EXPECT_NE(pdf.pageSize.find(c.size), std::string::npos) << pdf.pageSize;
  }
}

TEST(FileDC, PagesPastTheirAllowanceFail) {
  tempFile out;
  std::vector<BYTE> mode = letterMode(DMORIENT_PORTRAIT);
  HDC dc = pb::gdi::createFileDC(reinterpret_cast<DEVMODEW*>(mode.data()), false, out.fd);
  ASSERT_NE(dc, nullptr);
  // Enough for the PDF's start, not for a page of a 1000 x 1000 bitmap.
  pb::gdi::setOutputAllowance(dc, 4096, 1024);
  DOCINFOW info{sizeof(DOCINFOW), L"file", nullptr, nullptr, 0};
  ASSERT_EQ(StartDocW(dc, &info), 1);
  ASSERT_GT(StartPage(dc), 0);
  std::vector<BYTE> bits(1000 * 1000 * 3);
  // Bits 24 to 31 of the product vary enough from byte to byte that compression gains little, so
  // the 3,000,000 bytes stay far above the allowance. A plain bitmap could shrink until it fits.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = BYTE(i * 2654435761u >> 24);  // noise
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // The negative height means the top row comes first. A row takes 1000 x 3 = 3000 bytes, already
  // a multiple of 4, so the rows need no padding.
  bmi.bmiHeader.biWidth = 1000, bmi.bmiHeader.biHeight = -1000;
  bmi.bmiHeader.biPlanes = 1, bmi.bmiHeader.biBitCount = 24, bmi.bmiHeader.biCompression = BI_RGB;
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 1000, 1000, 0, 0, 1000, 1000, bits.data(), &bmi, DIB_RGB_COLORS, SRCCOPY), 1000);
  // The drawing call above still succeeds, and the overrun may surface in either of these. If
  // EndPage fails, EndDoc is not called, so the error read below belongs to the call that failed.
  const bool ended = EndPage(dc) > 0 && EndDoc(dc) > 0;
  EXPECT_FALSE(ended);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_TOO_LARGE));
  EXPECT_TRUE(DeleteDC(dc));
}

TEST(FileDC, BadArgumentsAndAttachingBesideDrawnPages) {
  std::vector<BYTE> mode = letterMode(DMORIENT_PORTRAIT);
  EXPECT_EQ(pb::gdi::createFileDC(nullptr, false, 1), nullptr);
  EXPECT_EQ(pb::gdi::createFileDC(reinterpret_cast<DEVMODEW*>(mode.data()), false, -1), nullptr);
  // A zeroed mode states a dmSize of 0, so it is refused for its contents although the pointer and
  // the descriptor are acceptable.
  DEVMODEW small{};
  EXPECT_EQ(pb::gdi::createFileDC(&small, false, 1), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  tempFile out, other;
  HDC dc = pb::gdi::createFileDC(reinterpret_cast<DEVMODEW*>(mode.data()), false, out.fd);
  ASSERT_NE(dc, nullptr);
  EXPECT_FALSE(pb::gdi::attachDocument(dc, other.fd)) << "no document yet";
  DOCINFOW info{sizeof(DOCINFOW), L"file", nullptr, nullptr, 0};
  ASSERT_EQ(StartDocW(dc, &info), 1);
  EXPECT_TRUE(drawPage(dc));
  EXPECT_FALSE(pb::gdi::attachDocument(dc, other.fd)) << "pages were drawn";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // The refused attachment must not spoil the document: its drawn page can still be finished
  // normally.
  EXPECT_EQ(EndDoc(dc), 1);
  EXPECT_TRUE(DeleteDC(dc));
}

TEST(FileDC, AMonochromeContextDrawsItsPagesGrey) {
  // The colour run is the control: it shows that the measurement detects these fills, without
  // which a low figure in the grey run would prove nothing.
  for (bool color : {true, false}) {
    SCOPED_TRACE(color);
    tempFile out;
    std::vector<BYTE> mode = letterMode(DMORIENT_PORTRAIT);
    HDC dc = pb::gdi::createFileDC(reinterpret_cast<DEVMODEW*>(mode.data()), color, out.fd);
    ASSERT_NE(dc, nullptr);
    DOCINFOW info{sizeof(DOCINFOW), L"file", nullptr, nullptr, 0};
    ASSERT_EQ(StartDocW(dc, &info), 1);
    // Two pages, the second left open for EndDoc to finish.
    for (int page = 0; page < 2; ++page) {
      ASSERT_GT(StartPage(dc), 0);
      cairo_t* cr = pb::gdi::pageContext(dc);
      ASSERT_NE(cr, nullptr);
      cairo_set_source_rgb(cr, 1, 0, 0);
      cairo_rectangle(cr, 0, 0, 600, 600);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0, 0.8, 0.2);
      cairo_rectangle(cr, 600, 600, 600, 600);
      cairo_fill(cr);
      // Ending only the first page makes EndDoc close the second, and the grey conversion has to
      // reach that page too.
      if (page == 0) ASSERT_GT(EndPage(dc), 0);
    }
    ASSERT_EQ(EndDoc(dc), 1);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_EQ(printed::pdfInfo(out.path).pages, 2);
    for (int page : {1, 2}) {
      // Checked page by page, so that one grey page cannot hide a coloured one. The limit of 2
      // leaves a little room for rounding.
      const int most = colourtest::mostColour(out.path, page);
      if (color)
        EXPECT_GT(most, 150) << page;
      else
        EXPECT_LE(most, 2) << page;
    }
  }
}
