// The image rendering module's readers: images within the pixel budget are
// read, and one whose header claims more, or whose data is damaged, is
// refused without the memory its header asks for.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "core/peak_memory.h"
#include "platform/imaging/image_bombs.h"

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
};

using peakmemory::peakKiB;
using peakmemory::resetPeak;

TEST(ImagingModule, ImagesPastTheBudgetOrDamagedAreRefusedCheaply) {
  module m;
  ASSERT_NE(m.handle, nullptr) << dlerror();
  ASSERT_TRUE(m.create && m.release && m.newDocument && m.addImage && m.width);
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("pb-imaging-" + std::to_string(getpid()));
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
    if (added) EXPECT_EQ(m.width(id), c.width);
    // A 9000 x 9000 picture is 324 MB: none of it is made or touched.
    EXPECT_LT(peakKiB() - before, 64 * 1024);
    EXPECT_LT(seconds, 2.0);
  }
  m.release(id);
  std::filesystem::remove(file);
}

}  // namespace
