// The image rendering module's readers: images within the pixel budget are
// read, and one whose header claims more, or whose data is damaged, is
// refused without the memory its header asks for; JPEGs are shown as their
// EXIF orientation says, ink JPEGs and 16-bit PNGs in their colours, and a
// page is painted from the image's own pixels.
#include <gtest/gtest.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/peak_memory.h"
#include "platform/imaging/image_bombs.h"
#include "platform/imaging/test_images.h"

namespace {

// The module's entry points, as the spooler binds them.
struct module {
  module() {
    handle = dlopen(PB_IMAGING_MODULE, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return;
    create = reinterpret_cast<int (*)()>(dlsym(handle, "QuickPDFCreateLibrary"));
    release = reinterpret_cast<int (*)(int)>(dlsym(handle, "QuickPDFReleaseLibrary"));
    newDocument = reinterpret_cast<int (*)(int)>(dlsym(handle, "QuickPDFNewDocument"));
    addImage = reinterpret_cast<int (*)(int, const wchar_t*, int)>(dlsym(handle, "QuickPDFAddImageFromFile"));
    width = reinterpret_cast<int (*)(int)>(dlsym(handle, "QuickPDFImageWidth"));
    height = reinterpret_cast<int (*)(int)>(dlsym(handle, "QuickPDFImageHeight"));
    setPage = reinterpret_cast<int (*)(int, double, double)>(dlsym(handle, "QuickPDFSetPageDimensions"));
    drawImage = reinterpret_cast<int (*)(int, double, double, double, double)>(dlsym(handle, "QuickPDFDrawImage"));
    paintPage = reinterpret_cast<int (*)(int, int, cairo_t*)>(dlsym(handle, "pbQuickPDFPaintPage"));
  }
  ~module() {
    if (handle) dlclose(handle);
  }
  void* handle = nullptr;
  int (*create)() = nullptr;
  int (*release)(int) = nullptr;
  int (*newDocument)(int) = nullptr;
  int (*addImage)(int, const wchar_t*, int) = nullptr;
  int (*width)(int) = nullptr;
  int (*height)(int) = nullptr;
  int (*setPage)(int, double, double) = nullptr;
  int (*drawImage)(int, double, double, double, double) = nullptr;
  int (*paintPage)(int, int, cairo_t*) = nullptr;
  bool complete() const {
    return handle && create && release && newDocument && addImage && width && height && setPage && drawImage &&
           paintPage;
  }
};

// A file of its own for each test, removed at its end.
struct TempFile {
  TempFile()
      : path(std::filesystem::temp_directory_path() /
             ("pb-imaging-" + std::to_string(getpid()) + "-" + std::to_string(counter++))) {}
  ~TempFile() { std::filesystem::remove(path); }
  void write(const std::string& data) const { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  std::filesystem::path path;
  static inline int counter = 0;
};

// The image loaded as the spooler loads it (one image pixel a point, the
// image filling the page) and painted at one pixel a point onto white; null
// when a call fails.
cairo_surface_t* printedAtPixelSize(module& m, int id, const std::string& data) {
  TempFile file;
  file.write(data);
  if (m.newDocument(id) != 1 || m.addImage(id, file.path.wstring().c_str(), 0) != 1) return nullptr;
  const int w = m.width(id), h = m.height(id);
  if (m.setPage(id, w, h) != 1 || m.drawImage(id, 0, h, w, h) != 1) return nullptr;
  cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(page);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const int painted = m.paintPage(id, 1, cr);
  cairo_destroy(cr);
  if (painted != 1) {
    cairo_surface_destroy(page);
    return nullptr;
  }
  cairo_surface_flush(page);
  return page;
}

// Red, green and blue of a pixel of an RGB24 surface.
std::array<int, 3> rgbAt(cairo_surface_t* s, int x, int y) {
  const uint32_t p = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                       size_t(y) * cairo_image_surface_get_stride(s))[x];
  return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
}

using peakmemory::peakKiB;
using peakmemory::resetPeak;

TEST(ImagingModule, ImagesPastTheBudgetOrDamagedAreRefusedCheaply) {
  module m;
  ASSERT_NE(m.handle, nullptr) << dlerror();
  ASSERT_TRUE(m.create && m.release && m.newDocument && m.addImage && m.width);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pb-imaging-" + std::to_string(getpid()));
  const std::string jpeg = imagebombs::smallJpeg(64, 64), png = imagebombs::smallPng(40, 30);
  const struct {
    const char* name;
    std::string data;
    int width;  // 0: refused
  } cases[] = {
      {"JPEG", jpeg, 64},
      {"PNG", png, 40},
      {"JPEG cut to 332 bytes claiming 12000 x 12000", imagebombs::jpegClaiming(jpeg, 12000, 12000, 332), 0},
      {"JPEG claiming 12000 x 12000", imagebombs::jpegClaiming(jpeg, 12000, 12000), 0},
      {"JPEG just past 100 megapixels", imagebombs::jpegClaiming(jpeg, 10001, 10000), 0},
      // Within the budget: the damage stops it at the first lines.
      {"JPEG claiming 9000 x 9000 with 64 x 64 of data", imagebombs::jpegClaiming(jpeg, 9000, 9000), 0},
      {"PNG claiming 12000 x 12000", imagebombs::pngClaiming(png, 12000, 12000), 0},
      {"PNG claiming 1 x 200000", imagebombs::pngClaiming(png, 1, 200000), 0},
      {"PNG claiming 9000 x 9000", imagebombs::pngClaiming(png, 9000, 9000), 0},
  };
  const int id = m.create();
  ASSERT_GT(id, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.data.empty());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.data;
    ASSERT_EQ(m.newDocument(id), 1);
    resetPeak();
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    const int added = m.addImage(id, file.wstring().c_str(), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(added, c.width > 0 ? 1 : 0);
    if (added) {
      EXPECT_EQ(m.width(id), c.width);
    }
    // A 9000 x 9000 picture is 324 MB: none of it is made or touched.
    EXPECT_LT(peakKiB() - before, 64 * 1024);
    EXPECT_LT(seconds, 2.0);
  }
  m.release(id);
  std::filesystem::remove(file);
}

TEST(ImagingModule, JpegsAreShownAsTheirExifOrientationSays) {
  module m;
  ASSERT_TRUE(m.complete()) << dlerror();
  enum Corner { topLeft, topRight, bottomLeft, bottomRight };
  const struct {
    const char* name;
    int orientation;  // 0: no EXIF block
    bool bigEndian;
    Corner mark;
    bool turned;
  } cases[] = {
      {"no EXIF", 0, true, topLeft, false},
      {"1, as stored", 1, true, topLeft, false},
      {"3, half round", 3, true, bottomRight, false},
      {"6, turned clockwise", 6, true, topRight, true},
      {"8, turned counter-clockwise", 8, true, bottomLeft, true},
      {"6 in little-endian EXIF", 6, false, topRight, true},
      {"9, out of range: as stored", 9, true, topLeft, false},
  };
  const int storedWidth = 64, storedHeight = 48;
  const int id = m.create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app1 = c.orientation ? testimages::exifOrientation(c.orientation, c.bigEndian) : "";
    cairo_surface_t* page = printedAtPixelSize(m, id, testimages::markedJpeg(storedWidth, storedHeight, app1));
    ASSERT_NE(page, nullptr);
    const int w = cairo_image_surface_get_width(page), h = cairo_image_surface_get_height(page);
    EXPECT_EQ(w, c.turned ? storedHeight : storedWidth);
    EXPECT_EQ(h, c.turned ? storedWidth : storedHeight);
    const int in = 4;  // inside the 12-pixel mark, clear of its edge
    const std::pair<int, int> corners[] = {{in, in}, {w - 1 - in, in}, {in, h - 1 - in}, {w - 1 - in, h - 1 - in}};
    for (int corner = 0; corner < 4; ++corner) {
      const int value = rgbAt(page, corners[corner].first, corners[corner].second)[1];
      if (corner == c.mark) EXPECT_LT(value, 80) << "corner " << corner;
      else EXPECT_GT(value, 180) << "corner " << corner;
    }
    cairo_surface_destroy(page);
  }
  m.release(id);
}

TEST(ImagingModule, InkJpegsAndSixteenBitPngsPrintInTheirColours) {
  module m;
  ASSERT_TRUE(m.complete()) << dlerror();
  // Mid grey, 128 of 255, as each file holds it.
  auto ink = [](J_COLOR_SPACE stored, bool adobe) {
    testimages::JpegRecipe recipe;
    recipe.input = JCS_CMYK, recipe.stored = stored, recipe.adobeMarker = adobe;
    // Adobe's programs write ink inverted (255 is none); without their
    // marker ink is as it is. Black at 127 of 255 leaves 128 of white.
    recipe.pixel = [adobe](int, int, unsigned char* out) {
      out[0] = out[1] = out[2] = adobe ? 255 : 0;
      out[3] = adobe ? 128 : 127;
    };
    return testimages::jpeg(recipe);
  };
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"CMYK JPEG with the Adobe marker", ink(JCS_CMYK, true)},
      {"YCCK JPEG", ink(JCS_YCCK, true)},
      {"CMYK JPEG without the Adobe marker", ink(JCS_CMYK, false)},
      // Taken as linear light these would come out near 188.
      {"16-bit grey PNG of 0x8080", testimages::png16(32, 24, false, 0x8080)},
      {"16-bit RGB PNG of 0x8080", testimages::png16(32, 24, true, 0x8080)},
  };
  const int id = m.create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.data.empty());
    cairo_surface_t* page = printedAtPixelSize(m, id, c.data);
    ASSERT_NE(page, nullptr);
    const auto rgb = rgbAt(page, cairo_image_surface_get_width(page) / 2, cairo_image_surface_get_height(page) / 2);
    for (int v : rgb) EXPECT_NEAR(v, 128, 3);
    cairo_surface_destroy(page);
  }
  m.release(id);
}

// The page goes to a PDF as a 600 dpi printer's page does: the image at its
// own size, placed and scaled by cairo. An RGB or grey JPEG goes in as its
// own bytes; an ink JPEG as its pixels, still without a page raster.
TEST(ImagingModule, APageIsPaintedFromTheImagesOwnPixels) {
  module m;
  ASSERT_TRUE(m.complete()) << dlerror();
  testimages::JpegRecipe photo;
  photo.width = 1200, photo.height = 600, photo.quality = 75;
  photo.pixel = [](int x, int y, unsigned char* out) {
    out[0] = (unsigned char)(x / 5), out[1] = (unsigned char)(y / 3), out[2] = (unsigned char)((x + y) / 7);
  };
  testimages::JpegRecipe inkPhoto = photo;
  inkPhoto.input = JCS_CMYK;
  inkPhoto.pixel = [](int x, int y, unsigned char* out) {
    out[0] = (unsigned char)(x / 5), out[1] = (unsigned char)(y / 3), out[2] = 200, out[3] = 240;
  };
  const struct {
    const char* name;
    std::string data;
    bool asItIs;
  } cases[] = {{"RGB JPEG", testimages::jpeg(photo), true}, {"CMYK JPEG", testimages::jpeg(inkPhoto), false}};
  const int id = m.create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    file.write(c.data);
    size_t pdfBytes = 0;
    resetPeak();
    const long before = peakKiB();
    ASSERT_EQ(m.newDocument(id), 1);
    ASSERT_EQ(m.addImage(id, file.path.wstring().c_str(), 0), 1);
    const int w = m.width(id), h = m.height(id);
    ASSERT_EQ(m.setPage(id, w, h), 1);
    ASSERT_EQ(m.drawImage(id, 0, h, w, h), 1);
    cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char*, unsigned int length) {
          *static_cast<size_t*>(closure) += length;
          return CAIRO_STATUS_SUCCESS;
        },
        &pdfBytes, 792, 612);
    cairo_t* cr = cairo_create(pdf);
    // A 600 dpi device context, and the spooler's dpi for a 1200-point page
    // across 10.5 inches of it.
    const double dpi = 6300 / (1200 / 72);
    cairo_scale(cr, 72.0 / 600, 72.0 / 600);
    cairo_scale(cr, dpi / 72, dpi / 72);
    EXPECT_EQ(m.paintPage(id, 1, cr), 1);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    EXPECT_EQ(cairo_surface_status(pdf), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(pdf);
    ASSERT_EQ(m.newDocument(id), 1);  // lets the image go
    // The page at that dpi would be 6300 x 3150 pixels, 76 MiB; the image
    // is 2.7 MiB.
    EXPECT_LT(peakKiB() - before, 24 * 1024);
    if (c.asItIs) EXPECT_LT(pdfBytes, c.data.size() + 4096);
    else EXPECT_GT(pdfBytes, c.data.size());
  }
  m.release(id);
}

}  // namespace
