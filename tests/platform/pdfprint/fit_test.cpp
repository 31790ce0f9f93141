// PDF pages printed onto printer device contexts of the test queue whose x
// and y resolutions differ: the page keeps its shape and place, as on a
// device of square pixels.
#include <windows.h>
#include <pdfprint.h>
#include <gtest/gtest.h>
#include <cairo-pdf.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include "platform/imaging/printed_page.h"
#include "platform/winspool/cups_test_util.h"

using namespace cups_test;

namespace {

// One page of 200 x 300 points with a black box 20 points inside its edges.
std::string boxedPage(const std::string& path) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 200, 300);
  cairo_t* cr = cairo_create(surface);
  cairo_rectangle(cr, 20, 20, 160, 260);
  cairo_fill(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return path;
}

// The dark box of the page the printer kept for the document printed at
// xdpi x ydpi.
printedpage::Box printedBox(const std::string& pdf, int xdpi, int ydpi) {
  const printed::FileTimes before = printed::printerFiles("pressbridge-color");
  HDC dc = printedpage::printerDC(colorQueue, xdpi, ydpi, false);
  EXPECT_NE(dc, nullptr);
  if (!dc) return {};
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), xdpi);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), ydpi);
  PDFHandle handle = nullptr;
  EXPECT_EQ(pdfLoadFileW(&handle, wide(pdf).c_str()), 0);
  std::wstring name = wide(printed::uniqueName("fit"));
  DOCINFOW info{sizeof(DOCINFOW), name.c_str(), nullptr, nullptr, 0};
  EXPECT_GT(StartDocW(dc, &info), 0);
  EXPECT_EQ(pdfPrintToDC2(handle, dc), 0);
  EXPECT_GT(EndDoc(dc), 0) << GetLastError();
  pdfFree(handle);
  DeleteDC(dc);
  const std::string kept = printed::newPrinterFile("pressbridge-color", before);
  EXPECT_FALSE(kept.empty()) << printed::describePrinter("pressbridge-color");
  return printedpage::darkBox(printedpage::render(kept, 72), 128);
}

}  // namespace

TEST(PdfPrintFit, APageKeepsItsShapeWhenTheResolutionsDiffer) {
  ASSERT_TRUE(testPrintersReady());
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / printed::uniqueName("pdf-fit");
  std::filesystem::create_directories(folder);
  const std::string pdf = boxedPage((folder / "boxed.pdf").string());
  const printedpage::Box square = printedBox(pdf, 600, 600);
  ASSERT_FALSE(square.empty);
  // Letter's printable height holds 260 of the page's 300 points.
  EXPECT_GT(square.height(), 0.7);
  const struct { int xdpi, ydpi; } cases[] = {{1200, 600}, {2400, 600}, {600, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.xdpi) + "x" + std::to_string(c.ydpi));
    const printedpage::Box box = printedBox(pdf, c.xdpi, c.ydpi);
    ASSERT_FALSE(box.empty);
    EXPECT_NEAR(box.width() / square.width(), 1, 0.02);
    EXPECT_NEAR(box.height() / square.height(), 1, 0.02);
    EXPECT_NEAR(box.left, square.left, 0.02 * square.width());
    EXPECT_NEAR(box.top, square.top, 0.02 * square.height());
  }
  std::filesystem::remove_all(folder);
}
