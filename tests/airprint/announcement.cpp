// Printers announced through the real Avahi daemon (restricted to
// loopback): what avahi-browse sees follows the rows.
#include <gtest/gtest.h>
#include <unistd.h>
#include "core/stderr_capture.h"
#include "manager_support.h"
#include "platform/dnssd/dnssd_support.h"

using namespace airprinttest;
using dnssdtest::txtOnTheWire;
using dnssdtest::waitFor;

namespace {

// Browsing by this subtype finds only services registered with it, so a hit here proves more than
// a hit under the plain type below.
const char* const universal = "_universal._sub._ipp._tcp";
const char* const ipp = "_ipp._tcp";

// The process id keeps two runs on one machine apart: a name already taken would be announced
// under another, and the lookups would miss it.
std::string uniqueName(const std::string& base) { return base + "-" + std::to_string(getpid()); }

class announcement : public managerTest {
 protected:
  void SetUp() override {
    PB_SKIP_UNLESS_LOOPBACK_AVAHI();
    managerTest::SetUp();
  }
};

// newRow() leaves enabled false; this turns it on but does not save, so nothing is announced until
// the caller's save().
row_ptr enabledRow(const std::string& uuid, const std::string& displayName) {
  row_ptr row = newRow(uuid);
  row->setDisplayName(displayName);
  row->enabled = true;
  return row;
}

TEST_F(announcement, FollowsTheRow) {
  const std::string name = uniqueName("pb-airprint-follow");
  row_ptr row = enabledRow("5e1f-follow", name);
  row->setLocation(pressbridge::ustring("Room 1"));
  ASSERT_TRUE(row->save());
  // Held to the end of the test, so that dnsService can still be read after the row is removed.
  smart_ptr<pressbridge::airprint::printer> p = printerOf(row);
  ASSERT_TRUE(p);
  ASSERT_NE(p->dnsService, nullptr);

  std::string lines = waitFor(universal, name, true);
  ASSERT_FALSE(lines.empty()) << "not announced under " << universal;
  // The semicolons on both sides make this match the whole port field, not part of a longer
  // number.
  EXPECT_NE(lines.find(";6631;"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"rp=printer/5e1f-follow\""), std::string::npos) << lines;
  EXPECT_FALSE(waitFor(ipp, name, true).empty());
  // The keys go out in the record's order.
  TXTRecordRef txt;
  // With no buffer given, the record allocates its own and grows it, hence the
  // TXTRecordDeallocate() below.
  TXTRecordCreate(&txt, 0, nullptr);
  p->buildTXTRecord(&txt);
  EXPECT_EQ(txtOnTheWire(name),
            std::string(static_cast<const char*>(TXTRecordGetBytesPtr(&txt)), TXTRecordGetLength(&txt)));
  TXTRecordDeallocate(&txt);

  row->enabled = false;
  row->modified = true;
  ASSERT_TRUE(row->save());
  EXPECT_EQ(waitFor(universal, name, false), "") << "still announced after sharing was switched off";
  ASSERT_TRUE(printerOf(row)) << "still answers IPP";

  row->enabled = true;
  row->modified = true;
  ASSERT_TRUE(row->save());
  EXPECT_FALSE(waitFor(universal, name, true).empty()) << "not announced again";

  // Withdrawn with the row, though a request may still hold the printer.
  row->remove();
  EXPECT_EQ(waitFor(ipp, name, false), "") << "still announced after the row was deleted";
  EXPECT_EQ(p->dnsService, nullptr);
}

// The row saved first keeps the plain name. In the second lookup the escapes are decimal: \032 is
// a space, \035 is '#', and the 2 after it is the digit itself.
TEST_F(announcement, SameDisplayNameTwice) {
  const std::string name = uniqueName("pb-airprint-twin");
  row_ptr one = enabledRow("twin-1", name);
  row_ptr two = enabledRow("twin-2", name);
  ASSERT_TRUE(one->save());
  ASSERT_TRUE(two->save());
  EXPECT_NE(waitFor(universal, name, true).find("\"rp=printer/twin-1\""), std::string::npos);
  // Avahi's next name, "name #2", as avahi-browse escapes it.
  EXPECT_NE(waitFor(universal, name + "\\032\\0352", true).find("\"rp=printer/twin-2\""), std::string::npos);
}

TEST_F(announcement, RefusedNameIsLogged) {
  const std::string name(64, 'n');  // a DNS label holds 63 bytes
  row_ptr row = enabledRow("refused", name);
  // Capture starts before save(), because the refusal is logged while the row is being saved.
  stderrCapture log;
  ASSERT_TRUE(row->save());
  const std::string lines = log.finish();
  EXPECT_NE(lines.find("unable to advertise (" + std::to_string(kDNSServiceErr_BadParam) + ") printer '" + name),
            std::string::npos)
      << lines;
  // A refused name costs only the announcement: the save succeeds and the printer exists, with a
  // null dnsService.
  ASSERT_TRUE(printerOf(row));
  EXPECT_EQ(printerOf(row)->dnsService, nullptr);
}

}  // namespace
