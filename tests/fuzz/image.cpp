// Any bytes as an image file for the image rendering module: JPEG and PNG
// are read or refused, nothing read is larger than the pixel budget, and
// what is read is painted (turned as its EXIF block says) onto a small page.
#include <stdlib.h>
#include <cairo.h>
#include <unistd.h>
#include <quickpdf.h>
#include <cstdint>
#include <fstream>
#include <string>

namespace {

std::wstring path;

}  // namespace

extern "C" int QuickPDFCreateLibrary();
extern "C" int QuickPDFReleaseLibrary(int);
extern "C" int QuickPDFNewDocument(int);
extern "C" int QuickPDFAddImageFromFile(int, const wchar_t*, int);
extern "C" int QuickPDFImageWidth(int);
extern "C" int QuickPDFImageHeight(int);
extern "C" int QuickPDFSetPageDimensions(int, double, double);
extern "C" int QuickPDFDrawImage(int, double, double, double, double);
extern "C" int pbQuickPDFPaintPage(int, int, cairo_t*);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pb-fuzz-image-XXXXXX";
  const std::string file = std::string(mkdtemp(pattern.data())) + "/image";
  path.assign(file.begin(), file.end());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(std::string(path.begin(), path.end()), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const int instance = QuickPDFCreateLibrary();
  if (instance <= 0 || !QuickPDFNewDocument(instance)) abort();
  if (QuickPDFAddImageFromFile(instance, path.c_str(), 0)) {
    const double pixels = double(QuickPDFImageWidth(instance)) * QuickPDFImageHeight(instance);
    if (!(pixels > 0) || pixels > 100e6) abort();
    const int width = QuickPDFImageWidth(instance), height = QuickPDFImageHeight(instance);
    if (!QuickPDFSetPageDimensions(instance, width, height) || !QuickPDFDrawImage(instance, 0, height, width, height))
      abort();
    cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 16, 16);
    cairo_t* cr = cairo_create(page);
    cairo_scale(cr, 16.0 / width, 16.0 / height);
    if (!pbQuickPDFPaintPage(instance, 1, cr)) abort();
    cairo_destroy(cr);
    cairo_surface_destroy(page);
  }
  QuickPDFReleaseLibrary(instance);
  return 0;
}
