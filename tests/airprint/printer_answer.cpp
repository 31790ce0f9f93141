// A Get-Printer-Attributes answer written from the printer's encoded set is
// byte for byte the answer made by copying the attributes into the message
// and encoding it; and what "all" stands for.
#include <gtest/gtest.h>
#include <ctime>
#include <functional>
#include "airprint/encoded_set.h"
#include "airprint/printer.h"
#include "airprint_support.h"

using namespace airprinttest;
using pressbridge::airprint::encoded_set;
using pressbridge::airprint::printer;

namespace {

// Compares two ways of answering for one printer: getAttributes fills a message that
// encoded_set::encode turns into bytes, while encodeAnswer gets just the head and writes the bytes
// itself. A row is changed and saved first, because the printer is built from the row's oid, and
// setupAttributes runs before an answer is asked for. expectSameBytes then takes the printer and a
// list of requested names, where null means everything. The second test compares attribute names
// instead of bytes, to fix what allAttributes leaves out.
class printerAnswer : public ::testing::Test {
 protected:
  void SetUp() override { openDatabase(); }
};

// The head of an answer as the IPP operations make it.
ipp_t* head() {
  ipp_t* message = ippNew();
  ippSetVersion(message, 2, 0);
  ippSetRequestId(message, 42);
  ippSetStatusCode(message, IPP_STATUS_OK);
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en-US");
  return message;
}

// The answer both ways within one second (printer-up-time is the clock's).
void expectSameBytes(printer& p, cups_array_t* requested) {
  // The clock is read before the first answer and again after the second. If the second changed in
  // between, the pair is thrown away, not failed, and three such rounds end in the FAIL below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t second = time(nullptr);
    ipp_t* copied = head();
    p.getAttributes(requested, copied);
    std::string expected;
    ASSERT_TRUE(encoded_set::encode(copied, expected));
    ippDelete(copied);
    ipp_t* fast = head();
    std::string written;
    ASSERT_TRUE(p.encodeAnswer(requested, fast, written));
    ippDelete(fast);
    if (time(nullptr) != second) continue;
    // The sizes go first so that a difference in length is reported in numbers; the bytes are
    // compared inside EXPECT_TRUE, which keeps binary data out of the failure text.
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    return;
  }
  FAIL() << "the clock kept moving";
}

TEST_F(printerAnswer, EncodedAnswersAreTheCopiedOnes) {
  struct rowCase {
    const char* what;
    std::function<void(row_ptr&)> change;
  } rowsCases[] = {
      {"A4", [](row_ptr&) {}},
      {"A4 and 4x6, color, duplex, copies",
       [](row_ptr& r) {
         r->media = {a4(), photo4x6()};
         r->color = 1;
         r->duplex = 1;
         r->copy = 1;
       }},
      {"access list, reasons", [](row_ptr& r) {
         r->acl = {"alice"};
         r->reasons = 0x0881;
         r->state = 5;
       }},
      {"all media disabled", [](row_ptr& r) { r->media = {photo4x6(false), a4(false)}; }},
      {"no media, no formats", [](row_ptr& r) {
         r->media.clear();
         r->formats.clear();
       }},
  };
  requestedNames none{"no-such-attribute"};
  requestedNames dynamicOnly{"printer-state", "printer-uuid", "urf-supported"};
  requestedNames staticOnly{"media-col-database", "printer-name"};
  // "Printer-Name" differs from the real name in its capitals, so it must add nothing in either
  // way of answering.
  requestedNames mixed{"printer-state-reasons", "media-col-default", "document-format-supported", "copies-supported",
                       "printer-up-time", "Printer-Name"};
  requestedNames first{"auth-info-required"};
  int n = 0;
  for (const rowCase& r : rowsCases) {
    SCOPED_TRACE(r.what);
    // The counter gives each row its own name, answer-1 to answer-5. Five rows with seven requests
    // each make 35 comparisons.
    row_ptr row = newRow("answer-" + std::to_string(++n));
    r.change(row);
    ASSERT_TRUE(row->save());
    smart_ptr<printer> p(new printer(row->oid));
    p->setupAttributes();
    struct requestedCase {
      const char* what;
      cups_array_t* requested;
    } requestedCases[] = {
        {"everything", nullptr},          {"what all stands for", p->allAttributes()},
        {"nothing known", none.array},    {"live ones only", dynamicOnly.array},
        {"static ones only", staticOnly.array}, {"mixed", mixed.array},
        {"the first one", first.array},
    };
    for (const requestedCase& c : requestedCases) {
      SCOPED_TRACE(c.what);
      expectSameBytes(*p, c.requested);
    }
  }
}

TEST_F(printerAnswer, AllStandsForEverythingButTheMediaDatabase) {
  row_ptr row = newRow("all");
  ASSERT_TRUE(row->save());
  smart_ptr<printer> p(new printer(row->oid));
  p->setupAttributes();
  ipp_t* everything = ippNew();
  p->getAttributes(nullptr, everything);
  ipp_t* all = ippNew();
  p->getAttributes(p->allAttributes(), all);
  std::vector<std::string> expected = names(everything);
  // Only this one name is taken out, so the comparison below also holds "all" to the same order as
  // the full answer.
  expected.erase(std::find(expected.begin(), expected.end(), "media-col-database"));
  EXPECT_EQ(names(all), expected);
  // Shows that the comparison covers the dynamic attributes too, not just the prepared set.
  EXPECT_NE(std::find(expected.begin(), expected.end(), "printer-state"), expected.end());
  ippDelete(everything);
  ippDelete(all);
}

}  // namespace
