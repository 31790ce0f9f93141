// Images printed through the image module onto a printer device context of
// a test queue, as the spooler prints them: what the printer keeps shows
// the photo as a viewer does, and drawing costs the image, not a raster of
// the page at the printer's resolution.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>
#include <quickpdf.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include "core/peak_memory.h"
#include "platform/imaging/printed_page.h"
#include "platform/imaging/test_images.h"
#include "platform/winspool/cups_test_util.h"

using namespace cups_test;

namespace {

struct module {
  module() {
    // PB_IMAGING_MODULE_FILE: another build of the module, to compare.
    const char* other = getenv("PB_IMAGING_MODULE_FILE");
    handle = dlopen(other && *other ? other : PB_IMAGING_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto get = [this](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      ok = ok && fn;
    };
    get(create, "QuickPDFCreateLibrary");
    get(release, "QuickPDFReleaseLibrary");
    get(newDocument, "QuickPDFNewDocument");
    get(addImage, "QuickPDFAddImageFromFile");
    get(width, "QuickPDFImageWidth");
    get(height, "QuickPDFImageHeight");
    get(setPage, "QuickPDFSetPageDimensions");
    get(drawImage, "QuickPDFDrawImage");
    get(render, "QuickPDFRenderPageToDC");
  }
  ~module() {
    if (handle) dlclose(handle);
  }
  void* handle = nullptr;
  bool ok = true;
  QuickPDFCreateLibraryFn create = nullptr;
  QuickPDFReleaseLibraryFn release = nullptr;
  QuickPDFNewDocumentFn newDocument = nullptr;
  QuickPDFAddImageFromFileFn addImage = nullptr;
  QuickPDFImageWidthFn width = nullptr;
  QuickPDFImageHeightFn height = nullptr;
  QuickPDFSetPageDimensionsFn setPage = nullptr;
  QuickPDFDrawImageFn drawImage = nullptr;
  QuickPDFRenderPageToDCFn render = nullptr;
};

struct Printed {
  std::string keptFile;  // what the printer kept; "" when nothing
  int width = 0, height = 0;
  long peakKiB = 0;  // more than before the image was read
};

// The image file printed on one page of Letter at xdpi x ydpi, in the
// orientation its shape asks for (as the spooler picks it), fitted whole
// onto the printable area.
Printed printImage(module& m, const std::string& data, int xdpi, int ydpi) {
  Printed out;
  const std::string name = printed::uniqueName("image");
  const std::filesystem::path file = std::filesystem::temp_directory_path() / (name + ".jpg");
  std::ofstream(file, std::ios::binary) << data;
  const printed::FileTimes before = printed::printerFiles("pressbridge-color");
  const int id = m.create();
  peakmemory::resetPeak();
  const long start = peakmemory::peakKiB();
  EXPECT_EQ(m.newDocument(id), 1);
  EXPECT_EQ(m.addImage(id, file.wstring().c_str(), 0), 1);
  out.width = m.width(id), out.height = m.height(id);
  HDC dc = printedpage::printerDC(colorQueue, xdpi, ydpi, out.height <= out.width);
  EXPECT_NE(dc, nullptr);
  if (dc && out.width > 0) {
    EXPECT_EQ(m.setPage(id, out.width, out.height), 1);
    EXPECT_EQ(m.drawImage(id, 0, out.height, out.width, out.height), 1);
    std::wstring doc = wide(name);
    DOCINFOW info{sizeof(DOCINFOW), doc.c_str(), nullptr, nullptr, 0};
    EXPECT_GT(StartDocW(dc, &info), 0);
    // Device pixels across per inch of the image's page, so that it fits
    // both ways.
    const double across = GetDeviceCaps(dc, HORZRES) * 72.0 / out.width;
    const double down = GetDeviceCaps(dc, VERTRES) * 72.0 / out.height * xdpi / ydpi;
    EXPECT_GT(StartPage(dc), 0);
    EXPECT_EQ(m.render(id, int(std::min(across, down)), 1, dc), 1);
    EXPECT_GT(EndPage(dc), 0);
    EXPECT_GT(EndDoc(dc), 0) << GetLastError();
    DeleteDC(dc);
  }
  out.peakKiB = peakmemory::peakKiB() - start;
  m.release(id);
  std::filesystem::remove(file);
  out.keptFile = printed::newPrinterFile("pressbridge-color", before);
  return out;
}

class ImagePrintPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testPrintersReady());
    ASSERT_TRUE(m.ok) << dlerror();
  }
  module m;
};

}  // namespace

// Each photo below is shown portrait with its mark in the top left corner;
// it is stored so that only its EXIF orientation makes it so.
TEST_F(ImagePrintPath, PhotosArriveAsAViewerShowsThem) {
  const struct {
    int orientation;
    int width, height;  // stored
    int markCorner;     // stored: 0 top left, 1 top right, 2 bottom left, 3 bottom right
  } cases[] = {{1, 600, 1200, 0}, {3, 600, 1200, 3}, {6, 1200, 600, 2}, {8, 1200, 600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    const Printed p = printImage(
        m, testimages::markedJpeg(c.width, c.height, testimages::exifOrientation(c.orientation, true), c.markCorner),
        600, 600);
    EXPECT_EQ(p.width, 600);
    EXPECT_EQ(p.height, 1200);
    ASSERT_FALSE(p.keptFile.empty()) << printed::describePrinter("pressbridge-color");
    const printedpage::Gray page = printedpage::render(p.keptFile, 50);
    ASSERT_GT(page.width, 0);
    EXPECT_LT(page.width, page.height);  // portrait paper, not turned
    const printedpage::Box photo = printedpage::darkBox(page, 245), mark = printedpage::darkBox(page, 100);
    ASSERT_FALSE(photo.empty || mark.empty);
    // The photo fills the page's height, and the mark is its top left corner.
    EXPECT_GT(photo.height(), 0.85);
    EXPECT_NEAR(mark.left, photo.left, 0.02);
    EXPECT_NEAR(mark.top, photo.top, 0.02);
    EXPECT_NEAR(mark.width() / photo.width(), 0.25, 0.05);
  }
}

// A small photo and a 12-megapixel one at 600 dpi: what drawing them costs
// is their own pixels (2.7 and 46 MiB), never the page at 600 dpi.
TEST_F(ImagePrintPath, DrawingAtPrinterResolutionCostsTheImageNotThePage) {
  auto photo = [](int width, int height, int quality) {
    testimages::JpegRecipe recipe;
    recipe.width = width, recipe.height = height, recipe.quality = quality;
    recipe.pixel = [width, height](int x, int y, unsigned char* out) {
      out[0] = (unsigned char)(x * 255 / width), out[1] = (unsigned char)(y * 255 / height);
      out[2] = (unsigned char)((x ^ y) & 0x3F);
    };
    return testimages::jpeg(recipe);
  };
  const struct {
    const char* name;
    std::string data;
    long boundKiB;
  } cases[] = {{"1200 x 600", photo(1200, 600, 60), 32 * 1024}, {"4000 x 3000", photo(4000, 3000, 85), 160 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Printed p = printImage(m, c.data, 600, 600);
    std::printf("%s JPEG of %zu KiB at 600 dpi: peak %ld KiB over the start, printer kept %lld KiB\n", c.name,
                c.data.size() / 1024, p.peakKiB,
                p.keptFile.empty() ? -1LL : (long long)(std::filesystem::file_size(p.keptFile) / 1024));
    EXPECT_LT(p.peakKiB, c.boundKiB);
    EXPECT_FALSE(p.keptFile.empty());
  }
}
