// URF and PWG raster to PDF: the line coding, the bounds on what a peer's
// header may ask for (and the free disk), the page sizes and shapes, the
// turned backs of two-sided URF, the pages against the earlier converter's
// output, the size of the PDF, documents made by CUPS's filters, and the
// bounded queue that converts on a worker thread one document at a time.
#include <gtest/gtest.h>
#include <stdlib.h>
// Before libcups: it names the HTTP statuses as the HTTP parser does.
#include "airprint/request.h"
#include <cups/raster.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include "airprint/urf.h"
#include "core/log.h"
#include "core/peak_memory.h"
#include "core/runloop.h"
#include "core/runloop_support.h"
#include "core/stderr_capture.h"
#include "urf_support.h"

using namespace urftest;
using pressbridge::airprint::conversionResult;
using pressbridge::airprint::pageSize;
using pressbridge::airprint::rasterFormat;
using pressbridge::airprint::rasterLimits;
using pressbridge::airprint::rasterToPDF;

constexpr conversionResult converted = conversionResult::converted;
constexpr conversionResult unreadable = conversionResult::unreadable;
constexpr conversionResult tooLarge = conversionResult::tooLarge;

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
  conversionResult convert(const std::string& data, rasterFormat format = rasterFormat::urf, pageSize size = letter,
                           const rasterLimits& limits = rasterLimits()) {
    writeFile(path, data);
    stderrCapture capture;
    const conversionResult result = rasterToPDF(format, path, size, limits);
    logged = capture.finish();
    return result;
  }
  // Nothing but the document itself is left in the folder.
  void expectOnlyTheDocument() {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc"});
  }
  std::string dir, path, logged;
};

struct urfCase {
  const char* name;
  std::string data;
  int pages;  // when converted
  conversionResult result;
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
      {"black 2x2 by repeat and run", one + pageHeader(8, 2, 2) + bytes({1, 0x01, 0x00}), 1, converted, nullptr,
       {{0.25, 0.25, 0x000000}, {0.75, 0.75, 0x000000}}},
      // Twice as wide as high: a band across the middle of the page.
      {"white rest of line, gray", one + pageHeader(8, 4, 2) + bytes({0, 0x80, 0, 0x03, 0x00}), 1, converted, nullptr,
       {{0.5, 0.4, 0xFFFFFF}, {0.5, 0.6, 0x000000}}},
      {"white rest of line, RGB", one + pageHeader(24, 4, 1) + bytes({0, 0x00, 0xFF, 0, 0, 0x80}), 1, converted,
       nullptr, {{0.1, 0.5, 0xFF0000}, {0.6, 0.5, 0xFFFFFF}}},
      {"literal of three pixels", one + pageHeader(24, 3, 1) + bytes({0, 0xFE, 255, 0, 0, 0, 255, 0, 0, 0, 255}), 1,
       converted, nullptr, {{1 / 6.0, 0.5, 0xFF0000}, {0.5, 0.5, 0x00FF00}, {5 / 6.0, 0.5, 0x0000FF}}},
      {"5 pages announced, 2 given", twoPages, 2, converted, nullptr, {}},
      {"run past its line", one + pageHeader(8, 2, 1) + bytes({0, 0x02, 0x00}), 0, unreadable,
       "past the end of its line", {}},
      {"literal past its line", one + pageHeader(8, 2, 1) + bytes({0, 0xFD, 1, 2, 3}), 0, unreadable,
       "past the end of its line", {}},
      {"repeat past the last line", one + pageHeader(8, 2, 2) + bytes({2, 0x80}), 0, unreadable,
       "past the page's last line", {}},
      {"16 bits per pixel", one + pageHeader(16, 2, 2) + bytes({1, 0x80}), 0, unreadable,
       "of 16 bits per pixel refused", {}},
      {"100000 x 100000 header", one + pageHeader(24, 100000, 100000) + bytes({0, 0x80}), 0, tooLarge,
       "of 100000 x 100000 pixels refused", {}},
      {"wider than 20000", one + pageHeader(8, 20001, 1) + bytes({0, 0x80}), 0, tooLarge, "pixels refused", {}},
      {"zero height", one + pageHeader(8, 10, 0), 0, unreadable, "pixels refused", {}},
      {"page over 100 megapixels", one + pageHeader(24, 11000, 12000) + bytes({0, 0x80}), 0, tooLarge,
       "of 11000 x 12000 pixels refused", {}},
      {"more than 1000 pages", tooManyPages, 0, tooLarge, "more than 1000 pages", {}},
      {"header and no page", one, 0, unreadable, "URF document without a page", {}},
      {"cut mid-line", one + pageHeader(24, 4, 1) + bytes({0, 0xFD, 1, 2, 3}), 0, unreadable,
       "unexpected EOF while reading URF document", {}},
      {"cut before a line", one + pageHeader(8, 4, 2) + bytes({0, 0x80}), 0, unreadable,
       "unexpected EOF while reading URF document", {}},
      {"cut in the page header", one + pageHeader(8, 4, 2).substr(0, 20), 0, unreadable, "", {}},
      {"not UNIRAST", "UNIRASX" + std::string(1, '\0') + std::string(4, '\0') + pageHeader(8, 1, 1), 0, unreadable,
       "unable to read URF doc header", {}},
      {"empty file", "", 0, unreadable, "unable to read URF doc header", {}},
  };
  for (const urfCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.data), c.result);
    if (c.result != converted) {
      EXPECT_EQ(readFile(path), c.data) << "a refused document stays as it was";
      expectOnlyTheDocument();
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

// The bounds of a whole document, with limits small enough to meet at once:
// pixels over all pages, the page count and the time, each checked before
// the page that would pass it is decoded.
TEST_F(Converter, DocumentBounds) {
  std::string threePages = fileHeader(3);
  for (int i = 0; i < 3; ++i) threePages += pageHeader(24, 10, 10) + bytes({9, 0x80});
  rasterLimits pixels, pages, time;
  pixels.maxDocumentPixels = 250;
  pages.maxPages = 2;
  time.maxTime = std::chrono::seconds(0);
  const struct {
    const char* name;
    rasterLimits limits;
    conversionResult result;
    const char* logLine;
  } cases[] = {
      {"within the defaults", rasterLimits(), converted, nullptr},
      {"third page past the pixels", pixels, tooLarge, "URF document of more than 250 pixels refused"},
      {"third page past the count", pages, tooLarge, "URF document has more than 2 pages"},
      {"out of time", time, tooLarge, "URF document takes longer than 0 s to convert"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(threePages, rasterFormat::urf, letter, c.limits), c.result);
    if (c.result == converted) {
      EXPECT_EQ(pdfDocument(path).pages(), 3);
      continue;
    }
    EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
    EXPECT_EQ(readFile(path), threePages);
    expectOnlyTheDocument();
  }
}

// Six white colour pages of 3000 x 3000 are 162 MB of samples: none of a
// page stays once it is written, so the peak hardly moves.
TEST_F(Converter, MemoryStaysFlatInThePageCount) {
  std::string page = pageHeader(24, 3000, 3000);
  for (int line = 0; line < 3000; line += 250) page += bytes({249, 0x80});
  std::string data = fileHeader(6);
  for (int i = 0; i < 6; ++i) data += page;
  writeFile(path, data);
  peakmemory::resetPeak();
  const long before = peakmemory::peakKiB();
  ASSERT_EQ(rasterToPDF(rasterFormat::urf, path, letter), converted);
  EXPECT_LT(peakmemory::peakKiB() - before, 16 * 1024);
  EXPECT_EQ(pdfDocument(path).pages(), 6);
}

// Pages rendered by poppler look exactly as those of the converter before
// this one, which wrote the fixture from the same samples (a colour and a
// gray page of 170 x 220 on Letter).
TEST_F(Converter, PagesLookAsTheyDidBefore) {
  std::string data = fileHeader(2);
  data += encodePage(3, 170, 220, samplePage(3, 170, 220));
  data += encodePage(1, 170, 220, samplePage(1, 170, 220));
  ASSERT_EQ(convert(data), converted);
  const char* source = std::getenv("PB_SOURCE_DIR");
  pdfDocument ours(path), before(std::string(source ? source : ".") + "/tests/airprint/fixtures/sample-pages.pdf");
  ASSERT_EQ(before.pages(), 2);
  ASSERT_EQ(ours.pages(), 2);
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    double w = 0, h = 0, bw = 0, bh = 0;
    ours.size(page, w, h);
    before.size(page, bw, bh);
    EXPECT_EQ(w, bw);
    EXPECT_EQ(h, bh);
    const std::vector<uint32_t> a = ours.render(page, 2.0), b = before.render(page, 2.0);
    ASSERT_EQ(a.size(), b.size());
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, 0u);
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
  // The raster's size and resolution play no part in the page's size.
  for (auto& c : cases) {
    std::string data = fileHeader(1) + pageHeader(8, 8, 2) + bytes({1, 0x80});
    ASSERT_EQ(convert(data, rasterFormat::urf, pressbridge::airprint::pageSizeOf(c.m)), converted);
    pdfDocument pdf(path);
    double w = 0, h = 0;
    pdf.size(0, w, h);
    EXPECT_NEAR(w, c.width, 0.01);
    EXPECT_NEAR(h, c.height, 0.01);
  }
}

// Pages wide enough that a line is past deflate's reach of 32 KB, so that
// only the rows' filters can make use of the line above: lines of noise
// each repeated 256 times, and lines each a little off the one above. The
// PDF stays small, and its images read back exactly as they were sent.
TEST_F(Converter, LinesCodedAgainstTheLineAbove) {
  const uint32_t width = 11000, height = 512;
  auto noise = [&] {
    std::vector<uint8_t> p(size_t(width) * height * 3);
    uint32_t seed = 7;
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* line = p.data() + size_t(y) * width * 3;
      if (y % 256 != 0) {
        std::copy(line - width * 3, line, line);
        continue;
      }
      for (uint32_t i = 0; i < width * 3; ++i) line[i] = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    }
    return p;
  };
  auto drifting = [&] {
    std::vector<uint8_t> p(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t i = 0; i < width * 3; ++i) p[size_t(y) * width * 3 + i] = uint8_t(i * 7 + y + (i / 3) % 5);
    return p;
  };
  struct {
    const char* name;
    std::vector<uint8_t> pixels;
    double mostTimesTheURF;
  } cases[] = {
      {"noise lines repeated 256 times", noise(), 10},
      {"lines drifting by one", drifting(), 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal lines by the repeat count, each line as literals.
    std::string page = pageHeader(24, width, height);
    const size_t lineBytes = size_t(width) * 3;
    for (uint32_t y = 0; y < height;) {
      const uint8_t* line = c.pixels.data() + y * lineBytes;
      uint32_t repeat = 0;
      while (y + repeat + 1 < height && repeat < 255 &&
             std::memcmp(line, line + (repeat + 1) * lineBytes, lineBytes) == 0)
        ++repeat;
      page += char(repeat);
      for (uint32_t x = 0; x < width; x += 128) {
        const uint32_t literal = std::min<uint32_t>(128, width - x);
        page += char(literal == 1 ? 0 : 257 - literal);
        page.append(reinterpret_cast<const char*>(line) + x * 3, literal * 3);
      }
      y += repeat + 1;
    }
    const std::string data = fileHeader(2) + page + page;
    ASSERT_EQ(convert(data), converted);
    const size_t pdfBytes = std::filesystem::file_size(path);
    EXPECT_LT(double(pdfBytes), c.mostTimesTheURF * double(data.size())) << "URF of " << data.size() << " bytes";
    ASSERT_EQ(pdfDocument(path).pages(), 2);
    for (int page = 1; page <= 2; ++page) {
      int w = 0, h = 0;
      EXPECT_TRUE(pdfImage(path, page, dir, w, h) == c.pixels) << "page " << page;
      EXPECT_EQ(w, int(width));
      EXPECT_EQ(h, int(height));
    }
  }
}

// A two-sided long-edge job from a printer that asks for its backs turned
// half a turn: every page comes upright. One-sided and short-edge pages,
// and PWG raster's, come as they are.
TEST_F(Converter, TwoSidedBacksComeUpright) {
  // Letter at 10 dpi, a black square in a corner.
  auto page = [](int duplex, bool markAtTop) {
    std::string p = pageHeader(8, 85, 110, 10, duplex);
    const std::string mark = bytes({19, 19, 0x00, 0x80}), blank = bytes({89, 0x80});
    const std::string markBottom = bytes({19, 64, 0xFF, 19, 0x00});
    return p + (markAtTop ? mark + blank : blank + markBottom);
  };
  struct {
    const char* name;
    int duplex;
    std::vector<bool> upright;  // where the page's mark lands: top left, or bottom right
  } cases[] = {
      {"long edge", 3, {true, true, true, true}},
      {"one-sided", 1, {true, false, true, false}},
      {"short edge", 2, {true, false, true, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backs sent turned, as the printer's "DM3" says.
    std::string data = fileHeader(4);
    for (int i = 0; i < 4; ++i) data += page(c.duplex, i % 2 == 0);
    ASSERT_EQ(convert(data), converted);
    pdfDocument pdf(path);
    ASSERT_EQ(pdf.pages(), 4);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i + 1);
      const pdfDocument::box mark = pdf.darkBox(i, 0.5);
      double w = 0, h = 0;
      pdf.size(i, w, h);
      EXPECT_EQ(w, 612);
      EXPECT_EQ(h, 792);
      // 20 pixels at 10 dpi are 144 points.
      EXPECT_NEAR(mark.width, 144, 3);
      EXPECT_NEAR(mark.height, 144, 3);
      EXPECT_NEAR(mark.x, c.upright[i] ? 0 : 612 - 144, 3);
      EXPECT_NEAR(mark.y, c.upright[i] ? 0 : 792 - 144, 3);
    }
  }
  // PWG raster backs are taken as they are, two-sided or not.
  cups_page_header2_t h;
  cupsRasterInitPWGHeader(&h, pwgMediaForPWG("na_letter_8.5x11in"), "sgray_8", 10, 10, "two-sided-long-edge",
                          nullptr);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  std::vector<unsigned char> line(h.cupsBytesPerLine);
  for (int i = 0; i < 2; ++i) {
    cupsRasterWriteHeader2(r, &h);
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      std::fill(line.begin(), line.end(), 0xFF);
      if (y < 20) std::fill(line.begin(), line.begin() + 20, 0x00);
      cupsRasterWritePixels(r, line.data(), h.cupsBytesPerLine);
    }
  }
  cupsRasterClose(r);
  close(fd);
  ASSERT_EQ(convert(readFile(path), rasterFormat::pwg), converted);
  pdfDocument pdf(path);
  ASSERT_EQ(pdf.pages(), 2);
  const pdfDocument::box back = pdf.darkBox(1, 0.5);
  EXPECT_NEAR(back.x, 0, 3);
  EXPECT_NEAR(back.y, 0, 3);
}

// A PWG raster page of 3x5 inches at 1200 x 600 dpi with a mark of one
// inch square: the page keeps its shape on its own paper and on paper of
// another shape (as large as fits, centred), never squeezed.
TEST_F(Converter, UnequalResolutionsKeepTheShape) {
  cups_page_header2_t h;
  cupsRasterInitPWGHeader(&h, pwgMediaForPWG("na_index-3x5_3x5in"), "sgray_8", 1200, 600, "one-sided", nullptr);
  ASSERT_EQ(h.cupsWidth, 3600u);
  ASSERT_EQ(h.cupsHeight, 3000u);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cupsRasterWriteHeader2(r, &h);
  std::vector<unsigned char> line(h.cupsBytesPerLine);
  for (unsigned y = 0; y < h.cupsHeight; ++y) {
    std::fill(line.begin(), line.end(), 0xFF);
    if (y < 600) std::fill(line.begin(), line.begin() + 1200, 0x00);
    cupsRasterWritePixels(r, line.data(), h.cupsBytesPerLine);
  }
  cupsRasterClose(r);
  close(fd);
  const std::string raster = readFile(path);
  struct {
    const char* name;
    pageSize paper;
    double side, x, y;  // the mark, in points from the top left
  } cases[] = {
      {"its own paper", {216, 360}, 72, 0, 0},
      // 3x5 inches scaled by 2.2 to the height of Letter, centred across.
      {"Letter", letter, 158.4, (612 - 475.2) / 2, 0},
      // Scaled by 2 to the width of a taller page, centred down.
      {"taller paper", {432, 1000}, 144, 0, 140},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(convert(raster, rasterFormat::pwg, c.paper), converted);
    pdfDocument pdf(path);
    double w = 0, hgt = 0;
    pdf.size(0, w, hgt);
    EXPECT_NEAR(w, c.paper.width, 0.01);
    EXPECT_NEAR(hgt, c.paper.height, 0.01);
    const pdfDocument::box mark = pdf.darkBox(0, 2.0);
    EXPECT_NEAR(mark.width / mark.height, 1.0, 0.02);
    EXPECT_NEAR(mark.width, c.side, c.side * 0.02);
    EXPECT_NEAR(mark.x, c.x, 1);
    EXPECT_NEAR(mark.y, c.y, 1);
  }
}

// The PDF may not leave less free disk than the margin: past it the
// conversion is refused as too large and leaves nothing behind, and the
// service's margin (with what uploads hold) is the one the queue uses.
TEST_F(Converter, FreeDiskForThePDF) {
  const std::string data = fileHeader(1) + pageHeader(8, 100, 100) + bytes({99, 0x80});
  rasterLimits full;
  full.minFreeDiskBytes = std::filesystem::space(dir).available + (1ull << 30);
  EXPECT_EQ(convert(data, rasterFormat::urf, letter, full), tooLarge);
  EXPECT_NE(logged.find("the disk is nearly full"), std::string::npos) << logged;
  EXPECT_EQ(readFile(path), data);
  expectOnlyTheDocument();

  // A write that fails for want of room (here the process's file size
  // limit, as a bounded converter process has it) is the same refusal.
  std::string noise = fileHeader(1) + pageHeader(8, 1000, 1000);
  uint32_t seed = 3;
  for (int y = 0; y < 1000; ++y) {
    noise += char(0);
    for (int x = 0; x < 1000; x += 125) {
      noise += char(257 - 125);
      for (int i = 0; i < 125; ++i) noise += char((seed = seed * 1103515245 + 12345) >> 16);
    }
  }
  writeFile(path, noise);
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &small);
    pressbridge::log::setLevel(0);
    _exit(int(rasterToPDF(rasterFormat::urf, path, letter)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), int(tooLarge));
  EXPECT_EQ(readFile(path), noise);
  expectOnlyTheDocument();

  using pressbridge::airprint::request;
  const uint64_t margin = request::minFreeDiskBytes;
  struct {
    const char* name;
    uint64_t margin, reserved;
    conversionResult result;
  } cases[] = {
      {"the margin", margin, 0, converted},
      {"a margin past the free disk", std::filesystem::space(dir).available + (1ull << 30), 0, tooLarge},
      {"uploads holding the free disk", margin, std::filesystem::space(dir).available + (1ull << 30), tooLarge},
  };
  pressbridge::runloop* loop = pressbridge::runloop::instance();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, data);
    request::minFreeDiskBytes = c.margin;
    request::reservedInAll = c.reserved;
    bool done = false;
    conversionResult result = unreadable;
    stderrCapture capture;
    ASSERT_TRUE(pressbridge::airprint::convertInTurn(rasterFormat::urf, path, letter, [&](conversionResult r) {
      result = r;
      done = true;
    }));
    request::minFreeDiskBytes = margin;
    request::reservedInAll = 0;
    runloop_support::runUntil(loop, [&] { return done; }, 20000);
    capture.finish();
    EXPECT_EQ(result, c.result);
    if (c.result != converted) {
      EXPECT_EQ(readFile(path), data);
    }
    expectOnlyTheDocument();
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
    const bool ok = rasterToPDF(rasterFormat::pwg, path, letter) == converted;
    capture.finish();
    ASSERT_EQ(ok, c.expected >= 0);
    if (ok) {
      EXPECT_EQ(pdfDocument(path).pages(), c.expected);
    } else {
      EXPECT_EQ(readFile(path), before);
    }
  }
  writeFile(path, "not a raster at all");
  EXPECT_EQ(convert(readFile(path), rasterFormat::pwg), unreadable);
  // A header and no page, and a page past the pixel bound.
  writePWG(path, {});
  EXPECT_EQ(convert(readFile(path), rasterFormat::pwg), unreadable);
  EXPECT_NE(logged.find("PWG raster document without a page"), std::string::npos) << logged;
  writePWG(path, {{8, CUPS_CSPACE_SW}});
  rasterLimits small;
  small.maxPagePixels = 1000;
  EXPECT_EQ(convert(readFile(path), rasterFormat::pwg, letter, small), tooLarge);
  EXPECT_NE(logged.find("pixels refused"), std::string::npos) << logged;
  // A header that claims a line of 4 GB is refused from its numbers, before
  // any line buffer is made (libcups would allocate it on reading).
  std::string huge = "RaS2" + std::string(1796, '\0');
  auto put = [&huge](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[4 + at + i] = char(v >> (24 - 8 * i));
  };
  put(372, 0x55555555u);  // width
  put(376, 1);            // height
  put(384, 8);            // bits per colour
  put(388, 24);           // bits per pixel
  put(392, 16);           // bytes per line, not the width's
  put(400, CUPS_CSPACE_SRGB);
  peakmemory::resetPeak();
  const long peakBefore = peakmemory::peakKiB();
  EXPECT_EQ(convert(huge, rasterFormat::pwg), unreadable);
  put(392, 0xFFFFFFFFu);  // the width's, and past the side bound
  EXPECT_EQ(convert(huge, rasterFormat::pwg), tooLarge);
  EXPECT_LT(peakmemory::peakKiB() - peakBefore, 16 * 1024);
  expectOnlyTheDocument();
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
    ASSERT_EQ(rasterToPDF(c.format, path, letter), converted);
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
// never before the call that queued them returns; past the bound of
// waiting documents one is refused at once.
TEST_F(Converter, OneConversionAtATimeOnTheRunLoop) {
  using pressbridge::airprint::maxWaitingConversions;
  pressbridge::runloop* loop = pressbridge::runloop::instance();
  std::string page = fileHeader(1) + pageHeader(24, 600, 800);
  for (int i = 0; i < 800; ++i) page += bytes({0, 0x80});
  const size_t count = maxWaitingConversions;
  std::vector<std::string> paths;
  std::vector<size_t> order;
  std::vector<conversionResult> results;
  for (size_t i = 0; i < count; ++i) {
    paths.push_back(dir + "/doc" + std::to_string(i));
    writeFile(paths.back(), i == 1 ? std::string("UNIRAST") : page);
  }
  const std::thread::id loopThread = std::this_thread::get_id();
  stderrCapture capture;
  for (size_t i = 0; i < count; ++i)
    EXPECT_TRUE(pressbridge::airprint::convertInTurn(rasterFormat::urf, paths[i], letter,
                                                     [&, i](conversionResult result) {
                                                       EXPECT_EQ(std::this_thread::get_id(), loopThread);
                                                       order.push_back(i);
                                                       results.push_back(result);
                                                     }));
  bool calledAnyway = false;
  EXPECT_FALSE(pressbridge::airprint::convertInTurn(rasterFormat::urf, paths[0], letter,
                                                    [&](conversionResult) { calledAnyway = true; }));
  EXPECT_TRUE(order.empty());
  runloop_support::runUntil(loop, [&] { return order.size() == count; }, 20000);
  const std::string logged = capture.finish();
  EXPECT_NE(logged.find("documents are waiting for conversion already"), std::string::npos) << logged;
  std::vector<size_t> inOrder(count);
  for (size_t i = 0; i < count; ++i) inOrder[i] = i;
  EXPECT_EQ(order, inOrder);
  ASSERT_EQ(results.size(), count);
  EXPECT_EQ(results[0], converted);
  EXPECT_EQ(results[1], unreadable);
  EXPECT_EQ(results[2], converted);
  EXPECT_FALSE(calledAnyway);
  EXPECT_EQ(pdfDocument(paths[2]).pages(), 1);
  // The queue takes documents again once it has room.
  bool done = false;
  EXPECT_TRUE(pressbridge::airprint::convertInTurn(rasterFormat::urf, paths[1], letter,
                                                   [&](conversionResult) { done = true; }));
  runloop_support::runUntil(loop, [&] { return done; }, 20000);
}

}  // namespace
