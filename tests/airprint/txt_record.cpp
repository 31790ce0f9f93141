// The TXT record of a printer's DNS-SD announcement.
#include <gtest/gtest.h>
#include <dns_sd.h>
#include <functional>
#include "airprint/printer.h"
#include "core/uri.h"
#include "core/utility.h"
#include "airprint_support.h"

using namespace airprinttest;
using pressbridge::airprint::printer;

namespace {

// The record's entries ("key=value") in order.
std::vector<std::string> entriesOf(const row_ptr& row) {
  // Only the row's oid reaches the printer, so a test must save its changes before calling this.
  smart_ptr<printer> p(new printer(row->oid));
  TXTRecordRef txt;
  // With size 0 and no buffer the library allocates and grows its own storage. The entries are
  // copied out before TXTRecordDeallocate frees it.
  TXTRecordCreate(&txt, 0, nullptr);
  p->buildTXTRecord(&txt);
  const auto* bytes = static_cast<const unsigned char*>(TXTRecordGetBytesPtr(&txt));
  const size_t length = TXTRecordGetLength(&txt);
  std::vector<std::string> entries;
  // Each entry is one length byte followed by that many bytes, without a terminator: "txtvers=1"
  // is stored as 9 and nine characters, so the next length byte is at offset 10.
  for (size_t at = 0; at < length; at += 1 + bytes[at])
    entries.emplace_back(reinterpret_cast<const char*>(bytes + at + 1), bytes[at]);
  TXTRecordDeallocate(&txt);
  return entries;
}

// Matches the key with its "=" at the start of an entry and returns the first hit. A missing key
// gives "<absent>", which keeps it apart from a key with an empty value.
std::string valueOf(const std::vector<std::string>& entries, const std::string& key) {
  for (const std::string& e : entries)
    if (e.rfind(key + "=", 0) == 0) return e.substr(key.size() + 1);
  return "<absent>";
}

// Walks from lead byte to lead byte, so a text cut inside a character fails on its last one. Empty
// text passes.
bool validUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    // The lead byte's high bits give the character's length: 0xE2 >> 4 is 14, so three bytes. A
    // continuation byte such as 0x82 fits no class and gives 0.
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

class txtRecord : public ::testing::Test {
 protected:
  void SetUp() override { openDatabase(); }
};

// Compares the whole list, so a missing, extra or moved entry fails. The copy flag shows twice, as
// Copies=T and as CP99 in URF.
TEST_F(txtRecord, KeysInOrder) {
  row_ptr row = newRow("0b5c");
  row->color = 1;
  row->copy = 1;
  ASSERT_TRUE(row->save());
  const std::vector<std::string> expected = {
      "txtvers=1", "qtotal=1",  "priority=0", "Color=T",          "Duplex=F",
      "Copies=T",  "Staple=F",  "Collate=F",  "Punch=F",          "Bind=F",
      "Sort=F",    "Scan=F",    "UUID=0b5c",  "product=(Acme Laser 1)", "ty=Acme Laser 1",
      "URF=W8,SRGB24,CP99,RS300-600",         "pdl=application/pdf,image/urf,image/pwg-raster", "rp=printer/0b5c",
      "adminurl=http://" + std::string(pressbridge::hostName().utf8()) + ".local:6631/printer/0b5c"};
  EXPECT_EQ(entriesOf(row), expected);
}

TEST_F(txtRecord, Cases) {
  const std::string multibyte = "\xE2\x82\xAC";  // one character, three bytes
  // Each round adds 8 bytes, so 38 rounds end at 304, well past what one entry can hold.
  std::string longLocation;
  while (longLocation.size() < 300) longLocation += "Room " + multibyte;
  std::deque<std::string> manyFormats;
  // Joined by commas these take 469 bytes, while 251 are left after "pdl=".
  for (int i = 0; i < 20; ++i) manyFormats.push_back("application/x-format-" + std::to_string(i));

  struct testCase {
    const char* what;
    std::function<void(row_ptr&)> change;
    std::function<void(const std::vector<std::string>&)> check;
  } cases[] = {
      {"access list: air after ty",
       [](row_ptr& r) { r->acl = {"alice"}; },
       [](const std::vector<std::string>& e) {
         // The 19 entries of KeysInOrder plus "air", which pushes URF and all after it back by
         // one.
         ASSERT_EQ(e.size(), 20u);
         EXPECT_EQ(e[14], "ty=Acme Laser 1");
         EXPECT_EQ(e[15], "air=username,password");
       }},
      {"duplex",
       [](row_ptr& r) { r->duplex = 1; },
       [](const std::vector<std::string>& e) {
         EXPECT_EQ(valueOf(e, "Duplex"), "T");
         EXPECT_EQ(valueOf(e, "URF"), "W8,DM3,CP1,RS300-600");
       }},
      {"colour: Color and the URF's colour space agree",
       [](row_ptr& r) { r->color = 1; },
       [](const std::vector<std::string>& e) {
         EXPECT_EQ(valueOf(e, "Color"), "T");
         EXPECT_EQ(valueOf(e, "URF"), "W8,SRGB24,CP1,RS300-600");
       }},
      {"monochrome",
       [](row_ptr& r) { r->color = 0; },
       [](const std::vector<std::string>& e) {
         EXPECT_EQ(valueOf(e, "Color"), "F");
         EXPECT_EQ(valueOf(e, "URF"), "W8,CP1,RS300-600");
       }},
      {"no make",
       [](row_ptr& r) { r->setMake(pressbridge::ustring("")); },
       [](const std::vector<std::string>& e) {
         EXPECT_EQ(valueOf(e, "product"), "<absent>");
         EXPECT_EQ(valueOf(e, "ty"), "<absent>");
       }},
      {"location: note last",
       [](row_ptr& r) { r->setLocation(pressbridge::ustring("Room 1")); },
       [](const std::vector<std::string>& e) { EXPECT_EQ(e.back(), "note=Room 1"); }},
      {"300-byte location: cut at a character",
       [&](row_ptr& r) { r->setLocation(pressbridge::ustring(longLocation)); },
       [&](const std::vector<std::string>& e) {
         const std::string note = valueOf(e, "note");
         // The 5 is "note="; a single length byte limits the whole entry to 255.
         EXPECT_LE(note.size() + 5, 255u);
         // Guards against cutting too much: backing off to a character's start costs at most two
         // bytes here.
         EXPECT_GT(note.size() + 5, 250u);
         EXPECT_TRUE(validUTF8(note));
         EXPECT_EQ(longLocation.rfind(note, 0), 0u);
         EXPECT_EQ(e.back().rfind("note=", 0), 0u);
       }},
      {"long format list: whole formats only",
       [&](row_ptr& r) { r->formats = manyFormats; },
       [&](const std::vector<std::string>& e) {
         const std::string pdl = valueOf(e, "pdl");
         EXPECT_LE(pdl.size() + 4, 255u);
         EXPECT_EQ(pdl.rfind("application/x-format-0,", 0), 0u);
         // Without a comma rfind gives npos, and npos + 1 wraps to 0, so the whole value is taken.
         const std::string last = pdl.substr(pdl.rfind(',') + 1);
         bool whole = false;
         for (const std::string& f : manyFormats) whole = whole || f == last;
         EXPECT_TRUE(whole) << last;
         EXPECT_EQ(valueOf(e, "rp"), "printer/long format list: whole formats only");
       }},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for all the cases, so each gets its own row, named after the case; that name
    // comes back in "rp".
    row_ptr row = newRow(c.what);
    c.change(row);
    ASSERT_TRUE(row->save());
    c.check(entriesOf(row));
  }
}

}  // namespace
