// Paper sizes and margins of a new printer, on CUPS queues of the test's
// own made from small PPD files.
#include <gtest/gtest.h>
#include <windows.h>
#include <winspool.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "core/stderr_capture.h"
#include "service/setup_support.h"

namespace {

using namespace setuptest;
using pressbridge::model::margins;
using pressbridge::model::media;

const std::string onlyA3 = "pressbridge-s3-a3-only";
const std::string sizesTwice = "pressbridge-s3-sizes-twice";

class setupPapers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare();
    removeQueue(onlyA3);
    removeQueue(sizesTwice);
    ASSERT_TRUE(addQueue(onlyA3, sourcePath("tests/service/setup_fixtures/a3-only.ppd")));
    ASSERT_TRUE(addQueue(sizesTwice, sourcePath("tests/service/setup_fixtures/sizes-twice.ppd")));
  }
  static void TearDownTestSuite() {
    removeQueue(onlyA3);
    removeQueue(sizesTwice);
  }

  void SetUp() override {
    DWORD count = 0;
    records.reset(reinterpret_cast<BYTE*>(service().enumPrinters(count)));
    ASSERT_TRUE(records);
    auto* list = reinterpret_cast<PRINTER_INFO_2W*>(records.get());
    for (DWORD i = 0; i < count; ++i) byName[pressbridge::toUTF8(list[i].pPrinterName)] = &list[i];
  }

  const PRINTER_INFO_2W& record(const std::string& name) {
    static const PRINTER_INFO_2W none = {};
    auto found = byName.find(name);
    return found == byName.end() ? none : *found->second;
  }

  // The paper ids the queue lists for a size in tenths of a millimetre.
  static std::set<std::string> idsOfSize(const std::string& queue, int x, int y) {
    const std::wstring name = pressbridge::fromUTF8(queue);
    const int count = DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, nullptr, nullptr);
    std::vector<WORD> ids(count > 0 ? count : 0);
    std::vector<POINT> sizes(ids.size());
    DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, reinterpret_cast<LPWSTR>(ids.data()), nullptr);
    DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERSIZE, reinterpret_cast<LPWSTR>(sizes.data()), nullptr);
    std::set<std::string> found;
    for (size_t i = 0; i < ids.size(); ++i)
      if (sizes[i].x == x && sizes[i].y == y) found.insert(std::to_string(ids[i]));
    return found;
  }

  std::unique_ptr<BYTE[]> records;
  std::map<std::string, const PRINTER_INFO_2W*> byName;
};

TEST_F(setupPapers, aPrinterWithoutASharedSizeGetsLetterAlone) {
  stderrCapture captured;
  smart_ptr<printer> p = service().setupPrinter(record(onlyA3));
  const std::string log = captured.finish();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->media.size(), 1u);
  EXPECT_EQ(p->media[0]->name, "na_letter_8.5x11in");
  EXPECT_TRUE(p->media[0]->margins.empty());
  EXPECT_NE(log.find("Unable to find media matches...defaulting"), std::string::npos) << log;
  EXPECT_EQ(p->make.utf8(), std::string("Acme"));
  EXPECT_EQ(p->model.utf8(), std::string("Plotter 3"));
}

TEST_F(setupPapers, aSizeListedTwiceIsOneSizeWithAnEntryPerDistinctMargins) {
  smart_ptr<printer> p = service().setupPrinter(record(sizesTwice));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->media.size(), 2u);

  // Letter with and without borders: both stationery, both 635, so the
  // first id is the one kept.
  smart_ptr<media> letter = p->mediaBySize(21590, 27940);
  ASSERT_TRUE(letter);
  ASSERT_EQ(letter->margins.size(), 1u);
  EXPECT_EQ(letter->margins[0].name, "1");
  EXPECT_EQ(letter->margins[0].left, 635);

  // 4x6 is a photo size: the device is asked, and the borderless paper gets
  // an entry of its own with no margins.
  smart_ptr<media> photo = p->mediaBySize(10160, 15240);
  ASSERT_TRUE(photo);
  ASSERT_EQ(photo->margins.size(), 2u);
  std::set<std::string> names;
  std::multiset<int> lefts;
  for (const margins& m : photo->margins) {
    names.insert(m.name);
    lefts.insert(m.left);
    EXPECT_EQ(m.left, m.top);
    EXPECT_EQ(m.left, m.right);
    EXPECT_EQ(m.left, m.bottom);
  }
  EXPECT_EQ(lefts, (std::multiset<int>{0, 635}));
  EXPECT_EQ(names, idsOfSize(sizesTwice, 1016, 1524));
}

TEST_F(setupPapers, getMarginsSetsAQuarterInchOnlyWithAPhysicalOffset) {
  const std::set<std::string> ids = idsOfSize(sizesTwice, 1016, 1524);
  ASSERT_EQ(ids.size(), 2u);
  HANDLE opened = nullptr;
  const std::wstring name = pressbridge::fromUTF8(sizesTwice);
  ASSERT_TRUE(OpenPrinterW(name.c_str(), &opened, nullptr));
  std::multiset<int> outcomes;
  for (const std::string& id : ids) {
    margins out;
    out.name = "kept";
    out.left = out.top = out.right = out.bottom = 7;
    service().getMargins(record(sizesTwice), opened, std::stoi(id), out);
    EXPECT_EQ(out.name, "kept");
    outcomes.insert(out.left);
  }
  // One paper of the size has margins, the other none: that one is left as
  // it was.
  EXPECT_EQ(outcomes, (std::multiset<int>{7, 635}));

  // A printer that cannot be reached leaves the entry alone.
  PRINTER_INFO_2W unknown = {};
  std::wstring missing = L"pressbridge-s3-not-a-queue";
  unknown.pPrinterName = missing.data();
  margins out;
  out.left = 7;
  service().getMargins(unknown, opened, DMPAPER_LETTER, out);
  EXPECT_EQ(out.left, 7);
  ClosePrinter(opened);
}

TEST_F(setupPapers, aQueueThatCannotBeOpenedGetsNoPrinter) {
  PRINTER_INFO_2W unknown = {};
  std::wstring missing = L"pressbridge-s3-not-a-queue";
  unknown.pPrinterName = missing.data();
  stderrCapture captured;
  EXPECT_FALSE(service().setupPrinter(unknown));
  EXPECT_NE(captured.finish().find("OpenPrinter('pressbridge-s3-not-a-queue') failed: "), std::string::npos);
}

}  // namespace
