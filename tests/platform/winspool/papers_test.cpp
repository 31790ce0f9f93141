// Paper lists and status bits as the layer makes them from IPP attributes.
#include <windows.h>
#include <gtest/gtest.h>
#include "winspool/cups_printer.h"

using pb::spool::Paper;
using pb::spool::Printer;

namespace {

// A media-col entry: size and the same margin on every side.
ipp_t* mediaCol(int width, int length, int margin) {
  // The caller owns the returned collection and has to delete it or hand it to addCollections.
  ipp_t* col = ippNew();
  ipp_t* size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", width);
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", length);
  ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
  // The collection holds its own reference to size after the add, so this drops just the local
  // one.
  ippDelete(size);
  for (const char* side : {"media-left-margin", "media-top-margin", "media-right-margin", "media-bottom-margin"})
    ippAddInteger(col, IPP_TAG_ZERO, IPP_TAG_INTEGER, side, margin);
  return col;
}

// Takes over the collections passed in: once the attribute refers to them, the caller's references
// are released here and must not be used again.
void addCollections(ipp_t* ipp, const char* name, std::vector<ipp_t*> cols) {
  ippAddCollections(ipp, IPP_TAG_PRINTER, name, static_cast<int>(cols.size()), const_cast<const ipp_t**>(cols.data()));
  for (ipp_t* c : cols) ippDelete(c);
}

// Consumes ipp, so a test must not touch it afterwards. The printer is built before the delete
// because the groups come from that message. With no group the check fails without stopping, and
// an empty Printer avoids reading groups[0].
Printer parse(ipp_t* ipp) {
  auto groups = pb::spool::printerGroups(ipp);
  EXPECT_EQ(groups.size(), 1u);
  Printer p = groups.empty() ? Printer{} : pb::spool::printerFromAttributes(groups[0]);
  ippDelete(ipp);
  return p;
}

// The name puts a first attribute into the printer group, so that parse finds one printer there.
// The message belongs to the caller until parse deletes it.
ipp_t* newPrinter() {
  ipp_t* ipp = ippNew();
  ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "q");
  return ipp;
}

}  // namespace

// Width and length are matched in that order and with some tolerance. 21050 x 29650 is 50 off A4
// on both sides, half a millimetre, and still gives A4, while 29700 x 21000 gives 0 because the
// sides are not swapped to find a match.
TEST(PaperIds, StandardSizesHaveTheirWindowsIds) {
  struct Case {
    int width, length;  // hundredths of a millimetre
    WORD id;
  } cases[] = {
      {21590, 27940, DMPAPER_LETTER}, {21590, 35560, DMPAPER_LEGAL}, {21000, 29700, DMPAPER_A4},
      {14800, 21000, DMPAPER_A5},     {10477, 24130, DMPAPER_ENV_10}, {11000, 22000, DMPAPER_ENV_DL},
      {10500, 14800, DMPAPER_A6},     {29700, 42000, DMPAPER_A3},    {25000, 35300, DMPAPER_ISO_B4},
      {21050, 29650, DMPAPER_A4},     // within a millimetre
      {10160, 15240, 0},              // 4x6 in has none
      {29700, 21000, 0},              // nor a landscape A4
  };
  for (const Case& c : cases) EXPECT_EQ(pb::spool::standardPaperId(c.width, c.length), c.id) << c.width << "x" << c.length;
}

// Traced through: A4 appears first and 4x6 second, so both A4 papers come before both 4x6 ones,
// although the borderless 4x6 was listed ahead of the bordered one. The fifth entry repeats the
// first and adds nothing, which leaves four papers. In the expected ids, the number added to
// DMPAPER_USER is the paper's index in the list.
TEST(PaperList, OneSizeWithAndWithoutMarginsIsTwoPapers) {
  ipp_t* ipp = newPrinter();
  addCollections(ipp, "media-col-database",
                 {mediaCol(21000, 29700, 423), mediaCol(10160, 15240, 0), mediaCol(21000, 29700, 0),
                  mediaCol(10160, 15240, 300), mediaCol(21000, 29700, 423)});
  Printer p = parse(ipp);
  struct Expected {
    WORD id;
    int width, margin;
  } expected[] = {
      // Sizes in order of first appearance, the bordered paper first and
      // with the standard id; duplicates dropped.
      {DMPAPER_A4, 21000, 423},
      {DMPAPER_USER + 1, 21000, 0},
      {DMPAPER_USER + 2, 10160, 300},
      {DMPAPER_USER + 3, 10160, 0},
  };
  // Stops the test on a wrong count, since the loop below indexes expected by the position in
  // p.papers.
  ASSERT_EQ(p.papers.size(), std::size(expected));
  for (size_t i = 0; i < p.papers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.papers[i].id, expected[i].id);
    EXPECT_EQ(p.papers[i].width, expected[i].width);
    // mediaCol gives the four sides one margin, so left and bottom stand for the rest.
    EXPECT_EQ(p.papers[i].left, expected[i].margin);
    EXPECT_EQ(p.papers[i].bottom, expected[i].margin);
  }
  // The collections carry no name, so this keyword has to be worked out from the size, 21000 x
  // 29700 being 210 x 297 mm.
  EXPECT_EQ(p.papers[0].keyword, "iso_a4_210x297mm");
}

// Of the four keywords two become papers: the custom_min limit and the name that gives no size are
// dropped. The 4x6 paper therefore moves up to index 1, which is both the number in its id and the
// value of defaultPaper.
TEST(PaperList, MediaSupportedWhenThereIsNoDatabase) {
  ipp_t* ipp = newPrinter();
  const char* media[] = {"na_letter_8.5x11in", "custom_min_3x5in", "na_index-4x6_4x6in", "no-such-size"};
  ippAddStrings(ipp, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-supported", 4, nullptr, media);
  // Both margins are on offer here, and the list must settle on 423 even though 0 comes first.
  int margins[] = {0, 423};
  ippAddIntegers(ipp, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-left-margin-supported", 2, margins);
  ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, "na_index-4x6_4x6in");
  Printer p = parse(ipp);
  ASSERT_EQ(p.papers.size(), 2u);
  EXPECT_EQ(p.papers[0].id, DMPAPER_LETTER);
  EXPECT_EQ(p.papers[0].left, 423);  // the usual margin, not the borderless one
  EXPECT_EQ(p.papers[1].id, DMPAPER_USER + 1);
  EXPECT_EQ(p.defaultPaper, 1u);
}

// Both papers have the size of the default, so size alone would stop at index 0. The zero margins
// in media-col-default are what select index 1.
TEST(PaperList, DefaultPaperFollowsMediaColDefaultMargins) {
  ipp_t* ipp = newPrinter();
  addCollections(ipp, "media-col-database", {mediaCol(10160, 15240, 300), mediaCol(10160, 15240, 0)});
  addCollections(ipp, "media-col-default", {mediaCol(10160, 15240, 0)});
  Printer p = parse(ipp);
  ASSERT_EQ(p.papers.size(), 2u);
  EXPECT_EQ(p.defaultPaper, 1u);
  EXPECT_TRUE(p.papers[p.defaultPaper].borderless());
}

// A reason splits into a keyword and an optional severity. The keyword picks the status bit, and
// the -error ending adds PRINTER_STATUS_ERROR, while -warning and -report add nothing:
// media-empty-error gives PAPER_OUT and ERROR, media-needed-warning just PAPER_OUT. While
// processing, a fault turns PRINTING into BUSY, so the same media-empty-error then gives BUSY,
// PAPER_OUT and ERROR. Bits from several reasons are combined.
TEST(PrinterStatus, FromStateReasonsAndType) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    // Printer type bits from CUPS. The delete bit alone yields PENDING_DELETION, even when the
    // reasons say none.
    unsigned type;
    DWORD status;
  } cases[] = {
      {IPP_PSTATE_IDLE, {"none"}, 0, 0},
      {IPP_PSTATE_PROCESSING, {"none"}, 0, PRINTER_STATUS_PRINTING},
      {IPP_PSTATE_STOPPED, {"paused"}, 0, PRINTER_STATUS_PAUSED},
      {IPP_PSTATE_IDLE, {"media-empty-error"}, 0, PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_ERROR},
      {IPP_PSTATE_IDLE, {"media-needed-warning"}, 0, PRINTER_STATUS_PAPER_OUT},
      {IPP_PSTATE_IDLE, {"media-jam"}, 0, PRINTER_STATUS_PAPER_JAM},
      {IPP_PSTATE_IDLE, {"media-low-report"}, 0, PRINTER_STATUS_PAPER_PROBLEM},
      {IPP_PSTATE_IDLE, {"door-open-report"}, 0, PRINTER_STATUS_DOOR_OPEN},
      {IPP_PSTATE_IDLE, {"cover-open-warning"}, 0, PRINTER_STATUS_DOOR_OPEN},
      {IPP_PSTATE_IDLE, {"toner-low-report"}, 0, PRINTER_STATUS_TONER_LOW},
      {IPP_PSTATE_IDLE, {"marker-supply-low-report"}, 0, PRINTER_STATUS_TONER_LOW},
      {IPP_PSTATE_IDLE, {"toner-empty-warning"}, 0, PRINTER_STATUS_NO_TONER},
      {IPP_PSTATE_IDLE, {"marker-supply-empty-warning"}, 0, PRINTER_STATUS_NO_TONER},
      {IPP_PSTATE_IDLE, {"output-area-full-warning"}, 0, PRINTER_STATUS_OUTPUT_BIN_FULL},
      {IPP_PSTATE_IDLE, {"output-area-almost-full-report"}, 0, 0},
      {IPP_PSTATE_IDLE, {"offline-report"}, 0, PRINTER_STATUS_OFFLINE},
      {IPP_PSTATE_IDLE, {"shutdown"}, 0, PRINTER_STATUS_NOT_AVAILABLE},
      {IPP_PSTATE_PROCESSING, {"connecting-to-device"}, 0, PRINTER_STATUS_PRINTING | PRINTER_STATUS_IO_ACTIVE},
      // Processing with a fault: busy, so that the fault is not cleared.
      {IPP_PSTATE_PROCESSING, {"media-empty-error"}, 0,
       PRINTER_STATUS_BUSY | PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_ERROR},
      {IPP_PSTATE_PROCESSING, {"media-needed-report"}, 0, PRINTER_STATUS_BUSY | PRINTER_STATUS_PAPER_OUT},
      {IPP_PSTATE_PROCESSING, {"cover-open-warning"}, 0, PRINTER_STATUS_BUSY | PRINTER_STATUS_DOOR_OPEN},
      {IPP_PSTATE_PROCESSING, {"media-jam"}, 0, PRINTER_STATUS_BUSY | PRINTER_STATUS_PAPER_JAM},
      {IPP_PSTATE_PROCESSING, {"offline-report"}, 0, PRINTER_STATUS_BUSY | PRINTER_STATUS_OFFLINE},
      {IPP_PSTATE_PROCESSING, {"toner-empty-warning"}, 0, PRINTER_STATUS_BUSY | PRINTER_STATUS_NO_TONER},
      {IPP_PSTATE_PROCESSING, {"shutdown"}, 0, PRINTER_STATUS_BUSY | PRINTER_STATUS_NOT_AVAILABLE},
      {IPP_PSTATE_PROCESSING, {"output-area-full-warning"}, 0, PRINTER_STATUS_BUSY | PRINTER_STATUS_OUTPUT_BIN_FULL},
      {IPP_PSTATE_PROCESSING, {"input-tray-missing-error"}, 0,
       PRINTER_STATUS_BUSY | PRINTER_STATUS_PAPER_PROBLEM | PRINTER_STATUS_ERROR},
      // Not faults: still printing.
      {IPP_PSTATE_PROCESSING, {"other-error"}, 0, PRINTER_STATUS_PRINTING | PRINTER_STATUS_ERROR},
      {IPP_PSTATE_PROCESSING, {"cups-waiting-for-job-completed"}, 0, PRINTER_STATUS_PRINTING},
      {IPP_PSTATE_IDLE, {"interpreter-resource-unavailable-error"}, 0,
       PRINTER_STATUS_OUT_OF_MEMORY | PRINTER_STATUS_ERROR},
      {IPP_PSTATE_IDLE, {"deleting"}, 0, PRINTER_STATUS_PENDING_DELETION},
      {IPP_PSTATE_IDLE, {"none"}, CUPS_PRINTER_DELETE, PRINTER_STATUS_PENDING_DELETION},
      {IPP_PSTATE_IDLE, {"other-error"}, 0, PRINTER_STATUS_ERROR},
      {IPP_PSTATE_IDLE, {"cups-insecure-filter-warning", "com.example-thing"}, 0, 0},
      {IPP_PSTATE_STOPPED, {"paused", "media-jam-error", "toner-low-report"}, 0,
       PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_ERROR | PRINTER_STATUS_TONER_LOW},
      {IPP_PSTATE_IDLE, {"media-jammed"}, 0, 0},  // keywords match whole
  };
  for (const Case& c : cases) {
    // The reasons are joined just for the failure message, which together with the state
    // identifies the row.
    std::string all;
    for (auto& r : c.reasons) all += r + " ";
    EXPECT_EQ(pb::spool::printerStatus(c.state, c.reasons, c.type), c.status) << c.state << " " << all;
  }
}

// Sharing is inverted on the way: CUPS flags a queue that is not shared, Windows one that is, so
// leaving out CUPS_PRINTER_NOT_SHARED must produce PRINTER_ATTRIBUTE_SHARED.
TEST(PrinterAttributes, FromType) {
  // Masked to the fax bit, so this check does not depend on which other attributes a fax queue
  // gets.
  EXPECT_EQ(pb::spool::printerAttributes(CUPS_PRINTER_FAX | CUPS_PRINTER_NOT_SHARED) & PRINTER_ATTRIBUTE_FAX,
            (DWORD)PRINTER_ATTRIBUTE_FAX);
  EXPECT_EQ(pb::spool::printerAttributes(CUPS_PRINTER_NOT_SHARED),
            (DWORD)(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL));
  // The remote bit replaces LOCAL with NETWORK; the two are not reported together here.
  EXPECT_EQ(pb::spool::printerAttributes(CUPS_PRINTER_REMOTE | CUPS_PRINTER_DEFAULT),
            (DWORD)(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_NETWORK | PRINTER_ATTRIBUTE_SHARED |
                    PRINTER_ATTRIBUTE_DEFAULT));
}
