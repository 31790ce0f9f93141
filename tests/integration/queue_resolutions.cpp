// Phone jobs through the real program onto two CUPS queues of the test's
// own, made from one copied PPD that differs only in its default
// resolution (1200x600 dpi and 600 dpi): the same PDF, JPEG and URF arrive
// at the printer with the same content box on both.
#include <gtest/gtest.h>
#include <cairo-pdf.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "airprint/spooler/fixtures.h"
#include "airprint/urf_support.h"
#include "integration/ipp_service.h"
#include "platform/gdi32/printed_output.h"
#include "platform/imaging/printed_page.h"

using namespace ipptest;

namespace {

// Both queues send to the colour test printer, which keeps what arrives.
const std::string printerQueue = "pressbridge-color";
const std::string printerURI = "ipp://localhost:18631/ipp/print";
const std::string queuePrefix = "pb-dpi-";

struct resolution {
  int x, y;
  std::string queue() const {
    return queuePrefix + std::to_string(x) + "x" + std::to_string(y) + "-" + std::to_string(getpid());
  }
};
const resolution unequal{1200, 600}, square{600, 600};

// The colour queue's PPD with every resolution it names set to x by y.
std::string ppdAt(const resolution& r) {
  std::ifstream in("/etc/cups/ppd/" + printerQueue + ".ppd");
  std::stringstream text;
  text << in.rdbuf();
  const std::string dpi = r.x == r.y ? std::to_string(r.x) : std::to_string(r.x) + "x" + std::to_string(r.y);
  std::string ppd = std::regex_replace(text.str(), std::regex(R"(\*DefaultResolution: [^\n]*)"),
                                       "*DefaultResolution: " + dpi + "dpi");
  return std::regex_replace(ppd, std::regex(R"(HWResolution\[[0-9]+ [0-9]+\])"),
                            "HWResolution[" + std::to_string(r.x) + " " + std::to_string(r.y) + "]");
}

// Queues of an earlier run that was killed before it could remove them.
void removeLeftQueues() {
  std::string out;
  runCommand({"lpstat", "-v"}, "", &out);
  std::smatch m;
  const std::regex queue("device for (" + queuePrefix + "[^:]+):");
  for (std::string rest = out; std::regex_search(rest, m, queue); rest = m.suffix()) cupstest::removeQueue(m[1]);
}

class queueResolutions : public ippService {
 protected:
  static void SetUpTestSuite() {
    removeLeftQueues();
    folder = std::make_unique<fixtures::folder>("dpi");
    for (const resolution& r : {unequal, square}) {
      const std::string ppd = folder->file(r.queue() + ".ppd");
      urftest::writeFile(ppd, ppdAt(r));
      std::string out;
      queuesMade = queuesMade &&
                   runCommand({"lpadmin", "-p", r.queue(), "-v", printerURI, "-P", ppd, "-o",
                               "printer-is-shared=false", "-E"},
                              "", &out) == 0;
    }
    ippService::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ippService::TearDownTestSuite();
    for (const resolution& r : {unequal, square}) cupstest::removeQueue(r.queue());
    folder.reset();
  }

  // The content box of what the printer kept for the document sent to
  // `queue` by Print-Job, in points of the printed page. The file is found
  // by its job name: a job another test left on its way may arrive meanwhile.
  printedpage::Box printedBox(const std::string& queue, const std::string& document, const std::string& type,
                              double& pageWidth, double& pageHeight) {
    const std::string name = printed::uniqueName("dpi");
    std::string out;
    EXPECT_EQ(ipptool({"-tv", "-f", document, "-d", "filetype=" + type, "-d", "name=" + name, uriOf(queue),
                       ourFile("print-job-named-and-wait.test")},
                      &out),
              0)
        << out << program->logText();
    EXPECT_NE(out.find("job-state (enum) = completed"), std::string::npos)
        << out << program->logText() << printed::describePrinter(printerQueue);
    std::string kept;
    for (int i = 0; i < 240; ++i) {
      kept = printed::fileOf(printerQueue, name);
      if (!kept.empty() && printed::pdfInfo(kept).pages > 0) break;
      kept.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_FALSE(kept.empty()) << "nothing arrived for " << name << "\n" << printed::describePrinter(printerQueue);
    constexpr int dpi = 100;
    const printedpage::Gray page = printedpage::render(kept, dpi);
    pageWidth = page.width * 72.0 / dpi, pageHeight = page.height * 72.0 / dpi;
    printedpage::Box box = printedpage::darkBox(page, 128);
    box.left *= pageWidth, box.right *= pageWidth, box.top *= pageHeight, box.bottom *= pageHeight;
    return box;
  }

  static inline std::unique_ptr<fixtures::folder> folder;
  static inline bool queuesMade = true;
};

// Letter, with a box and under it a line of word-sized bars, as a line of
// text prints; the box's edges lie inside any printer's margins.
void makePdf(const std::string& path) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_rectangle(cr, 90, 90, 300, 200);
  const double words[] = {40, 25, 60, 18, 45, 30};
  double x = 90;
  for (double w : words) cairo_rectangle(cr, x, 320, w, 12), x += w + 8;
  cairo_fill(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// White pixels with a black rectangle a tenth of each side in.
std::vector<uint8_t> framedPixels(int width, int height, int bytesPerPixel) {
  std::vector<uint8_t> pixels(size_t(width) * height * bytesPerPixel, 0xFF);
  for (int y = height / 10; y < height - height / 10; ++y)
    for (int x = width / 10; x < width / 2; ++x)
      std::fill_n(&pixels[(size_t(y) * width + x) * bytesPerPixel], bytesPerPixel, 0);
  return pixels;
}

TEST_F(queueResolutions, TheSameDocumentsKeepTheirBoxesOnBothQueues) {
  ASSERT_TRUE(queuesMade) << "lpadmin could not make the queues";
  // The program prints with each queue's own default resolution.
  for (const resolution& r : {unequal, square}) {
    const std::string queue = r.queue();
    const std::wstring name(queue.begin(), queue.end());
    HDC dc = CreateDCW(L"WINSPOOL", name.c_str(), nullptr, nullptr);
    ASSERT_NE(dc, nullptr) << r.queue();
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), r.x) << r.queue();
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), r.y) << r.queue();
    DeleteDC(dc);
  }
  ASSERT_TRUE(waitForRows({unequal.queue(), square.queue()})) << program->logText();

  const std::string pdf = folder->file("box.pdf"), wide = folder->file("wide.jpg"), tall = folder->file("tall.jpg"),
                    urf = folder->file("box.urf");
  makePdf(pdf);
  fixtures::writeJpeg(wide, framedPixels(1200, 800, 3), 1200, 800, 90);
  fixtures::writeJpeg(tall, framedPixels(800, 1200, 3), 800, 1200, 90);
  // Letter at 100 dpi, grey, as a phone's raster.
  urftest::writeFile(urf, urftest::fileHeader(1) + urftest::encodePage(1, 850, 1100, framedPixels(850, 1100, 1)));

  const struct {
    const char* name;
    std::string file;
    const char* type;
    double aspect;  // of the content as printed: width by height
  } documents[] = {
      {"PDF", pdf, "application/pdf", 300.0 / 242},
      // Turned onto the portrait paper.
      {"landscape JPEG", wide, "image/jpeg", 640.0 / 480},
      {"portrait JPEG", tall, "image/jpeg", 320.0 / 960},
      {"URF", urf, "image/urf", 340.0 / 880},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.name);
    double w600 = 0, h600 = 0, w1200 = 0, h1200 = 0;
    const printedpage::Box even = printedBox(square.queue(), d.file, d.type, w600, h600);
    const printedpage::Box odd = printedBox(unequal.queue(), d.file, d.type, w1200, h1200);
    std::printf("%s: 600 dpi box %.1f x %.1f pt at %.1f,%.1f of %.0f x %.0f; 1200x600 dpi box %.1f x %.1f pt at "
                "%.1f,%.1f of %.0f x %.0f\n",
                d.name, even.width(), even.height(), even.left, even.top, w600, h600, odd.width(), odd.height(),
                odd.left, odd.top, w1200, h1200);
    if (even.empty || odd.empty) {
      ADD_FAILURE() << "a page arrived blank";
      continue;
    }
    // Each keeps its own shape, and the two the same size and place.
    EXPECT_NEAR(even.width() / even.height() / d.aspect, 1, 0.02);
    EXPECT_NEAR(odd.width() / odd.height() / d.aspect, 1, 0.02);
    EXPECT_NEAR(w1200, w600, 1);
    EXPECT_NEAR(h1200, h600, 1);
    EXPECT_NEAR(odd.width() / even.width(), 1, 0.02);
    EXPECT_NEAR(odd.height() / even.height(), 1, 0.02);
    EXPECT_NEAR(odd.left, even.left, 0.02 * even.width());
    EXPECT_NEAR(odd.top, even.top, 0.02 * even.height());
  }
}

}  // namespace
