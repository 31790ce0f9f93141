// The AirPrint printer's attribute set, read back from its wire form, and
// the copy of attribute sets into responses.
#include <gtest/gtest.h>
#include <functional>
#include "airprint/printer.h"
#include "airprint_support.h"
#include "core/log.h"
#include "core/stderr_capture.h"
#include "core/uri.h"
#include "core/utility.h"

using namespace airprinttest;
using pressbridge::airprint::object;
using pressbridge::airprint::printer;

namespace {

// Saves rows with particular settings, builds printers from them and checks the IPP attributes
// that come out. Most tests go through attributesOf, which encodes the answer and decodes it
// again, so they see what a client would. Others look at the printer's attributeSet directly, or
// call the static copy and print functions of object on messages made by hand. A row must be saved
// before its printer is built, and a bare printer has no set until setupAttributes or refresh has
// run. Messages are plain CUPS objects, so each test deletes the ones it gets.
class printerAttributes : public ::testing::Test {
 protected:
  void SetUp() override { openDatabase(); }
};

// The printer's set and dynamic attributes for the row, through the wire.
ipp_t* attributesOf(const row_ptr& row, cups_array_t* requested = nullptr) {
  // Builds a new printer on each call, so a row that was changed and saved again shows its new
  // values. The printer is gone when this returns; the caller owns the message it gets and must
  // delete it.
  smart_ptr<printer> p(new printer(row->oid));
  p->setupAttributes();
  ipp_t* response = ippNew();
  p->getAttributes(requested, response);
  ipp_t* read = roundTrip(response);
  ippDelete(response);
  return read;
}

TEST_F(printerAttributes, EdgeCasesOfTheRow) {
  struct expectation {
    const char* attribute;
    std::string value;  // as ippAttributeString writes it; "" for absent
  };
  // Each case changes a default row and lists just the attributes that the change touches. For the
  // reasons, 0x0881 has three bits set and gives three keywords, while 0x10000 is bit 16 alone,
  // above the range that is looked at, and gives "none".
  struct testCase {
    const char* what;
    std::function<void(row_ptr&)> change;
    std::vector<expectation> expected;
  } cases[] = {
      {"A4 and 4x6",
       [](row_ptr& r) { r->media = {a4(), photo4x6()}; },
       {{"media-supported", "iso_a4_210x297mm,na_index-4x6_4x6in"},
        {"media-default", "iso_a4_210x297mm"},
        {"media-col-supported",
         "media-bottom-margin,media-left-margin,media-right-margin,media-size,media-top-margin,media-type"}}},
      {"all media disabled",
       [](row_ptr& r) { r->media = {photo4x6(false), a4(false)}; },
       {{"media-supported", "na_index-4x6_4x6in"}, {"media-default", "na_index-4x6_4x6in"}}},
      {"empty media list",
       [](row_ptr& r) { r->media.clear(); },
       {{"media-supported", "iso_a4_210x297mm"}, {"media-default", "iso_a4_210x297mm"}}},
      {"reasons 0x0881",
       [](row_ptr& r) { r->reasons = 0x0881; },
       {{"printer-state-reasons", "other,media-empty-warning,offline"}}},
      {"reasons above bit 15 only", [](row_ptr& r) { r->reasons = 0x10000; }, {{"printer-state-reasons", "none"}}},
      {"duplex",
       [](row_ptr& r) {
         // With both set to 1, the urf-supported list gains DM3 for duplex and SRGB24 for colour;
         // the simplex case below has the same list without DM3.
         r->duplex = 1;
         r->color = 1;
       },
       {{"sides-supported", "one-sided,two-sided-long-edge,two-sided-short-edge"},
        {"urf-supported", "W8,DM3,SRGB24,CP1,RS300-600"}}},
      {"simplex",
       [](row_ptr& r) {
         // Only 1 counts as switched on: 8 is not zero, yet the printer must offer one-sided
         // alone. The colour case with 8 further down follows the same rule.
         r->duplex = 8;
         r->color = 1;
       },
       {{"sides-supported", "one-sided"}, {"urf-supported", "W8,SRGB24,CP1,RS300-600"}}},
      {"access list",
       [](row_ptr& r) { r->acl = {"alice"}; },
       {{"auth-info-required", "username,password"},
        {"uri-authentication-supported", "basic"},
        {"uri-security-supported", "tls"}}},
      {"no access list",
       [](row_ptr& r) {},
       {{"auth-info-required", "none"},
        {"uri-authentication-supported", "requesting-user-name"},
        {"uri-security-supported", "none"}}},
      {"the computer's printer's default paper",
       [](row_ptr& r) {
         // The row's default wins over the order of the list, where A4 comes first. The sizes are
         // hundredths of a millimetre: 4 inches are 101.6 mm, so 10160, and 6 inches are 152.4 mm,
         // so 15240.
         r->media = {a4(), photo4x6()};
         r->defaultMedia = "na_index-4x6_4x6in";
       },
       {{"media-default", "na_index-4x6_4x6in"},
        {"media-col-default",
         "{media-key=na_index-4x6_4x6in_auto media-size={x-dimension=10160 y-dimension=15240} "
         "media-bottom-margin=635 media-left-margin=635 media-right-margin=635 media-top-margin=635 "
         "media-type=auto}"}}},
      {"a default paper that is not offered",
       [](row_ptr& r) {
         // The default names a paper that is in the list but disabled, so it is passed over. The
         // enabled A4 is taken although it stands second.
         r->media = {photo4x6(false), a4()};
         r->defaultMedia = "na_index-4x6_4x6in";
       },
       {{"media-default", "iso_a4_210x297mm"}}},
      {"no formats",
       [](row_ptr& r) { r->formats.clear(); },
       {{"document-format-supported", "application/octet-stream"}}},
      {"what reception takes and the converter's resolutions",
       [](row_ptr& r) {},
       {{"job-k-octets-supported", "0-1048576"},
        {"printer-resolution-supported", "300dpi,600dpi"}}},
      {"colour and copies",
       [](row_ptr& r) {
         // A copy value of 1 opens the range to 99 in both copies-supported and the CP entry of
         // urf-supported. The next case sets 2, which must count as off and give 1-1 and CP1.
         r->color = 1;
         r->copy = 1;
       },
       {{"color-supported", "true"},
        {"pages-per-minute-color", "10"},
        {"copies-supported", "1-99"},
        {"urf-supported", "W8,SRGB24,CP99,RS300-600"},
        {"print-color-mode-supported", "monochrome,color"},
        {"print-color-mode-default", "color"}}},
      {"mono, one copy",
       [](row_ptr& r) { r->copy = 2; },
       {{"color-supported", "false"},
        {"pages-per-minute-color", ""},
        {"copies-supported", "1-1"},
        {"urf-supported", "W8,CP1,RS300-600"},
        {"print-color-mode-supported", "monochrome"},
        {"print-color-mode-default", "monochrome"}}},
      {"colour the computer's printer has but not offered",
       [](row_ptr& r) { r->color = 8; },
       {{"color-supported", "false"},
        {"urf-supported", "W8,CP1,RS300-600"},
        {"print-color-mode-supported", "monochrome"}}},
      {"sharing switched off", [](row_ptr& r) {}, {{"printer-is-accepting-jobs", "false"}}},
      {"make and model",
       [](row_ptr& r) {},
       {{"printer-make-and-model", "Acme Laser 1"}, {"printer-device-id", "MFG:Acme;MDL:Laser 1;"}}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's text becomes part of the row's name, so the rows of this test don't share a name
    // in the database.
    row_ptr row = newRow(std::string("edge-") + c.what);
    c.change(row);
    ASSERT_TRUE(row->save());
    ipp_t* read = attributesOf(row);
    // An attribute that is absent reads as an empty string, which is how the mono case states that
    // pages-per-minute-color is left out. EXPECT_EQ goes on after a failure, so the message is
    // still deleted.
    for (const expectation& e : c.expected) EXPECT_EQ(values(read, e.attribute), e.value) << e.attribute;
    ippDelete(read);
  }
}

TEST_F(printerAttributes, MediaCollections) {
  row_ptr row = newRow("collections");
  // Two enabled papers and a disabled envelope: the envelope must leave no trace in the database
  // of collections, which the count and the search for its name both check.
  row->media = {a4(), photo4x6(), paper("iso_dl_110x220mm", 2, 11000, 22000, false)};
  ASSERT_TRUE(row->save());
  ipp_t* read = attributesOf(row);
  EXPECT_EQ(count(read, "media-col-database"), 31);  // 19 stationery, 12 photo; the envelope is disabled
  const std::string database = values(read, "media-col-database");
  // Position 0 means this is the very first collection: the first paper, type auto, with margins.
  // Sizes and margins are in hundredths of a millimetre, so 21000 is 210 mm and 635 is 6.35 mm.
  EXPECT_EQ(database.find("{media-key=iso_a4_210x297mm_auto media-size={x-dimension=21000 y-dimension=29700} "
                          "media-bottom-margin=635 media-left-margin=635 media-right-margin=635 "
                          "media-top-margin=635 media-type=auto}"),
            0u)
      << database;
  EXPECT_NE(database.find("media-key=iso_a4_210x297mm_auto_borderless"), std::string::npos);
  EXPECT_NE(database.find("media-key=na_index-4x6_4x6in_photographic-glossy_borderless"), std::string::npos);
  // The photo size is offered with photo types and auto, never with stationery.
  EXPECT_EQ(database.find("media-key=na_index-4x6_4x6in_stationery"), std::string::npos);
  EXPECT_EQ(database.find("iso_dl"), std::string::npos);
  const std::string fallback = values(read, "media-col-default");
  // The blank at the end of the searched text matters: without it the key ending in
  // _auto_borderless would match as well.
  EXPECT_EQ(fallback.find("{media-key=iso_a4_210x297mm_auto "), 0u) << fallback;
  ippDelete(read);

  // An envelope gives "auto" and "envelope" only.
  row->media = {paper("iso_dl_110x220mm", 2, 11000, 22000)};
  // The list was changed directly in a row that is already saved, so the flag is set by hand
  // before saving again. attributesOf then builds a new printer, which reads the new list.
  row->modified = true;
  ASSERT_TRUE(row->save());
  read = attributesOf(row);
  EXPECT_EQ(count(read, "media-col-database"), 2);
  ippDelete(read);
}

TEST_F(printerAttributes, EmptyMediaListIsNotStored) {
  row_ptr row = newRow("no-media");
  row->media.clear();
  ASSERT_TRUE(row->save());
  ipp_t* read = attributesOf(row);
  // The same 19 collections that A4 contributes in the test above: an empty list is answered as if
  // A4 were offered.
  EXPECT_EQ(count(read, "media-col-database"), 19);
  ippDelete(read);
  EXPECT_TRUE(row->refetch()->media.empty());
}

TEST_F(printerAttributes, FormatsAreTakenAtCreationAndCappedAt100) {
  row_ptr row = newRow("formats");
  row->formats.clear();
  // Makes f0 to f99, which fill the cap of 100, and f100, the one that must be dropped and logged.
  for (int i = 0; i < 101; ++i) row->formats.push_back("application/x-f" + std::to_string(i));
  ASSERT_TRUE(row->save());
  // The capture starts before the printer is built, because the formats are taken, and the warning
  // written, in the constructor.
  stderrCapture log;
  smart_ptr<printer> p(new printer(row->oid));
  const std::string lines = log.finish();
  EXPECT_NE(lines.find("format 'application/x-f100' of printer 'Laser formats' left out"), std::string::npos)
      << lines;
  EXPECT_EQ(p->formatTexts.size(), 100u);
  // Takes the text behind the last comma. It must be f99, so the cap drops from the end and keeps
  // the first hundred in their order.
  EXPECT_EQ(p->pdlList.substr(p->pdlList.rfind(',') + 1), "application/x-f99");

  p->setupAttributes();
  ipp_t* read = roundTrip(p->attributeSet);
  EXPECT_EQ(count(read, "document-format-supported"), 100);
  ippDelete(read);

  // Later changes of the row's list do not reach the printer.
  row->formats = {"image/jpeg"};
  // From here the row and the printer disagree: the row lists image/jpeg, while the printer keeps
  // the texts it copied when it was built.
  row->modified = true;
  ASSERT_TRUE(row->save());
  p->refresh();
  read = roundTrip(p->attributeSet);
  // As many values as the row now lists, taken from the copies.
  const int listed = static_cast<int>(row->refetch()->formats.size());
  EXPECT_LT(listed, 100);
  EXPECT_EQ(count(read, "document-format-supported"), listed);
  // rfind with position 0 is a test for a prefix. The values start with f0, not with image/jpeg,
  // so only the number followed the row.
  EXPECT_EQ(values(read, "document-format-supported").rfind("application/x-f0", 0), 0u);
  ippDelete(read);
}

TEST_F(printerAttributes, URIsAndDynamicAttributes) {
  // The name given here turns up as the row's identifier in the resource path and in the UUID, and
  // its capitals must survive in both.
  row_ptr row = newRow("0b5c-AB");
  ASSERT_TRUE(row->save());
  smart_ptr<printer> p(new printer(row->oid));
  EXPECT_EQ(p->resource, "/printer/0b5c-AB");
  // The two addresses treat the host name differently: the ipp one escapes it, the http one takes
  // it as it is and appends .local.
  const std::string host = pressbridge::uri::escape(pressbridge::hostName().utf8());
  EXPECT_EQ(p->printerURI, "ipp://" + host + ":6631/printer/0b5c-AB");
  EXPECT_EQ(p->moreInfoURI, "http://" + std::string(pressbridge::hostName().utf8()) + ".local:6631/printer/0b5c-AB");
  ipp_t* read = attributesOf(row);
  EXPECT_EQ(values(read, "printer-uri-supported"), p->printerURI);
  EXPECT_EQ(values(read, "printer-more-info"), p->moreInfoURI);
  EXPECT_EQ(values(read, "printer-uuid"), "urn:uuid:0b5c-AB");
  EXPECT_EQ(values(read, "printer-state"), "idle");
  EXPECT_EQ(values(read, "queued-job-count"), "0");
  EXPECT_EQ(values(read, "operations-supported"), "Print-Job,Validate-Job,Cancel-Job,Get-Job-Attributes,Get-Jobs,Get-Printer-Attributes");
  // This attribute has no value to print, so its value tag is checked instead of its text.
  EXPECT_EQ(ippGetValueTag(ippFindAttribute(read, "orientation-requested-default", IPP_TAG_ZERO)),
            IPP_TAG_NOVALUE);
  EXPECT_EQ(count(read, "which-jobs-supported"), 9);
  ippDelete(read);
}

// --- copyAttributes and printAttributes --------------------------------

const std::vector<std::string> dynamicNames = {"printer-state",    "printer-state-reasons", "printer-up-time",
                                               "printer-uuid",     "queued-job-count",      "urf-supported"};

TEST_F(printerAttributes, RequestedNames) {
  row_ptr row = newRow("requested");
  ASSERT_TRUE(row->save());
  smart_ptr<printer> p(new printer(row->oid));
  p->setupAttributes();
  std::vector<std::string> all = names(p->attributeSet);
  ASSERT_EQ(all.size(), 59u);  // 58 and the two colour modes, less pages-per-minute-color
  // 59 names from the set followed by the six dynamic ones, 65 in all, in the order in which an
  // answer to a null request must list them.
  all.insert(all.end(), dynamicNames.begin(), dynamicNames.end());

  requestedNames absent{"no-such-attribute", "printer-state"};
  requestedNames otherCase{"Printer-Name", "PRINTER-STATE"};
  // printer-name is asked for first but media-default is expected first: the answer follows the
  // order of the set, not of the request, and the dynamic urf-supported comes last.
  requestedNames some{"printer-name", "media-default", "urf-supported"};
  struct testCase {
    const char* what;
    cups_array_t* requested;
    std::vector<std::string> expected;
  } cases[] = {
      {"null: everything, set order, then the dynamic ones", nullptr, all},
      {"absent names: only the dynamic one asked for", absent.array, {"printer-state"}},
      {"other letter case matches nothing", otherCase.array, {}},
      {"some", some.array, {"media-default", "printer-name", "urf-supported"}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    ipp_t* response = ippNew();
    p->getAttributes(c.requested, response);
    EXPECT_EQ(names(response), c.expected);
    ippDelete(response);
  }
  // No response or no set: nothing happens.
  object::copyAttributes(p.get(), nullptr, nullptr, object::quickCopy);
  // setupAttributes is not called on this printer, so it has no set to copy from.
  smart_ptr<printer> bare(new printer(row->oid));
  ipp_t* response = ippNew();
  object::copyAttributes(bare.get(), nullptr, response, object::quickCopy);
  EXPECT_TRUE(names(response).empty());
  ippDelete(response);
}

TEST_F(printerAttributes, SharedCollectionOutlivesItsSet) {
  row_ptr row = newRow("shared");
  ASSERT_TRUE(row->save());
  smart_ptr<printer> p(new printer(row->oid));
  p->setupAttributes();
  // Kept as text, because the set it comes from is released before the responses are read.
  const std::string expected = values(p->attributeSet, "media-col-default");
  requestedNames wanted{"media-col-default", "printer-name"};
  ipp_t* one = ippNew();
  ipp_t* two = ippNew();
  // One response is made with quickCopy and the other with no flags. Both must keep their own hold
  // on the collection, whichever way its values were taken over.
  object::copyAttributes(p.get(), wanted.array, one, object::quickCopy);
  object::copyAttributes(p.get(), wanted.array, two, 0);
  p = nullptr;  // the set goes first
  EXPECT_EQ(values(one, "media-col-default"), expected);
  // The first response goes before the second is read, so a release that took the collection from
  // both would show up here.
  ippDelete(one);
  EXPECT_EQ(values(two, "media-col-default"), expected);
  EXPECT_EQ(values(two, "printer-name"), "Laser shared");
  ippDelete(two);
}

TEST_F(printerAttributes, CopyIntoAnotherGroup) {
  ipp_t* source = ippNew();
  const char* keywords[] = {"a", "b"};
  ipp_attribute_t* a = ippAddStrings(source, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "k", 2, nullptr, keywords);
  ipp_t* destination = ippNew();
  // Without quickCopy the values are copied in full. The source is deleted before the copy is
  // looked at, so a copy that still pointed into it would fail.
  ipp_attribute_t* copy = object::copyAttribute(destination, a, IPP_TAG_JOB, 0);
  ippDelete(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ippGetGroupTag(copy), IPP_TAG_JOB);
  EXPECT_EQ(values(destination, "k"), "a,b");
  ippDelete(destination);
}

TEST_F(printerAttributes, PrintAttributesLogLines) {
  ipp_t* message = ippNew();
  const char* keywords[] = {"one-sided", "two-sided-long-edge"};
  ippAddStrings(message, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "sides-supported", 2, nullptr, keywords);
  ippAddInteger(message, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "copies-default", 1);
  // The log level is shared by the whole process. It is put back right after the capture ends,
  // before the checks, so a failing check can't leave later tests at verbose.
  const int saved = pressbridge::log::level();
  pressbridge::log::setLevel(pressbridge::log::verbose);
  stderrCapture capture;
  object::printAttributes("getPrinterAttributes response", message);
  const std::string lines = capture.finish();
  pressbridge::log::setLevel(saved);
  ippDelete(message);
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    // A last line without a newline is still taken: its end becomes the end of the text, and the
    // step past it ends the loop.
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(at, end - at);
    const size_t body = line.find("printAttributes:");
    // Drops everything up to the first blank after the function's name, which removes the log's
    // own prefix. Just one blank goes, so the indentation that shows the nesting stays in the text
    // that is compared.
    if (body != std::string::npos) messages.push_back(line.substr(line.find(' ', body) + 1));
    at = end + 1;
  }
  // The group's heading is written once for both attributes, and "1setOf" appears only where there
  // is more than one value.
  const std::vector<std::string> expected = {"getPrinterAttributes response:", "  printer-attributes-tag",
                                             "    sides-supported (1setOf keyword) one-sided,two-sided-long-edge",
                                             "    copies-default (integer) 1"};
  EXPECT_EQ(messages, expected) << lines;

  // Above the threshold nothing is written.
  stderrCapture quiet;
  // The earlier message is already deleted, so the variable takes a new, empty one inside the
  // call.
  object::printAttributes("quiet", message = ippNew());
  EXPECT_EQ(quiet.finish(), "");
  ippDelete(message);
}

TEST_F(printerAttributes, WithoutTheDNSSDLibraryAnnouncingIsLogged) {
  row_ptr row = newRow("unannounced");
  // Enabling the row is what makes the printer try to announce itself; the other rows here are
  // left as newRow makes them and count as switched off.
  row->enabled = true;
  ASSERT_TRUE(row->save());
  stderrCapture log;
  smart_ptr<printer> p(new printer(row->oid));
  // The constructor makes the first attempt and refresh the second, so the line must appear twice.
  // The capture ends before attributesOf builds another printer, whose attempt would otherwise be
  // logged here too.
  p->refresh();
  const std::string lines = log.finish();
  const std::string line = "unable to advertise (-65563) printer 'Laser unannounced'";
  const size_t first = lines.find(line);
  ASSERT_NE(first, std::string::npos) << lines;
  EXPECT_NE(lines.find(line, first + 1), std::string::npos) << "once per attempt";
  EXPECT_EQ(p->dnsService, nullptr);
  ipp_t* read = attributesOf(row);
  // Accepting jobs depends on the row being enabled, not on whether the announcement worked.
  EXPECT_EQ(values(read, "printer-is-accepting-jobs"), "true");
  ippDelete(read);
}

}  // namespace
