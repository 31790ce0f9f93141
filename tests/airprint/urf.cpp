// URF and PWG raster to PDF: the line coding, the bounds on what a peer's
// header may ask for, the page sizes, documents made by CUPS's filters, and
// the queue that converts on a worker thread one document at a time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include "airprint/urf.h"
#include "core/log.h"
#include "core/runloop.h"
#include "core/runloop_support.h"
#include "core/stderr_capture.h"
#include "urf_support.h"

using namespace urftest;
using pressbridge::airprint::pageSize;
using pressbridge::airprint::rasterFormat;
using pressbridge::airprint::rasterToPDF;

namespace {

const pageSize letter{612, 792};

class Converter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pb-urf-XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/doc";
    pressbridge::log::setLevel(1);
  }
  void TearDown() override {
    std::error_code e;
    std::filesystem::remove_all(dir, e);
    pressbridge::log::setLevel(3);
  }
  // Converts `data`; the log lines of the conversion land in `logged`.
  bool convert(const std::string& data, rasterFormat format = rasterFormat::urf, pageSize size = letter) {
    writeFile(path, data);
    stderrCapture capture;
    const bool ok = rasterToPDF(format, path, size);
    logged = capture.finish();
    return ok;
  }
  std::string dir, path, logged;
};

struct urfCase {
  const char* name;
  std::string data;
  int pages;            // -1: refused
  const char* logLine;  // of a refusal
  // Expected colours at (x, y) fractions of the first page.
  std::vector<std::tuple<double, double, uint32_t>> colors;
};

TEST_F(Converter, URFCodingAndRefusals) {
  const std::string one = fileHeader(1);
  std::string twoPages = fileHeader(5);
  for (int i = 0; i < 2; ++i) twoPages += pageHeader(8, 1, 1) + bytes({0, 0, 0x00});
  std::string tooManyPages = fileHeader(1001);
  for (int i = 0; i < 1001; ++i) tooManyPages += pageHeader(8, 1, 1) + bytes({0, 0x80});
  const urfCase cases[] = {
      {"black 2x2 by repeat and run", one + pageHeader(8, 2, 2) + bytes({1, 0x01, 0x00}), 1, nullptr,
       {{0.25, 0.25, 0x000000}, {0.75, 0.75, 0x000000}}},
      {"white rest of line, gray", one + pageHeader(8, 4, 2) + bytes({0, 0x80, 0, 0x03, 0x00}), 1, nullptr,
       {{0.5, 0.25, 0xFFFFFF}, {0.5, 0.75, 0x000000}}},
      {"white rest of line, RGB", one + pageHeader(24, 4, 1) + bytes({0, 0x00, 0xFF, 0, 0, 0x80}), 1, nullptr,
       {{0.1, 0.5, 0xFF0000}, {0.6, 0.5, 0xFFFFFF}}},
      {"literal of three pixels", one + pageHeader(24, 3, 1) + bytes({0, 0xFE, 255, 0, 0, 0, 255, 0, 0, 0, 255}), 1,
       nullptr, {{1 / 6.0, 0.5, 0xFF0000}, {0.5, 0.5, 0x00FF00}, {5 / 6.0, 0.5, 0x0000FF}}},
      {"5 pages announced, 2 given", twoPages, 2, nullptr, {}},
      {"run past its line", one + pageHeader(8, 2, 1) + bytes({0, 0x02, 0x00}), -1, "past the end of its line", {}},
      {"literal past its line", one + pageHeader(8, 2, 1) + bytes({0, 0xFD, 1, 2, 3}), -1, "past the end of its line",
       {}},
      {"repeat past the last line", one + pageHeader(8, 2, 2) + bytes({2, 0x80}), -1, "past the page's last line", {}},
      {"16 bits per pixel", one + pageHeader(16, 2, 2) + bytes({1, 0x80}), -1, "of 16 bits per pixel refused", {}},
      {"100000 x 100000 header", one + pageHeader(24, 100000, 100000) + bytes({0, 0x80}), -1,
       "of 100000 x 100000 pixels refused", {}},
      {"wider than 20000", one + pageHeader(8, 20001, 1) + bytes({0, 0x80}), -1, "pixels refused", {}},
      {"zero height", one + pageHeader(8, 10, 0), -1, "pixels refused", {}},
      {"page over 400 MiB", one + pageHeader(24, 12000, 12000) + bytes({0, 0x80}), -1, "bytes refused", {}},
      {"more than 1000 pages", tooManyPages, -1, "more than 1000 pages", {}},
      {"cut mid-line", one + pageHeader(24, 4, 1) + bytes({0, 0xFD, 1, 2, 3}), -1,
       "unexpected EOF while reading URF document", {}},
      {"cut before a line", one + pageHeader(8, 4, 2) + bytes({0, 0x80}), -1,
       "unexpected EOF while reading URF document", {}},
      {"cut in the page header", one + pageHeader(8, 4, 2).substr(0, 20), -1, "", {}},
      {"not UNIRAST", "UNIRASX" + std::string(1, '\0') + std::string(4, '\0') + pageHeader(8, 1, 1), -1,
       "unable to read URF doc header", {}},
      {"empty file", "", -1, "unable to read URF doc header", {}},
  };
  for (const urfCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = convert(c.data);
    EXPECT_EQ(ok, c.pages >= 0);
    if (c.pages < 0) {
      EXPECT_EQ(readFile(path), c.data) << "a refused document stays as it was";
      if (c.logLine) {
        EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
      }
      continue;
    }
    pdfDocument pdf(path);
    ASSERT_EQ(pdf.pages(), c.pages);
    for (auto& [x, y, color] : c.colors) EXPECT_EQ(pdf.colorAt(0, x, y), color) << x << "," << y;
  }
}

TEST_F(Converter, PageSizeFromTheMedia) {
  using pressbridge::model::media;
  using pressbridge::model::media_ptr;
  struct {
    media_ptr m;
    double width, height;
  } cases[] = {
      {media_ptr(), 595.276, 841.89},
      {media_ptr(new media("na_letter_8.5x11in", "Letter", 0, 5, 21590, 27940)), 612, 792},
      {media_ptr(new media("na_index-4x6_4x6in", "4x6", 1, 9, 10160, 15240)), 288, 432},
      // A size set up from a printer's own list, outside the built-in table.
      {media_ptr(new media("oe_square_5x5in", "Square", 1, 42, 12700, 12700)), 360, 360},
  };
  // The raster's size and resolution play no part.
  for (auto& c : cases) {
    std::string data = fileHeader(1) + pageHeader(8, 8, 2) + bytes({1, 0x80});
    ASSERT_TRUE(convert(data, rasterFormat::urf, pressbridge::airprint::pageSizeOf(c.m)));
    pdfDocument pdf(path);
    double w = 0, h = 0;
    pdf.size(0, w, h);
    EXPECT_NEAR(w, c.width, 0.01);
    EXPECT_NEAR(h, c.height, 0.01);
  }
}

// The pixels of a PWG raster page written with libcups.
// Cut: only the first half of the file is kept.
void writePWG(const std::string& path, const std::vector<std::pair<int, int>>& pages, bool cut = false) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  for (auto [bits, space] : pages) {
    cups_page_header2_t h;
    cupsRasterInitPWGHeader(&h, pwgMediaForPWG("na_letter_8.5x11in"), bits == 24 ? "srgb_8" : "sgray_8", 10, 10,
                            "one-sided", nullptr);
    h.cupsBitsPerPixel = unsigned(bits);
    h.cupsBitsPerColor = bits == 24 ? 8 : unsigned(bits);
    h.cupsColorSpace = cups_cspace_t(space);
    h.cupsBytesPerLine = (h.cupsWidth * unsigned(bits) + 7) / 8;
    cupsRasterWriteHeader2(r, &h);
    // Lines that do not compress to nothing, so that a cut falls inside them.
    std::vector<unsigned char> line(h.cupsBytesPerLine);
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      for (size_t x = 0; x < line.size(); ++x) line[x] = static_cast<unsigned char>(x * 7 + y * 13);
      cupsRasterWritePixels(r, line.data(), h.cupsBytesPerLine);
    }
  }
  cupsRasterClose(r);
  close(fd);
  if (cut) std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
}

TEST_F(Converter, PWGRasterDepthsAndDamage) {
  struct {
    const char* name;
    std::vector<std::pair<int, int>> pages;
    bool cut;
    int expected;  // pages, -1 refused
  } cases[] = {
      {"grey", {{8, CUPS_CSPACE_SW}}, false, 1},
      {"colour, two pages", {{24, CUPS_CSPACE_SRGB}, {24, CUPS_CSPACE_SRGB}}, false, 2},
      {"1 bit", {{1, CUPS_CSPACE_SW}}, false, -1},
      {"16 bits", {{16, CUPS_CSPACE_SW}}, false, -1},
      {"black, not grey", {{8, CUPS_CSPACE_K}}, false, -1},
      {"truncated", {{24, CUPS_CSPACE_SRGB}}, true, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writePWG(path, c.pages, c.cut);
    const std::string before = readFile(path);
    stderrCapture capture;
    const bool ok = rasterToPDF(rasterFormat::pwg, path, letter);
    capture.finish();
    ASSERT_EQ(ok, c.expected >= 0);
    if (ok) {
      EXPECT_EQ(pdfDocument(path).pages(), c.expected);
    } else {
      EXPECT_EQ(readFile(path), before);
    }
  }
  writeFile(path, "not a raster at all");
  EXPECT_FALSE(convert(readFile(path), rasterFormat::pwg));
}

// Documents as phones get them from CUPS's filters (rasterizing a PDF for
// the test colour printer), read against rastertopdf's reading of the same
// file.
TEST_F(Converter, DocumentsMadeByCUPSFilters) {
  if (access(colorPPD(), R_OK) != 0) GTEST_SKIP() << "no test printer queue; run scripts/test-services";
  const std::string source = dir + "/source.pdf";
  makePDF(source, 3);
  struct {
    const char* type;
    std::vector<std::string> options;
    rasterFormat format;
  } cases[] = {
      {"image/urf", {}, rasterFormat::urf},
      {"image/urf", {"ColorModel=Gray"}, rasterFormat::urf},
      {"image/pwg-raster", {"ColorModel=Gray"}, rasterFormat::pwg},
      {"image/pwg-raster", {}, rasterFormat::pwg},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.options.empty() ? "" : " " + c.options[0]));
    ASSERT_TRUE(cupsRaster(source, c.type, path, c.options));
    const std::string reference = dir + "/reference.pdf";
    ASSERT_TRUE(rastertopdf(path, reference, c.type));
    ASSERT_TRUE(rasterToPDF(c.format, path, letter));
    pdfDocument ours(path), theirs(reference);
    ASSERT_EQ(ours.pages(), 3);
    EXPECT_EQ(ours.pages(), theirs.pages());
    // The red box of the source, where it was drawn.
    const uint32_t box = ours.colorAt(0, 150 / 612.0, 120 / 792.0);
    if (c.options.empty()) {
      EXPECT_GT((box >> 16) & 0xFF, 0xA0u);
      EXPECT_LT(box & 0xFF, 0x60u);
    } else {
      EXPECT_EQ((box >> 16) & 0xFF, box & 0xFF) << "grey";
    }
    EXPECT_EQ(ours.colorAt(2, 0.9, 0.9), 0xFFFFFFu);
  }
}

// Conversions queued together finish one after the other, on the run loop,
// never before the call that queued them returns.
TEST_F(Converter, OneConversionAtATimeOnTheRunLoop) {
  pressbridge::runloop* loop = pressbridge::runloop::instance();
  std::string page = fileHeader(1) + pageHeader(24, 600, 800);
  for (int i = 0; i < 800; ++i) page += bytes({0, 0x80});
  std::vector<std::string> paths;
  std::vector<int> order;
  std::vector<bool> results;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(dir + "/doc" + std::to_string(i));
    writeFile(paths.back(), i == 1 ? std::string("UNIRAST") : page);
  }
  const std::thread::id loopThread = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i)
    pressbridge::airprint::convertInTurn(rasterFormat::urf, paths[i], letter, [&, i](bool converted) {
      EXPECT_EQ(std::this_thread::get_id(), loopThread);
      order.push_back(i);
      results.push_back(converted);
    });
  EXPECT_TRUE(order.empty());
  stderrCapture capture;
  runloop_support::runUntil(loop, [&] { return order.size() == 3; }, 20000);
  capture.finish();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(pdfDocument(paths[2]).pages(), 1);
}

}  // namespace
