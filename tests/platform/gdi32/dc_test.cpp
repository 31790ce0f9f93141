// Printer device contexts over the test queues: the page geometry of each
// paper, read as the printer set-up reads a paper's margins.
#include <windows.h>
#include <cstdlib>
#include <vector>
#include "platform/winspool/cups_test_util.h"

using namespace cups_test;

namespace {

// The -1 defaults cannot pass for a real result, since a margin of 0 is a valid answer for
// borderless paper.
struct Geometry {
  int offsetX = -1, offsetY = -1, width = -1, height = -1, horzRes = -1, dpi = -1;
};

// CreateDC, the printer's device mode with the paper id merged in, ResetDC.
Geometry geometryOf(const wchar_t* queue, short paperId, short orientation = DMORIENT_PORTRAIT) {
  Geometry g;
  HANDLE printer = nullptr;
  if (!OpenPrinterW(queue, &printer, nullptr)) return g;
  HDC dc = CreateDCW(L"WINSPOOL", queue, nullptr, nullptr);
  EXPECT_NE(dc, nullptr);
  // Without an output buffer the call returns the bytes needed. That can be more than
  // sizeof(DEVMODEW), because a driver may keep private data behind the structure.
  LONG size = DocumentPropertiesW(nullptr, printer, queue, nullptr, nullptr, 0);
  auto* mode = static_cast<DEVMODEW*>(std::malloc(size));
  EXPECT_EQ(DocumentPropertiesW(nullptr, printer, queue, mode, nullptr, DM_OUT_BUFFER), IDOK);
  // The merge takes over only members flagged in dmFields, so without these bits the paper and
  // orientation set below would be ignored.
  mode->dmFields |= DM_PAPERSIZE | DM_ORIENTATION;
  mode->dmPaperSize = paperId;
  mode->dmOrientation = orientation;
  // The same buffer is input and output: the request is checked and merged in place. The next
  // check shows that the paper was not swapped for another.
  EXPECT_EQ(DocumentPropertiesW(nullptr, printer, queue, mode, mode, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
  EXPECT_EQ(mode->dmPaperSize, paperId);
  EXPECT_EQ(ResetDCW(dc, mode), dc);
  g.offsetX = GetDeviceCaps(dc, PHYSICALOFFSETX);
  g.offsetY = GetDeviceCaps(dc, PHYSICALOFFSETY);
  g.width = GetDeviceCaps(dc, PHYSICALWIDTH);
  g.height = GetDeviceCaps(dc, PHYSICALHEIGHT);
  g.horzRes = GetDeviceCaps(dc, HORZRES);
  g.dpi = GetDeviceCaps(dc, LOGPIXELSX);
  std::free(mode);
  EXPECT_TRUE(DeleteDC(dc));
  ClosePrinter(printer);
  return g;
}

// The queue's own id for a size without a Windows one (tenths of a mm).
short paperIdOfSize(const wchar_t* queue, LONG x, LONG y) {
  // Without an output buffer this returns the count. The two lists filled next run in parallel, so
  // sizes[i] belongs to ids[i].
  int n = DeviceCapabilitiesW(queue, nullptr, DC_PAPERS, nullptr, nullptr);
  std::vector<WORD> ids(n);
  std::vector<POINT> sizes(n);
  DeviceCapabilitiesW(queue, nullptr, DC_PAPERS, reinterpret_cast<LPWSTR>(ids.data()), nullptr);
  DeviceCapabilitiesW(queue, nullptr, DC_PAPERSIZE, reinterpret_cast<LPWSTR>(sizes.data()), nullptr);
  for (int i = 0; i < n; ++i)
    if (sizes[i].x == x && sizes[i].y == y) return static_cast<short>(ids[i]);
  // 0 means that no paper has exactly this size; the caller rules it out by asserting an id above
  // DMPAPER_USER.
  return 0;
}

}  // namespace

class DeviceContext : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so missing queues show up once and
  // not as a string of failed calls.
  void SetUp() override { ASSERT_TRUE(testPrintersReady()); }
};

TEST_F(DeviceContext, PhysicalOffsetsAreThePaperMargins) {
  // 4 x 6 inches is 101.6 x 152.4 mm, which makes 2400 pixels across at 600 dpi.
  short fourBySix = paperIdOfSize(colorQueue, 1016, 1524);
  ASSERT_GT(fourBySix, DMPAPER_USER);
  // Pixels are hundredths of a mm times dpi over 2540, rounded to the nearest: 635 x 600 / 2540 =
  // 150, 102 gives 24.09 and so 24, and 423 at 300 dpi gives 49.96 and so 50. The A4 width, 21000,
  // gives 4960.6 and so 4961.
  struct Case {
    const wchar_t* queue;
    short paper;
    int offsetX, offsetY, width, dpi;
  } cases[] = {
      // Margins in hundredths of a mm at the queue's resolution.
      {colorQueue, DMPAPER_LETTER, 150, 24, 5100, 600},  // 635, 102
      {colorQueue, DMPAPER_A4, 80, 24, 4961, 600},       // 340, 102
      {colorQueue, DMPAPER_A6, 0, 0, 2480, 600},         // borderless only
      {colorQueue, fourBySix, 0, 0, 2400, 600},
      {monoQueue, DMPAPER_LETTER, 50, 50, 2550, 300},    // 423
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << narrow(c.queue) << " paper " << c.paper);
    Geometry g = geometryOf(c.queue, c.paper);
    EXPECT_EQ(g.offsetX, c.offsetX);
    EXPECT_EQ(g.offsetY, c.offsetY);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.dpi, c.dpi);
  }
}

TEST_F(DeviceContext, LandscapeTurnsThePage) {
  Geometry portrait = geometryOf(colorQueue, DMPAPER_LETTER);
  Geometry landscape = geometryOf(colorQueue, DMPAPER_LETTER, DMORIENT_LANDSCAPE);
  EXPECT_EQ(landscape.width, portrait.height);
  EXPECT_EQ(landscape.height, portrait.width);
  // HORZRES covers only the printable width, so the left and right margins of 150 pixels each come
  // off, leaving 4800.
  EXPECT_EQ(portrait.horzRes, 5100 - 2 * 150);
  // The portrait top margin is the landscape left one.
  EXPECT_EQ(landscape.offsetX, portrait.offsetY);
}

TEST_F(DeviceContext, DefaultsWithoutADeviceMode) {
  HDC dc = CreateDCW(nullptr, monoQueue, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  // Letter at 300 dpi: 8.5 x 300 = 2550 and 11 x 300 = 3300.
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALWIDTH), 2550);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALHEIGHT), 3300);
  EXPECT_EQ(GetDeviceCaps(dc, TECHNOLOGY), DT_RASPRINTER);
  EXPECT_TRUE(DeleteDC(dc));
}

TEST_F(DeviceContext, BadNamesAndHandles) {
  EXPECT_EQ(CreateDCW(L"WINSPOOL", L"no-such-queue", nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(CreateDCW(L"WINSPOOL", nullptr, nullptr, nullptr), nullptr);

  HDC dc = CreateDCW(L"WINSPOOL", colorQueue, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  // A refused reset must leave the context alive, which the successful DeleteDC after it confirms.
  EXPECT_EQ(ResetDCW(dc, nullptr), nullptr);
  EXPECT_TRUE(DeleteDC(dc));
  // The handle is dead by now, and later calls have to recognise that: a second delete fails with
  // an error, and GetDeviceCaps answers 0.
  EXPECT_FALSE(DeleteDC(dc));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 0);
}

TEST_F(DeviceContext, ColourDepthFollowsTheDeviceMode) {
  struct Case {
    const wchar_t* queue;
    short dmColor;
    int bits;
  } cases[] = {
      {colorQueue, DMCOLOR_COLOR, 24},
      {colorQueue, DMCOLOR_MONOCHROME, 8},
      {monoQueue, DMCOLOR_COLOR, 8},  // a monochrome printer stays one
  };
  for (const Case& c : cases) {
    HDC dc = CreateDCW(L"WINSPOOL", c.queue, nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    std::vector<BYTE> mode(4096);
    auto* dm = reinterpret_cast<DEVMODEW*>(mode.data());
    ASSERT_EQ(DocumentPropertiesW(nullptr, nullptr, c.queue, dm, nullptr, DM_OUT_BUFFER), IDOK);
    dm->dmFields |= DM_COLOR;
    dm->dmColor = c.dmColor;
    // The mode goes to ResetDCW without a second merge, so the context itself has to weigh dmColor
    // against what the printer can do.
    ASSERT_EQ(ResetDCW(dc, dm), dc);
    // 24 bits are three channels of 8, and 8 bits are a single grey one.
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), c.bits) << c.dmColor;
    EXPECT_TRUE(DeleteDC(dc));
  }
}
