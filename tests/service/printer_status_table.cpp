// Windows status bits to IPP printer-state and printer-state-reasons, and
// make and model from the driver name.
#include <gtest/gtest.h>
#include <cctype>
#include <string>
#include <vector>
#include "data/printer.h"
#include "service/PressbridgeService.h"
#include "service/printer_status.h"

namespace {

using pressbridge::smart_ptr;
using pressbridge::model::printer;

// Checks the translation of Windows printer records into the state, reasons, make and model kept
// for a printer. Status rows go straight through printerStateFromStatus; driver rows and the
// update test pass hand-made PRINTER_INFO_2W records to the shared PressbridgeService::object, so
// no print queue is needed. The last tests hold updatePrinterState and printerStateDiffers to the
// same idea of a change, which depends on the printer's earlier contents and its modified mark.
struct statusCase {
  const char* what;
  DWORD status;
  // IPP printer-state: 3 is idle, 4 is processing.
  int state;
  // Compared as a whole list, so an additional reason or another order fails the row.
  std::vector<std::string> reasons;
};

class statusTable : public ::testing::TestWithParam<statusCase> {};

TEST_P(statusTable, givesStateAndReasons) {
  const statusCase& c = GetParam();
  const pressbridge::printer_state result = pressbridge::printerStateFromStatus(c.status);
  EXPECT_EQ(result.state, c.state);
  EXPECT_EQ(pressbridge::model::printerReasonNames(result.reasons), c.reasons);
}

// The combined rows fix which bit wins. Busy gives 4 and keeps the reasons, so busy with paper out
// is 4 with media-empty-warning. Printing also gives 4 but drops paused, while low toner survives
// it. Processing drops a paper jam. Waiting and warming up come out as 3 with no reason, even when
// busy and paused are set beside waiting. Reasons follow the order of their bits, not the order in
// which a row combines the flags.
INSTANTIATE_TEST_SUITE_P(
    rules, statusTable,
    ::testing::Values(
        statusCase{"nothing", 0, 3, {"none"}},
        statusCase{"busy", PRINTER_STATUS_BUSY, 4, {"none"}},
        statusCase{"io active", PRINTER_STATUS_IO_ACTIVE, 4, {"none"}},
        statusCase{"door open", PRINTER_STATUS_DOOR_OPEN, 3, {"cover-open"}},
        statusCase{"no toner", PRINTER_STATUS_NO_TONER, 3, {"toner-empty-warning"}},
        statusCase{"not available", PRINTER_STATUS_NOT_AVAILABLE, 3, {"offline"}},
        statusCase{"offline", PRINTER_STATUS_OFFLINE, 3, {"offline"}},
        statusCase{"offline and not available", PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE, 3,
                   {"offline"}},
        statusCase{"output bin full", PRINTER_STATUS_OUTPUT_BIN_FULL, 3, {"marker-waste-full-warning"}},
        statusCase{"paper jam", PRINTER_STATUS_PAPER_JAM, 3, {"media-jam-warning"}},
        statusCase{"paper out", PRINTER_STATUS_PAPER_OUT, 3, {"media-empty-warning"}},
        statusCase{"paper problem", PRINTER_STATUS_PAPER_PROBLEM, 3, {"media-low-report"}},
        statusCase{"paused", PRINTER_STATUS_PAUSED, 4, {"paused"}},
        statusCase{"busy out of paper", PRINTER_STATUS_BUSY | PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_ERROR, 4,
                   {"media-empty-warning"}},
        statusCase{"busy offline", PRINTER_STATUS_BUSY | PRINTER_STATUS_OFFLINE, 4, {"offline"}},
        statusCase{"paused and printing", PRINTER_STATUS_PAUSED | PRINTER_STATUS_PRINTING, 4, {"none"}},
        statusCase{"processing clears", PRINTER_STATUS_PROCESSING | PRINTER_STATUS_PAPER_JAM, 4, {"none"}},
        statusCase{"toner low", PRINTER_STATUS_TONER_LOW, 3, {"toner-low-report"}},
        statusCase{"printing with low toner", PRINTER_STATUS_PRINTING | PRINTER_STATUS_TONER_LOW, 4,
                   {"toner-low-report"}},
        statusCase{"waiting clears and idles", PRINTER_STATUS_WAITING | PRINTER_STATUS_BUSY | PRINTER_STATUS_PAUSED, 3,
                   {"none"}},
        statusCase{"warming up with the door open", PRINTER_STATUS_WARMING_UP | PRINTER_STATUS_DOOR_OPEN, 3,
                   {"none"}},
        statusCase{"warming up clears low toner", PRINTER_STATUS_WARMING_UP | PRINTER_STATUS_TONER_LOW, 3, {"none"}},
        statusCase{"several reasons in bit order",
                   PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_DOOR_OPEN | PRINTER_STATUS_OFFLINE, 3,
                   {"cover-open", "media-empty-warning", "offline"}},
        statusCase{"bits without a rule",
                   PRINTER_STATUS_ERROR | PRINTER_STATUS_PENDING_DELETION | PRINTER_STATUS_MANUAL_FEED |
                       PRINTER_STATUS_INITIALIZING | PRINTER_STATUS_PAGE_PUNT | PRINTER_STATUS_USER_INTERVENTION |
                       PRINTER_STATUS_OUT_OF_MEMORY | PRINTER_STATUS_SERVER_UNKNOWN | PRINTER_STATUS_POWER_SAVE,
                   3,
                   {"none"}}),
    [](const ::testing::TestParamInfo<statusCase>& info) {
      std::string name;
      // GoogleTest takes only letters, digits and underscores in a parameter name, so "io active"
      // becomes "ioactive". Rows must still differ once their blanks are gone. The cast is there
      // because isalnum is undefined for negative char values.
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST(printerReasonNames, namesEveryBitInOrder) {
  // All sixteen bits are set, so with sixteen names an index in the list is also the bit's number:
  // "offline" at 11 belongs to 0x0800. The size is asserted first because the indexing below
  // relies on it.
  const std::vector<std::string> all = pressbridge::model::printerReasonNames(0xFFFF);
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front(), "other");
  EXPECT_EQ(all[11], "offline");
  EXPECT_EQ(all[12], "paused");
  EXPECT_EQ(all.back(), "toner-low-report");
}

struct driverCase {
  const wchar_t* driver;   // null: the record has none
  const wchar_t* make;     // the row's make before the update
  const wchar_t* model;    // and its model
  const wchar_t* wantMake;
  const wchar_t* wantModel;
};

class driverName : public ::testing::TestWithParam<driverCase> {};

// The record's status stays zero, so the driver name is the only input that varies besides the
// printer's earlier make and model.
TEST_P(driverName, fillsMakeAndModelOfARowWithNeither) {
  const driverCase& c = GetParam();
  smart_ptr<printer> p(new printer());
  p->make = pressbridge::ustring(c.make);
  p->model = pressbridge::ustring(c.model);
  PRINTER_INFO_2W record = {};
  // pDriverName points to writable text, hence a local copy that lives until the update has
  // returned. A null name stays null instead of turning into an empty one; the table has a row for
  // each.
  std::wstring driver = c.driver ? c.driver : L"";
  record.pDriverName = c.driver ? driver.data() : nullptr;
  PressbridgeService::object.updatePrinterState(record, p);
  EXPECT_EQ(p->make.wide, c.wantMake);
  EXPECT_EQ(p->model.wide, c.wantModel);
}

// The first blank splits the name and only that blank is dropped: "Acme ColorJet 500 Series" gives
// "Acme" and "ColorJet 500 Series", while "Acme  two blanks" leaves a blank at the start of the
// model. A name without a blank goes wholly into the model, and a leading blank gives an empty
// make. If either field already has text, both stay as they are, so a kept make is not paired with
// a model from the driver.
INSTANTIATE_TEST_SUITE_P(
    split, driverName,
    ::testing::Values(driverCase{L"Acme ColorJet 500 Series", L"", L"", L"Acme", L"ColorJet 500 Series"},
                      driverCase{L"LaserPro", L"", L"", L"", L"LaserPro"},
                      driverCase{L" Leading blank", L"", L"", L"", L"Leading blank"},
                      driverCase{L"Acme  two blanks", L"", L"", L"Acme", L" two blanks"},
                      driverCase{L"Acme ColorJet", L"Kept", L"", L"Kept", L""},
                      driverCase{L"Acme ColorJet", L"", L"Kept", L"", L"Kept"},
                      driverCase{nullptr, L"", L"", L"", L""}, driverCase{L"", L"", L"", L"", L""}));

// The steps build on each other: each update meets the printer as the one before left it, and
// `modified` is reset by hand in between because an update does not clear it.
TEST(updatePrinterState, reportsTheModifiedMark) {
  PRINTER_INFO_2W record = {};
  std::wstring driver = L"Acme ColorJet";
  record.pDriverName = driver.data();
  record.Status = PRINTER_STATUS_PAUSED;

  smart_ptr<printer> p(new printer());
  EXPECT_TRUE(PressbridgeService::object.updatePrinterState(record, p));
  EXPECT_EQ(p->state, 4);
  EXPECT_EQ(p->reasons, pressbridge::reasonPaused);
  // Once a record has been applied, the comparison must find nothing left to do; otherwise the two
  // functions would disagree about what counts as a change.
  EXPECT_FALSE(pressbridge::printerStateDiffers(record, *p));

  // The same Windows printer again: nothing changes, nothing to store.
  p->modified = false;
  EXPECT_FALSE(PressbridgeService::object.updatePrinterState(record, p));
  EXPECT_FALSE(p->modified);

  // A printer already modified stays so, whatever the status says.
  p->modified = true;
  // The result is the printer's modified mark, not whether this call changed something: the same
  // record returned false a step earlier.
  EXPECT_TRUE(PressbridgeService::object.updatePrinterState(record, p));

  // Only the state changes: the reasons are stored with it.
  p->modified = false;
  // Paused and printing both map to state 4, so the difference seen here lies in the reasons,
  // which go from reasonPaused to 0.
  record.Status = PRINTER_STATUS_PRINTING;
  EXPECT_TRUE(pressbridge::printerStateDiffers(record, *p));
  EXPECT_TRUE(PressbridgeService::object.updatePrinterState(record, p));
  EXPECT_EQ(p->state, 4);
  EXPECT_EQ(p->reasons, 0);

  // An empty pointer is answered with false instead of being dereferenced.
  EXPECT_FALSE(PressbridgeService::object.updatePrinterState(record, smart_ptr<printer>()));
}

TEST(printerStateDiffers, seesAMissingMakeAndModel) {
  PRINTER_INFO_2W record = {};
  std::wstring driver = L"Acme ColorJet";
  record.pDriverName = driver.data();
  // A new printer already matches the zero status of the record, as the second comparison shows,
  // so the missing names are the single difference in the first one.
  printer p;
  EXPECT_TRUE(pressbridge::printerStateDiffers(record, p));
  // The model alone is enough: the make stays empty, yet no difference is reported, in line with
  // the driver rows where one filled field blocks the split.
  p.model = pressbridge::ustring(L"ColorJet");
  EXPECT_FALSE(pressbridge::printerStateDiffers(record, p));
  // Comparing must not mark the printer, even after a difference was found.
  EXPECT_FALSE(p.modified);
}

}  // namespace
