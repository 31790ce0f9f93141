// The PDF printing library: its renderer module, and poppler with it, is
// loaded with the first document opened, not with the program; what it
// cannot open gets the library's codes.
#include <windows.h>
#include <pdfprint.h>
#include <gtest/gtest.h>
#include <cairo-pdf.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Searches the list of files mapped into this process, so the answer is about the moment of the
// call and changes once the library has been loaded.
bool popplerLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libpoppler") != std::string::npos;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A two-page PDF made with cairo.
std::string twoPages(const std::string& folder) {
  const std::string path = folder + "/two.pdf";
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 200, 300);
  cairo_t* cr = cairo_create(surface);
  for (int i = 0; i < 2; ++i) {
    cairo_rectangle(cr, 10, 10, 50, 50);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Destroying the surface makes cairo finish the file, so this has to come before the path is
  // handed to a reader.
  cairo_surface_destroy(surface);
  return path;
}

}  // namespace

TEST(PdfPrint, TheRendererComesWithTheFirstDocumentAndRefusesWhatItCannotOpen) {
  char folderTemplate[] = "/tmp/pdfprint-XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  const std::string pdf = twoPages(folder);
  const std::string text = folder + "/not.pdf";
  std::ofstream(text) << "not a PDF at all";

  // Holds only while nothing in this process has opened a document yet, so it must stay ahead of
  // the loop below.
  EXPECT_FALSE(popplerLoaded());
  struct Case {
    const char* name;
    std::string path;
    int code;
  } cases[] = {
      {"missing file", folder + "/none.pdf", 1},
      {"not a PDF", text, 2},
      {"a PDF", pdf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null marker: a refused file must set the handle to null, and a load that
    // left it untouched would fail the check on it.
    PDFHandle handle = reinterpret_cast<PDFHandle>(1);
    EXPECT_EQ(pdfLoadFileW(&handle, wide(c.path).c_str()), c.code);
    EXPECT_EQ(handle != nullptr, c.code == 0);
    // For the two refused files the handle is null here, so pdfFree has to accept null.
    pdfFree(handle);
  }
  EXPECT_TRUE(popplerLoaded());
  PDFHandle none = nullptr;
  EXPECT_EQ(pdfLoadFileW(&none, L""), 1);
  EXPECT_EQ(pdfPrintToDC2(nullptr, nullptr), 1);
  unlink(pdf.c_str());
  unlink(text.c_str());
  rmdir(folder.c_str());
}
