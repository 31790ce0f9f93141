// The renderer as the print thread and the converter run it, without a
// printer: what it draws (orientation chosen, a page's shape on a printer
// of two resolutions), what it converts, and how each limit, a crash and a
// cancel end it.
#include <windows.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include "airprint/spooler/renderer_process.h"
#include "airprint/urf_support.h"
#include "fixtures.h"
#include "platform/gdi32/printed_output.h"
#include "platform/imaging/image_bombs.h"
#include "winspool/cups_printer.h"

using namespace pressbridge;

namespace {

std::string letterMode(short xdpi, short ydpi) {
  pb::spool::Printer printer;
  pb::spool::Paper letter;
  letter.id = DMPAPER_LETTER, letter.width = 21590, letter.length = 27940;
  letter.left = letter.top = letter.right = letter.bottom = 635;
  printer.papers.push_back(letter);
  std::vector<BYTE> mode(pb::spool::devModeSize);
  auto* dm = reinterpret_cast<DEVMODEW*>(mode.data());
  pb::spool::buildDevMode(printer, nullptr, dm);
  dm->dmPrintQuality = xdpi, dm->dmYResolution = ydpi;
  std::string hex;
  for (BYTE b : mode) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

struct drawn {
  renderer::result r;
  std::string pdf;  // what it wrote
};

drawn draw(const std::string& document, const char* kind, bool landscape, short xdpi = 300, short ydpi = 300,
           uint64_t outputLimit = renderer::maxOutputBytes, const std::atomic<bool>* canceled = nullptr,
           std::function<void(pid_t)> started = nullptr) {
  static fixtures::folder out("renderer-out");
  drawn d;
  d.pdf = out.file("out-" + std::to_string(getpid()) + "-" + kind + ".pdf");
  renderer::run_request request;
  request.arguments = {"draw",        "--kind",  kind, "--devmode", letterMode(xdpi, ydpi),
                       "--landscape", landscape ? "1" : "0", "--count", "1"};
  request.document = open(document.c_str(), O_RDONLY | O_CLOEXEC);
  request.third = open(d.pdf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  request.outputLimit = outputLimit;
  request.canceled = canceled;
  request.started = std::move(started);
  d.r = renderer::run(request);
  close(request.document);
  close(request.third);
  return d;
}

// pdfimages' "x-ppi" and "y-ppi" of the first image: equal when the image
// keeps its shape on the page.
std::pair<int, int> imageResolution(const std::string& pdf) {
  FILE* p = popen(("pdfimages -list '" + pdf + "' 2>/dev/null").c_str(), "r");
  char line[512];
  int row = 0, x = 0, y = 0;
  while (p && fgets(line, sizeof line, p))
    if (++row == 3) {
      // page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
      char f[16][32];
      if (std::sscanf(line, "%31s %31s %31s %31s %31s %31s %31s %31s %31s %31s %31s %31s %d %d", f[0], f[1], f[2],
                      f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], &x, &y) != 14)
        x = y = 0;
    }
  if (p) pclose(p);
  return {x, y};
}

class Renderer : public ::testing::Test {
 protected:
  fixtures::folder docs{"renderer-docs"};
};

}  // namespace

TEST_F(Renderer, DrawsAnImageInItsOwnOrientationWherePrintersTurn) {
  fixtures::makePng(docs.file("tall.png"), 300, 400);
  fixtures::makeJpeg(docs.file("wide.jpg"), 400, 300);
  struct Case {
    const char* file;
    bool landscape;  // the printer turns pages
    int orientation;
  } cases[] = {{"tall.png", true, 3}, {"wide.jpg", true, 4}, {"wide.jpg", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.landscape ? " landscape" : ""));
    const drawn d = draw(docs.file(c.file), "image", c.landscape);
    EXPECT_EQ(d.r.how, renderer::outcome::done) << d.r.line;
    EXPECT_EQ(d.r.pages, 1);
    EXPECT_EQ(d.r.orientation, c.orientation);
    const printed::PdfInfo info = printed::pdfInfo(d.pdf);
    EXPECT_EQ(info.pages, 1);
    EXPECT_NE(info.pageSize.find(c.orientation == 4 ? "792 x 612" : "612 x 792"), std::string::npos) << info.pageSize;
  }
}

// A printer of 1200 x 600 dpi: the image is fitted in points on each axis,
// so it keeps its shape.
TEST_F(Renderer, AnImageKeepsItsShapeWhereTheResolutionsDiffer) {
  fixtures::makePng(docs.file("square.png"), 200, 200);
  for (auto [xdpi, ydpi] : {std::pair<short, short>{1200, 600}, {600, 1200}, {300, 300}}) {
    SCOPED_TRACE(std::to_string(xdpi) + "x" + std::to_string(ydpi));
    const drawn d = draw(docs.file("square.png"), "image", false, xdpi, ydpi);
    ASSERT_EQ(d.r.how, renderer::outcome::done) << d.r.line;
    const auto [x, y] = imageResolution(d.pdf);
    EXPECT_GT(x, 0);
    EXPECT_NEAR(x, y, 1);
  }
}

TEST_F(Renderer, DrawsPdfPages) {
  fixtures::makePdf(docs.file("three.pdf"), 3, 612, 792);
  const drawn d = draw(docs.file("three.pdf"), "pdf", true);
  EXPECT_EQ(d.r.how, renderer::outcome::done) << d.r.line;
  EXPECT_EQ(d.r.pages, 3);
  EXPECT_EQ(printed::pdfInfo(d.pdf).pages, 3);
}

TEST_F(Renderer, EndsByItsLimitsCrashesAndCancels) {
  fixtures::makePdf(docs.file("pages.pdf"), 40, 612, 792);
  fixtures::makePdf(docs.file("cut.pdf"), 2, 612, 792);
  fixtures::truncateFile(docs.file("cut.pdf"), 0.3);
  urftest::writeFile(docs.file("bomb.jpg"), imagebombs::jpegClaiming(imagebombs::smallJpeg(64, 64), 12000, 12000));
  urftest::writeFile(docs.file("bomb.png"), imagebombs::pngClaiming(imagebombs::smallPng(64, 64), 40000, 100));
  std::atomic<bool> canceled{true};
  struct Case {
    const char* name;
    std::string file;
    const char* kind;
    uint64_t outputLimit;
    const std::atomic<bool>* canceled;
    int signal;  // sent once it runs
    renderer::outcome how;
    const char* limit;
  } cases[] = {
      {"cut PDF", docs.file("cut.pdf"), "pdf", renderer::maxOutputBytes, nullptr, 0, renderer::outcome::failed, ""},
      {"image past the pixel bound", docs.file("bomb.jpg"), "image", renderer::maxOutputBytes, nullptr, 0,
       renderer::outcome::tooLarge, "pixel"},
      {"PNG past the side bound", docs.file("bomb.png"), "image", renderer::maxOutputBytes, nullptr, 0,
       renderer::outcome::tooLarge, "pixel"},
      {"output past its limit", docs.file("pages.pdf"), "pdf", 2000, nullptr, 0, renderer::outcome::tooLarge,
       "output"},
      {"canceled", docs.file("pages.pdf"), "pdf", renderer::maxOutputBytes, &canceled, 0, renderer::outcome::canceled,
       ""},
      // From outside, only a kill reaches the first process of a PID namespace.
      {"crashed", docs.file("pages.pdf"), "pdf", renderer::maxOutputBytes, nullptr, SIGKILL,
       renderer::outcome::crashed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drawn d = draw(c.file, c.kind, false, 300, 300, c.outputLimit, c.canceled, [&](pid_t pid) {
      if (c.signal) kill(pid, c.signal);
    });
    EXPECT_EQ(d.r.how, c.how) << d.r.line;
    EXPECT_EQ(d.r.limit, c.limit);
  }
}

TEST_F(Renderer, ConvertsRasterInPlaceAndLeavesNothingElse) {
  std::string one = urftest::fileHeader(1) + urftest::pageHeader(8, 2, 2) + urftest::bytes({1, 1, 0});
  struct Case {
    const char* name;
    std::string document;
    airprint::conversionResult result;
    bool pdf;  // the file is a PDF afterwards
  } cases[] = {
      {"one page", one, airprint::conversionResult::converted, true},
      {"cut", one.substr(0, one.size() - 1), airprint::conversionResult::unreadable, false},
      {"not raster", "hello", airprint::conversionResult::unreadable, false},
  };
  fixtures::folder spool("renderer-spool");
  chmod(spool.path.c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = spool.file("doc.urf");
    urftest::writeFile(path, c.document);
    bool ended = false;
    airprint::conversionResult result{};
    ASSERT_TRUE(renderer::convertInTurn(airprint::rasterFormat::urf, path, {612, 792}, 1, nullptr,
                                        [&](airprint::conversionResult r) { ended = true, result = r; }));
    ASSERT_TRUE(fixtures::runUntil([&] { return ended; }));
    EXPECT_EQ(result, c.result);
    const std::string after = urftest::readFile(path);
    EXPECT_EQ(after.rfind("%PDF", 0) == 0, c.pdf);
    if (!c.pdf) EXPECT_EQ(after, c.document);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the document is left in the folder.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(spool.path)) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
  }
}

// A conversion's output may take only the disk left once the margin and
// what the starter has promised others (uploads under way) are kept: past
// it the document is refused and its partial PDF removed. On a small disk
// of its own, so that the free space is known to the byte.
TEST_F(Renderer, AConversionStopsAtTheDiskLeftToIt) {
  fixtures::folder spool("renderer-small-disk");
  if (mount("tmpfs", spool.path.c_str(), "tmpfs", 0, "size=80m,mode=0700") != 0)
    GTEST_SKIP() << "needs root to mount a small disk";
  struct unmount {
    std::string path;
    ~unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmounted{spool.path};
  // 1000 x 1000 colour noise: a PDF of about 3 MB.
  uint32_t seed = 11;
  const std::string noise = urftest::fileHeader(1) + urftest::noiseLinesPage(1000, 1000, 1, seed);
  const std::string path = spool.file("doc.urf");
  constexpr uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    uint64_t leftToIt;  // the disk the conversion may take, 0 for all there is
    airprint::conversionResult result;
  } cases[] = {
      {"nothing promised to others", 0, airprint::conversionResult::converted},
      {"others promised all but 2 MiB", 2 * MiB, airprint::conversionResult::tooLarge},
      {"others promised all of it", 1, airprint::conversionResult::tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    urftest::writeFile(path, noise);
    const uint64_t available = std::filesystem::space(spool.path).available;
    const uint64_t promised = c.leftToIt ? available - renderer::minFreeDiskBytes - c.leftToIt : 0;
    bool ended = false;
    airprint::conversionResult result{};
    ASSERT_TRUE(renderer::convertInTurn(
        airprint::rasterFormat::urf, path, {612, 792}, 1, [&] { return renderer::minFreeDiskBytes + promised; },
        [&](airprint::conversionResult r) { ended = true, result = r; }));
    ASSERT_TRUE(fixtures::runUntil([&] { return ended; }));
    EXPECT_EQ(result, c.result);
    const std::string after = urftest::readFile(path);
    if (c.result == airprint::conversionResult::converted) {
      EXPECT_EQ(after.rfind("%PDF", 0), 0u);
      EXPECT_GT(after.size(), 2 * MiB);  // more than the refused cases had
    } else {
      EXPECT_TRUE(after == noise) << "the document is no longer the one sent: " << after.size() << " bytes";
    }
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(spool.path)) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
  }
}

// The account is made as a system account without a home or a login, by
// the program the environment names (the real useradd otherwise).
TEST_F(Renderer, TheAccountIsMadeWhenMissing) {
  if (getpwnam(renderer::accountName)) GTEST_SKIP() << "the account exists on this computer";
  const std::string calls = docs.file("calls"), fake = docs.file("useradd");
  for (int exitCode : {0, 1}) {
    SCOPED_TRACE(exitCode);
    urftest::writeFile(fake, "#!/bin/sh\necho \"$@\" >> " + calls + "\nexit " + std::to_string(exitCode) + "\n");
    chmod(fake.c_str(), 0700);
    setenv("PB_USERADD", fake.c_str(), 1);
    EXPECT_EQ(renderer::ensureAccount(), exitCode == 0);
    unsetenv("PB_USERADD");
  }
  const std::string call =
      "--system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin pressbridge-render\n";
  EXPECT_EQ(urftest::readFile(calls), call + call);
}
