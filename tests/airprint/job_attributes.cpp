// The AirPrint job's attributes for stored jobs, read back from their wire
// form.
#include <gtest/gtest.h>
#include <ctime>
#include "airprint/job.h"
#include "airprint/printer.h"
#include "airprint_support.h"
#include "data/job.h"

using namespace airprinttest;
using pressbridge::airprint::job;
using pressbridge::airprint::printer;
using stored_job = pressbridge::model::job;
using stored_job_ptr = pressbridge::model::job_ptr;

namespace {

// These tests store a job row, build an AirPrint job object from the row's oid, and compare the
// IPP attributes it answers with what was stored. The fixture gives each test an emptied job
// table, a saved printer row and a printer object made from it. Most tests go through storeJob and
// then attributesOf, which builds the attribute set, copies it into a response and reads that back
// from its wire form. The later ones drive the job object directly, to change the row, drop an
// object or use a missing oid between those steps. In each case setupAttributes comes before
// getAttributes.
class jobAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    openDatabase();
    // With the table empty, fixed oids such as 42 cannot collide and 987654 is sure to have no
    // row.
    ASSERT_EQ(pressbridge::database::manager::instance().exec("DELETE FROM job;"), 0);
    row = newRow("4d9c0e8a-job-printer");
    ASSERT_TRUE(row->save());
    // The printer is found by oid, so the row has to be saved first.
    airPrinter = new printer(row->oid);
    airPrinter->setupAttributes();
  }

  // A job row with the given oid (0: the next free one) in `state`.
  stored_job_ptr storeJob(int64_t oid, int state) {
    stored_job_ptr j(new stored_job());
    j->oid = oid;
    j->uuid = "job-" + std::to_string(oid) + "-" + std::to_string(state);
    j->setPrinterID(row->uuid);
    j->setName(pressbridge::ustring("Boarding pass"));
    j->setUser(pressbridge::ustring("alice"));
    j->setFormat(pressbridge::ustring("image/urf"));
    j->copies = 2;
    j->printQuality = 5;
    j->state = state;
    // 0x100000000 is 2^32, so narrowing to 32 bits drops it and leaves 1234, the time-at-creation
    // expected below.
    j->timeAtCreation = 0x100000000LL + 1234;  // above 32 bits: the low ones are sent
    j->setMedia(a4());
    j->modified = true;
    EXPECT_TRUE(j->save());
    return j;
  }

  // The job's attributes for `requested`, through the wire.
  ipp_t* attributesOf(int64_t oid, cups_array_t* requested = nullptr) {
    // The job gets only an oid and the printer, so what it answers comes from the saved row, not
    // from the object storeJob returned.
    smart_ptr<job> j(new job(oid, airPrinter));
    EXPECT_TRUE(j->setupAttributes());
    ipp_t* response = ippNew();
    j->getAttributes(requested, response);
    ipp_t* read = roundTrip(response);
    // The message read back is separate from the response, which can go at once; the caller must
    // delete the returned one.
    ippDelete(response);
    return read;
  }

  row_ptr row;
  smart_ptr<printer> airPrinter;
};

ipp_tag_t valueTag(ipp_t* message, const char* name) {
  // IPP_TAG_ZERO matches an attribute of whatever type. As a result it means the attribute is
  // absent, unlike IPP_TAG_NOVALUE, which is present without a value.
  ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
  return a == nullptr ? IPP_TAG_ZERO : ippGetValueTag(a);
}

TEST_F(jobAttributes, StaticSetOfAStoredJob) {
  stored_job_ptr stored = storeJob(42, 5);
  ipp_t* read = attributesOf(42);
  // The vectors compare in order too: the attributes built once come first, the ones that follow
  // the job's state last.
  EXPECT_EQ(names(read), (std::vector<std::string>{"copies", "document-format", "job-id", "job-name",
                                                   "job-originating-user-name", "job-printer-uri", "job-uri",
                                                   "print-quality", "media-col", "time-at-creation",
                                                   "job-printer-up-time", "job-state", "job-state-reasons",
                                                   "time-at-completed", "time-at-processing"}));
  const std::string printerURI = airPrinter->printerURI;
  // The 9 is the length of "/printer/", so this compares just the end of the URI and leaves host
  // and port open.
  EXPECT_EQ(printerURI.substr(printerURI.size() - row->uuid.size() - 9), "/printer/" + row->uuid);
  EXPECT_EQ(values(read, "job-id"), "42");
  EXPECT_EQ(values(read, "job-uri"), printerURI + "/42");
  EXPECT_EQ(values(read, "job-printer-uri"), printerURI);
  EXPECT_EQ(values(read, "copies"), "2");
  EXPECT_EQ(values(read, "document-format"), "image/urf");
  EXPECT_EQ(values(read, "job-name"), "Boarding pass");
  EXPECT_EQ(values(read, "job-originating-user-name"), "alice");
  EXPECT_EQ(values(read, "print-quality"), "high");
  EXPECT_EQ(values(read, "time-at-creation"), "1234");
  EXPECT_EQ(valueTag(read, "job-id"), IPP_TAG_INTEGER);
  EXPECT_EQ(valueTag(read, "job-name"), IPP_TAG_NAME);
  EXPECT_EQ(valueTag(read, "job-uri"), IPP_TAG_URI);
  EXPECT_EQ(valueTag(read, "print-quality"), IPP_TAG_ENUM);
  EXPECT_EQ(valueTag(read, "document-format"), IPP_TAG_MIMETYPE);
  for (ipp_attribute_t* a = ippFirstAttribute(read); a; a = ippNextAttribute(read))
    if (ippGetName(a)) {
      EXPECT_EQ(ippGetGroupTag(a), IPP_TAG_JOB) << ippGetName(a);
    }
  const long upTime = std::stol(values(read, "job-printer-up-time"));
  // The up time is the clock in seconds since 1970 narrowed to int, not a span since start; 5
  // seconds are allowed for the test's own running.
  EXPECT_LE(std::labs(upTime - static_cast<long>(static_cast<int>(time(nullptr)))), 5);
  ippDelete(read);
}

// Four different nonzero margins are set and saved, yet each must come back as 0, while the A4
// size in hundredths of a millimetre survives.
TEST_F(jobAttributes, MarginsAreNotStored) {
  stored_job_ptr stored = storeJob(0, 5);
  pressbridge::model::margins chosen;
  chosen.left = 300;
  chosen.top = 400;
  chosen.right = 500;
  chosen.bottom = 600;
  stored->setMargins(chosen);
  ASSERT_TRUE(stored->save());
  ipp_t* read = attributesOf(stored->oid);
  EXPECT_EQ(values(read, "media-col"),
            "{media-size={x-dimension=21000 y-dimension=29700} media-bottom-margin=0 media-left-margin=0 "
            "media-right-margin=0 media-top-margin=0}");
  ippDelete(read);
}

TEST_F(jobAttributes, StateAttributes) {
  struct testCase {
    int state;
    const char* reason;  // "" when there is no job-state-reasons
    bool completed;
    bool processing;
  } cases[] = {
      {3, "none", false, false},
      {4, "", false, false},
      {5, "job-printing", false, true},
      {6, "job-stopped", false, false},
      {7, "job-canceled-by-user", false, false},
      {8, "aborted-by-system", false, false},
      {9, "job-completed-successfully", true, false},
      {0, "", false, false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.state);
    // Oid 0 makes a fresh row for each case, so no state carries over from the one before.
    stored_job_ptr stored = storeJob(0, c.state);
    ipp_t* read = attributesOf(stored->oid);
    ipp_attribute_t* state = ippFindAttribute(read, "job-state", IPP_TAG_ENUM);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(ippGetInteger(state, 0), c.state);
    EXPECT_EQ(values(read, "job-state-reasons"), c.reason);
    // An empty text alone could also be an attribute with an empty value; a count of -1 shows that
    // it is missing altogether.
    EXPECT_EQ(count(read, "job-state-reasons"), *c.reason ? 1 : -1);
    // Both times are present in every state: only 9 gives time-at-completed a number and only 5
    // time-at-processing, the others get the no-value tag.
    EXPECT_EQ(valueTag(read, "time-at-completed"), c.completed ? IPP_TAG_INTEGER : IPP_TAG_NOVALUE);
    EXPECT_EQ(valueTag(read, "time-at-processing"), c.processing ? IPP_TAG_INTEGER : IPP_TAG_NOVALUE);
    if (c.completed) {
      // The number is a fixed 1, not a clock time.
      EXPECT_EQ(values(read, "time-at-completed"), "1");
    }
    if (c.processing) {
      EXPECT_EQ(values(read, "time-at-processing"), "1");
    }
    ippDelete(read);
  }
}

// Names match whole and by case, so "Job-State" and "job-names" select nothing. The answer keeps
// the set's own order: job-uri is asked for last but comes before job-state.
TEST_F(jobAttributes, RequestedNames) {
  stored_job_ptr stored = storeJob(0, 4);
  struct testCase {
    std::initializer_list<const char*> requested;
    std::vector<std::string> expected;
  } cases[] = {
      {{"job-state"}, {"job-state"}},
      // What Get-Job-Attributes asks for; a held job has no reasons.
      {{"job-id", "job-state", "job-state-reasons", "job-uri"}, {"job-id", "job-uri", "job-state"}},
      {{"Job-State", "job-names"}, {}},
      {{"media-col", "time-at-processing"}, {"media-col", "time-at-processing"}},
  };
  for (const testCase& c : cases) {
    requestedNames requested(c.requested);
    ipp_t* read = attributesOf(stored->oid, requested.array);
    EXPECT_EQ(names(read), c.expected);
    ippDelete(read);
  }
}

// The state comes from the row at each answer, not from when the set was built.
TEST_F(jobAttributes, StateIsReadAfresh) {
  stored_job_ptr stored = storeJob(0, 5);
  smart_ptr<job> j(new job(stored->oid, airPrinter));
  j->setupAttributes();
  // The set was built while the state was 5; answering "completed" after this save shows that
  // getAttributes goes back to the row.
  stored->state = 9;
  stored->modified = true;
  ASSERT_TRUE(stored->save());
  ipp_t* response = ippNew();
  j->getAttributes(nullptr, response);
  EXPECT_EQ(values(response, "job-state"), "completed");
  EXPECT_EQ(values(response, "job-state-reasons"), "job-completed-successfully");
  ippDelete(response);
}

// A Print-Job answer is written after the job object is gone.
TEST_F(jobAttributes, AnswerOutlivesTheJob) {
  stored_job_ptr stored = storeJob(0, 5);
  ipp_t* response = ippNew();
  {
    smart_ptr<job> j(new job(stored->oid, airPrinter));
    j->setupAttributes();
    j->getAttributes(nullptr, response);
    j->setupAttributes();  // the old set is deleted
  }
  // Read in this program, where the sanitizer sees a text the set owned.
  for (const char* name : {"job-name", "job-originating-user-name", "document-format", "job-uri"}) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_FALSE(std::string(ippGetString(a, 0, nullptr)).empty()) << name;
  }
  ipp_t* read = roundTrip(response);
  ippDelete(response);
  EXPECT_EQ(values(read, "job-name"), "Boarding pass");
  EXPECT_EQ(values(read, "job-uri"), airPrinter->printerURI + "/" + std::to_string(stored->oid));
  // A find result of 0 means the value begins with this text; the margins after it are left
  // unchecked here.
  EXPECT_EQ(values(read, "media-col").find("{media-size={x-dimension=21000"), 0u);
  ippDelete(read);
}

TEST_F(jobAttributes, HoldsItsPrinter) {
  printer* raw = airPrinter.get();
  // Job 1 has no row, which does not matter because no attributes are built.
  smart_ptr<job> j(new job(1, airPrinter));
  // This drops the fixture's own reference, so the raw pointer can only match if the job holds one
  // itself.
  airPrinter = nullptr;  // the job's use keeps the printer
  smart_ptr<printer> back = j->printer();
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(back->oid, row->oid);
}

// A missing row is not an error: setupAttributes still returns true, and the answer stays empty,
// without even a job-state.
TEST_F(jobAttributes, RowThatIsGone) {
  smart_ptr<job> j(new job(987654, airPrinter));
  EXPECT_TRUE(j->setupAttributes());
  ipp_t* response = ippNew();
  j->getAttributes(nullptr, response);
  EXPECT_EQ(ippFirstAttribute(response), nullptr);
  ippDelete(response);
}

}  // namespace
