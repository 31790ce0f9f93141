// A camera's photo sent by a phone to the real program reaches the test
// printer as the photo itself: the page the printer keeps holds an image of
// the photo's own pixel size, looks like the photo when rendered, and costs
// no more than twice what lp sends for the same file through CUPS.
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "integration/ipp_service.h"
#include "platform/imaging/printed_page.h"
#include "platform/imaging/test_images.h"

using namespace ipptest;

namespace {

const std::string queue = "pressbridge-color";

// The file the printer kept for a job name ("<id>-<name>.<type>", whatever
// the type CUPS sent), once it is whole; "".
std::string keptFile(const std::string& jobName, bool pdf) {
  for (int i = 0; i < 480; ++i) {
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(printed::printersDir() + "/" + queue, e)) {
      const std::string file = entry.path().string();
      if (entry.path().filename().string().find("-" + jobName + ".") == std::string::npos) continue;
      if (!pdf || printed::pdfInfo(file).pages > 0) return file;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "";
}

// The pixel size of a PDF's first image (pdfimages -list), or zeros.
std::pair<int, int> firstImageSize(const std::string& pdf) {
  int width = 0, height = 0;
  FILE* p = popen(("pdfimages -list '" + pdf + "' 2>/dev/null").c_str(), "r");
  char line[512];
  // Two heading lines, then: page num type width height ...
  for (int row = 0; p && std::fgets(line, sizeof line, p); ++row) {
    int page, number;
    char type[32];
    if (row == 2 && std::sscanf(line, "%d %d %31s %d %d", &page, &number, type, &width, &height) != 5)
      width = height = 0;
  }
  if (p) pclose(p);
  return {width, height};
}

// The photo's grey, as poppler makes it from RGB, in a grid of cells: the
// middle of each cell only, as a cell's edges blur into the next on paper.
std::vector<double> photoCells(int width, int height, int across, int down) {
  std::vector<double> sum(size_t(across) * down, 0);
  std::vector<long> count(sum.size(), 0);
  unsigned char rgb[3];
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double cx = double(x) * across / width, cy = double(y) * down / height;
      const double inX = cx - std::floor(cx), inY = cy - std::floor(cy);
      if (inX < 0.25 || inX >= 0.75 || inY < 0.25 || inY >= 0.75) continue;
      testimages::cameraPixel(x, y, width, height, rgb);
      const size_t cell = size_t(cy) * across + size_t(cx);
      sum[cell] += 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
      ++count[cell];
    }
  for (size_t i = 0; i < sum.size(); ++i) sum[i] /= double(count[i]);
  return sum;
}

// How the photo lies in its box on the page: upright, or a quarter turn
// either way (a landscape photo on portrait paper).
enum class turn { none, left, right };

// The same cells where the page shows them.
std::vector<double> pageCells(const printedpage::Gray& page, const printedpage::Box& box, int across, int down,
                              turn t) {
  // A point of the photo (fractions u across, v down) on the page.
  auto place = [&](double u, double v) {
    double x = u, y = v;
    if (t == turn::left) x = v, y = 1 - u;   // its top along the paper's left edge
    if (t == turn::right) x = 1 - v, y = u;  // its top along the right edge
    return std::pair<int, int>{int((box.left + x * box.width()) * page.width),
                               int((box.top + y * box.height()) * page.height)};
  };
  std::vector<double> cells;
  for (int j = 0; j < down; ++j)
    for (int i = 0; i < across; ++i) {
      auto [xa, ya] = place((i + 0.25) / across, (j + 0.25) / down);
      auto [xb, yb] = place((i + 0.75) / across, (j + 0.75) / down);
      double sum = 0;
      long n = 0;
      for (int y = std::min(ya, yb); y < std::max(ya, yb); ++y)
        for (int x = std::min(xa, xb); x < std::max(xa, xb); ++x) sum += page.at(x, y), ++n;
      cells.push_back(n ? sum / double(n) : -1);
    }
  return cells;
}

double worstCell(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

class printedPhoto : public ippService {};

TEST_F(printedPhoto, ArrivesAsThePhotoAtItsOwnSize) {
  constexpr double mostTimesLp = 2;
  // What a rendered cell may differ from the photo's, in grey levels: the
  // photo's compression and the page's resampling, averaged over a cell.
  constexpr double cellTolerance = 8;
  constexpr int across = 16, down = 12;
  const struct {
    const char* name;
    int width, height;
  } cases[] = {{"12 Mpx landscape", 4000, 3000}, {"12 Mpx portrait", 3000, 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path photo = program->box.root / "photo.jpg";
    std::ofstream(photo, std::ios::binary) << testimages::cameraJpeg(c.width, c.height);
    const std::string ours = printed::uniqueName("photo"), theirs = printed::uniqueName("photo-lp");
    std::string out;
    EXPECT_EQ(ipptool({"-tv", "-d", "jobname=" + ours, "-f", photo.string(), uriOf(queue), ourFile("print-photo.test")},
                      &out, 300),
              0)
        << out << program->logText();
    const std::string ourFile = keptFile(ours, true);
    // lp's job is over once CUPS says so: what it sent is whole then.
    ASSERT_EQ(runCommand({"lp", "-d", queue, "-t", theirs, photo.string()}, "", &out), 0) << out;
    const size_t id = out.find(queue + "-");
    ASSERT_NE(id, std::string::npos) << out;
    const int lpJob = std::atoi(out.c_str() + id + queue.size() + 1);
    EXPECT_TRUE(printed::waitForEnd(L"pressbridge-color", lpJob) & JOB_STATUS_PRINTED) << out;
    const std::string lpFile = keptFile(theirs, false);
    ASSERT_FALSE(ourFile.empty()) << printed::describePrinter(queue) << program->logText();
    ASSERT_FALSE(lpFile.empty()) << printed::describePrinter(queue);
    const uintmax_t ourBytes = fs::file_size(ourFile), lpBytes = fs::file_size(lpFile);
    EXPECT_LE(double(ourBytes), mostTimesLp * double(lpBytes));

    // The image inside is the photo's own pixels, not a resampled copy.
    const auto [width, height] = firstImageSize(ourFile);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);

    // Rendered, the photo keeps its shape, upright or turned a quarter
    // where the paper's shape is the other, and looks like the photo.
    const printedpage::Gray page = printedpage::render(ourFile, 100);
    ASSERT_GT(page.width, 0);
    const printedpage::Box box = printedpage::darkBox(page, 250);
    ASSERT_FALSE(box.empty);
    const double shape = box.width() * page.width / (box.height() * page.height), photoShape = double(c.width) / c.height;
    const bool turned = (shape > 1) != (photoShape > 1);
    EXPECT_NEAR(turned ? 1 / shape : shape, photoShape, 0.02);
    const std::vector<double> expected = photoCells(c.width, c.height, across, down);
    const double worst = turned ? std::min(worstCell(pageCells(page, box, across, down, turn::left), expected),
                                           worstCell(pageCells(page, box, across, down, turn::right), expected))
                                : worstCell(pageCells(page, box, across, down, turn::none), expected);
    EXPECT_LE(worst, cellTolerance);
    std::printf("%s: %ju bytes at the printer, lp's %ju (%.2fx), image %d x %d, page %d x %d%s, worst cell %.1f\n",
                c.name, ourBytes, lpBytes, double(ourBytes) / double(lpBytes), width, height, page.width, page.height,
                turned ? " (turned)" : "", worst);
    fs::remove(ourFile);
    fs::remove(lpFile);
    fs::remove(photo);
  }
}

}  // namespace
