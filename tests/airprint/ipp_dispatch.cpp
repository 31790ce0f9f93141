// IPP requests to a stored printer on a loopback AirPrint connection: the
// checks every request passes, the requested attributes, and the job
// operations against job rows of the test's database.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "airprint/manager.h"
#include "data/job.h"
#include "manager_support.h"
#include "request_support.h"

using namespace airprinttest;
using namespace requesttest;
using stored_job = pressbridge::model::job;
using stored_job_ptr = pressbridge::model::job_ptr;

namespace {

// Feeds ippReadIO from a string. The context is a pair of the string and the offset already
// consumed, and the offset moves on with each call. Near the end it hands over fewer bytes than
// asked: with 2 of 10 bytes left, a request for 8 gets 2. Once the string is used up it returns 0,
// so a message that is cut short ends in an error state and not in an endless wait.
ssize_t readString(void* context, ipp_uchar_t* buffer, size_t length) {
  auto* source = static_cast<std::pair<const std::string*, size_t>*>(context);
  const size_t count = std::min(length, source->first->size() - source->second);
  memcpy(buffer, source->first->data() + source->second, count);
  source->second += count;
  return static_cast<ssize_t>(count);
}

// The IPP message of an answer's body (caller deletes); null when it is none.
ipp_t* decode(const std::string& body) {
  // The pair keeps a pointer to the body, not a copy, so the body has to stay alive until the loop
  // below is done.
  std::pair<const std::string*, size_t> source(&body, 0);
  ipp_t* message = ippNew();
  ipp_state_t state;
  // One call need not finish the message, so the loop goes on until the library reports either the
  // end of the attributes (DATA) or an error. Bytes after the end-of-attributes tag are not looked
  // at.
  do state = ippReadIO(&source, readString, 1, nullptr, message);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  // The half-read message is freed here, so a null result leaves the caller nothing to delete.
  if (state == IPP_STATE_ERROR) {
    ippDelete(message);
    return nullptr;
  }
  return message;
}

// An absent status-message reads as "", so an expected "" in the tables below also stands for an
// answer that carries none.
std::string statusMessage(ipp_t* message) {
  ipp_attribute_t* a = ippFindAttribute(message, "status-message", IPP_TAG_TEXT);
  return a ? ippGetString(a, 0, nullptr) : "";
}

// A request with charset, language and printer-uri, as every client sends.
ipp_t* newRequest(int operation, const std::string& uri, int major = 2, int minor = 0) {
  // Charset and language go in first and in this order, because the service refuses a request that
  // has them the other way round (the LanguageBeforeCharset case). The id 42 is arbitrary but not
  // 0, which is refused as well. The caller owns the message until it passes it to encode or
  // exchange.
  ipp_t* m = ippNew();
  ippSetOperation(m, static_cast<ipp_op_t>(operation));
  ippSetRequestId(m, 42);
  ippSetVersion(m, major, minor);
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  return m;
}

// Adds one attribute that holds all the values, not one attribute per value. The names are sent in
// the order given.
void addKeywords(ipp_t* m, const char* name, const std::vector<const char*>& values) {
  ippAddStrings(m, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, name, static_cast<int>(values.size()), nullptr,
                values.data());
}

// Fixture with two stored printers and one open connection. Requests go to the printer of `row`;
// `other` exists so that tests can store jobs which must not be reachable through `row`.
class dispatch : public managerTest {
 protected:
  void SetUp() override {
    managerTest::SetUp();
    // Job rows live in a database that outlasts a single test. Left-over rows would spoil the
    // exact listings below and could clash with the fixed ids 12 and 13 that the job id cases
    // store.
    ASSERT_EQ(pressbridge::database::manager::instance().exec("DELETE FROM job;"), 0);
    // This uuid and the next are spelled out again inside some job-uri cases below, so a change
    // here has to be made there too.
    row = newRow("7a1c-dispatch");
    ASSERT_TRUE(row->save());
    other = newRow("9b2d-other");
    ASSERT_TRUE(other->save());
    airPrinter = printerOf(row);
    ASSERT_TRUE(airPrinter);
    link.reset(new clientLink(l));
    // As the service's accept fills it in.
    link->service->addressText = "127.0.0.1";
  }
  void TearDown() override {
    // The link goes first: its destructor disconnects the service side and drops the messages that
    // hold the connection, before the printer reference is released and the base class tears down
    // the rest.
    link.reset();
    airPrinter = nullptr;
    pressbridge::database::manager::instance().exec("DELETE FROM job;");
    managerTest::TearDown();
  }

  // The decoded answer to the message (which it deletes); the HTTP status
  // must be 200 and the body an IPP message.
  ipp_t* exchange(ipp_t* message) { return exchangeBytes(encode(message)); }
  // Takes bytes that are already encoded, so that a test can alter them first. These are EXPECT
  // checks since the function returns a value. If the body cannot be decoded, the test has already
  // failed and an empty message is returned, so callers can read and delete the result without a
  // null check.
  ipp_t* exchangeBytes(const std::string& bytes) {
    answer a = roundTrip(*link, post(bytes));
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_NE(a.head.find("Content-Type: application/ipp\r\n"), std::string::npos) << a.head;
    ipp_t* decoded = decode(a.body);
    EXPECT_NE(decoded, nullptr);
    return decoded ? decoded : ippNew();
  }

  stored_job_ptr storeJob(const row_ptr& on, int state, int64_t oid = 0, const std::string& user = "alice",
                          const std::string& address = "192.0.2.9") {
    stored_job_ptr j(new stored_job());
    j->oid = oid;
    j->uuid = "job-" + std::to_string(++stored);
    j->setPrinterID(on->uuid);
    j->setUser(pressbridge::ustring(user));
    j->setDeviceAddress(address);
    j->state = state;
    j->modified = true;
    EXPECT_TRUE(j->save());
    return j;
  }

  // Declared before the link, so the listener is destroyed after the connection that was made
  // through it.
  runloop_support::listener l;
  std::unique_ptr<clientLink> link;
  row_ptr row, other;
  smart_ptr<pressbridge::airprint::printer> airPrinter;
  int stored = 0;
};

// The URI of a printer as clients write it: any host and port will do.
std::string uriOf(const row_ptr& r) { return "ipp://127.0.0.1:6631/printer/" + r->uuid; }

// One request and the answer expected for it. `build` receives the URI of the fixture's printer
// and returns a message that the test takes over; `status` is the IPP status code, not the HTTP
// one, which is 200 even for these refusals.
struct checkCase {
  const char* name;
  std::function<ipp_t*(const std::string& uri)> build;
  int status;
  std::string message;  // "{uri}" stands for the printer's URI; "" for none
  // Applied to the encoded request: the IPP library writes some values in
  // its own way (a charset in small letters).
  std::function<void(std::string&)> edit = nullptr;
};

// Replaces five bytes by five, so the value's length field in the encoded message stays right.
// Only the first occurrence changes, which is the charset value, since it precedes the other
// attributes.
void upperCaseCharset(std::string& bytes) {
  const size_t at = bytes.find("utf-8");
  if (at != std::string::npos) bytes.replace(at, 5, "UTF-8");
}

// Each case gets its own fixture, and with it a new connection and freshly saved printers.
class checks : public dispatch, public ::testing::WithParamInterface<checkCase> {};

TEST_P(checks, AnsweredWithStatusAndMessage) {
  const checkCase& t = GetParam();
  const std::string uri = uriOf(row);
  ipp_t* sent = t.build(uri);
  // Version and id are read now because encode deletes the message. They are needed afterwards to
  // compare with the answer, also for refused requests: version 0.9 is refused, yet the answer
  // must still say 0.9.
  int minor = 0;
  const int major = ippGetVersion(sent, &minor);
  const int id = ippGetRequestId(sent);
  std::string bytes = encode(sent);
  // The edit works on the encoded bytes, after the library has had its chance to normalise the
  // values.
  if (t.edit) t.edit(bytes);
  ipp_t* got = exchangeBytes(bytes);
  EXPECT_EQ(ippGetStatusCode(got), t.status);
  std::string expected = t.message;
  const size_t at = expected.find("{uri}");
  if (at != std::string::npos) expected.replace(at, 5, uri);
  EXPECT_EQ(statusMessage(got), expected);
  // The answer carries the request's version and id.
  int gotMinor = 0;
  EXPECT_EQ(ippGetVersion(got, &gotMinor), major);
  EXPECT_EQ(gotMinor, minor);
  EXPECT_EQ(ippGetRequestId(got), id);
  ippDelete(got);
  // Refusals leave the connection open.
  EXPECT_EQ(roundTrip(*link, "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
}

ipp_t* getPrinter(const std::string& uri) { return newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri); }

ipp_t* withVersion(const std::string& uri, int major, int minor) {
  return newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri, major, minor);
}

// Operation attributes and the given groups, as (tag, name) pairs.
ipp_t* withGroups(const std::string& uri, const std::vector<ipp_tag_t>& groups) {
  // The base request supplies the operation group, and each tag then adds one integer attribute in
  // that group. {PRINTER, JOB} gives the group tags 1, 4, 2, and the service reports the step down
  // from 4 to 2 as "2 < 4".
  ipp_t* m = getPrinter(uri);
  for (ipp_tag_t g : groups) {
    // IPP_TAG_ZERO stands for a separator. Without it two neighbouring attributes of the same
    // group would be written as one group, so JOB, ZERO, JOB is what yields two job groups in a
    // row.
    if (g == IPP_TAG_ZERO)
      ippAddSeparator(m);
    else
      ippAddInteger(m, g, IPP_TAG_INTEGER, "x-extension", 1);
  }
  return m;
}

// Starts from a message without attributes and applies the adders in the order given, which lets a
// case leave out or misplace a required attribute. newRequest cannot do that, as it puts in all
// three.
ipp_t* bare(const std::vector<std::function<void(ipp_t*)>>& adds) {
  ipp_t* m = ippNew();
  ippSetOperation(m, IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippSetRequestId(m, 5);
  for (const auto& add : adds) add(m);
  return m;
}

// The lambda keeps just the pointer, so the value has to outlive it; the callers pass string
// literals.
std::function<void(ipp_t*)> charset(const char* value) {
  return [value](ipp_t* m) {
    ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, value);
  };
}
std::function<void(ipp_t*)> language() {
  return [](ipp_t* m) {
    ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
  };
}
// The URI is captured by value because callers pass temporaries such as u + "/3". The name is kept
// as a pointer and has to be a literal or live as long.
std::function<void(ipp_t*)> uriAttribute(const char* name, const std::string& uri) {
  return [name, uri](ipp_t* m) { ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, name, nullptr, uri.c_str()); };
}

// Each refused case breaks one rule, so that its message can be tied to that rule. 0x0400 is IPP's
// bad request, 0x0406 not found, 0x0501 operation not supported and 0x0503 version not supported;
// 0 is success.
INSTANTIATE_TEST_SUITE_P(
    dispatch, checks,
    ::testing::Values(
        checkCase{"Version09", [](const std::string& u) { return withVersion(u, 0, 9); }, 0x0503,
                  "Bad request version number 0.9."},
        checkCase{"Version30", [](const std::string& u) { return withVersion(u, 3, 0); }, 0x0503,
                  "Bad request version number 3.0."},
        checkCase{"Version10", [](const std::string& u) { return withVersion(u, 1, 0); }, 0, ""},
        checkCase{"Version11", [](const std::string& u) { return withVersion(u, 1, 1); }, 0, ""},
        checkCase{"Version20", [](const std::string& u) { return withVersion(u, 2, 0); }, 0, ""},
        checkCase{"RequestId0",
                  [](const std::string& u) {
                    ipp_t* m = getPrinter(u);
                    // Overrides the 42 set by newRequest. The refusal still echoes the 0, since
                    // the test compares the answer's id with the one sent.
                    ippSetRequestId(m, 0);
                    return m;
                  },
                  0x0400, "Bad request-id 0."},
        checkCase{"NoAttributes", [](const std::string&) { return bare({}); }, 0x0400, "No attributes in request."},
        checkCase{"GroupsOutOfOrder",
                  [](const std::string& u) { return withGroups(u, {IPP_TAG_PRINTER, IPP_TAG_JOB}); }, 0x0400,
                  "Attribute groups are out of order (2 < 4)."},
        checkCase{"JobGroupsWithSeparator",
                  [](const std::string& u) { return withGroups(u, {IPP_TAG_JOB, IPP_TAG_ZERO, IPP_TAG_JOB}); }, 0,
                  ""},
        checkCase{"LanguageBeforeCharset",
                  [](const std::string& u) { return bare({language(), charset("utf-8"), uriAttribute("printer-uri", u)}); },
                  0x0400, "Missing required attributes."},
        checkCase{"CharsetInCapitals",
                  [](const std::string& u) { return bare({charset("utf-8"), language(), uriAttribute("printer-uri", u)}); },
                  0, "", upperCaseCharset},
        checkCase{"UsAscii",
                  [](const std::string& u) { return bare({charset("us-ascii"), language(), uriAttribute("printer-uri", u)}); },
                  0, ""},
        checkCase{"OtherCharset",
                  [](const std::string& u) {
                    // The library writes this charset in small letters. The edit below puts the
                    // capitals back, so that the message can be seen to quote the name exactly as
                    // the client sent it.
                    return bare({charset("ISO-8859-1"), language(), uriAttribute("printer-uri", u)});
                  },
                  0x0400, "Unsupported character set \"ISO-8859-1\".",
                  [](std::string& bytes) {
                    // Both spellings are ten bytes long, so the length field in front of the value
                    // still holds.
                    const size_t at = bytes.find("iso-8859-1");
                    if (at != std::string::npos) bytes.replace(at, 10, "ISO-8859-1");
                  }},
        checkCase{"NoLanguage",
                  [](const std::string& u) { return bare({charset("utf-8"), uriAttribute("printer-uri", u)}); }, 0x0400,
                  "Missing required attributes."},
        checkCase{"NoTarget", [](const std::string&) { return bare({charset("utf-8"), language()}); }, 0x0400,
                  "Missing required attributes."},
        checkCase{"UnknownPrinter",
                  [](const std::string&) { return getPrinter("ipp://127.0.0.1:6631/printer/no-such-uuid"); }, 0x0406,
                  "printer-uri ipp://127.0.0.1:6631/printer/no-such-uuid not found."},
        checkCase{"PrinterURIBeforeJobURI",
                  [](const std::string& u) {
                    // The job-uri comes first and names a printer that does not exist, yet the
                    // request succeeds: the printer-uri decides which printer is meant, wherever
                    // it stands.
                    return bare({charset("utf-8"), language(), uriAttribute("job-uri", "ipp://h/printer/none/3"),
                                 uriAttribute("printer-uri", u)});
                  },
                  0, ""},
        // A job-uri alone names its printer.
        checkCase{"JobURIAlone",
                  [](const std::string& u) {
                    // The printer is found from the part before "/3". No job 3 is stored, which
                    // does not matter here because the operation asks for printer attributes.
                    return bare({charset("utf-8"), language(), uriAttribute("job-uri", u + "/3")});
                  },
                  0, ""},
        checkCase{"JobURIOfNoPrinter",
                  [](const std::string&) {
                    // With no printer-uri to fall back on, the unknown printer is an error, and
                    // the message names the attribute that was used.
                    return bare({charset("utf-8"), language(), uriAttribute("job-uri", "ipp://h/printer/none/3")});
                  },
                  0x0406, "job-uri ipp://h/printer/none/3 not found."},
        checkCase{"PrintURI", [](const std::string& u) { return newRequest(0x0005, u); }, 0x0501,
                  "Operation not supported."}),
    [](const ::testing::TestParamInfo<checkCase>& info) { return std::string(info.param.name); });

// A second operation group is more than the IPP library decodes: the
// reception's 400, and the connection closes.
TEST_F(dispatch, SecondOperationGroupIsUndecodable) {
  // Calls roundTrip directly because exchange insists on HTTP 200. Unlike the refusals in the
  // table above, this one is an HTTP error without an IPP answer, and the connection does not
  // survive it.
  answer a = roundTrip(*link, post(encode(withGroups(uriOf(row), {IPP_TAG_PRINTER, IPP_TAG_OPERATION}))));
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(closesSoon(*link));
}

// The printer-group names of an answer, in order.
std::vector<std::string> printerNames(ipp_t* message) {
  std::vector<std::string> found;
  // Separators have no name, so the name is tested before it is turned into a string.
  for (ipp_attribute_t* a = ippFirstAttribute(message); a; a = ippNextAttribute(message))
    if (ippGetName(a) && ippGetGroupTag(a) == IPP_TAG_PRINTER) found.push_back(ippGetName(a));
  return found;
}

bool holds(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(dispatch, RequestedAttributes) {
  // The answer to a request without a list serves as the baseline: the "all" cases below are
  // compared with it name by name and in order.
  ipp_t* everything = exchange(getPrinter(uriOf(row)));
  const std::vector<std::string> all = printerNames(everything);
  ippDelete(everything);
  ASSERT_TRUE(holds(all, "printer-name"));
  ASSERT_TRUE(holds(all, "media-supported"));
  // No list is "all", which leaves the media database to those who name it.
  ASSERT_FALSE(holds(all, "media-col-database"));

  // With `everything` set, the answer must equal the baseline plus the names in `present`.
  // Otherwise `present` and `absent` are just samples, and other names in the answer are not
  // checked.
  struct testCase {
    std::vector<const char*> requested;
    std::vector<const char*> present;
    std::vector<const char*> absent;
    bool everything;
  } cases[] = {
      {{"all"}, {}, {}, true},
      // "all" wins over whatever is named beside it; the database comes too.
      {{"all", "media-col-database"}, {"media-col-database"}, {}, true},
      {{"printer-name", "all"}, {}, {}, true},
      {{"printer-description", "media-col-default"},
       {"printer-name", "printer-state", "operations-supported", "media-col-default"},
       {"media-supported", "copies-default"},
       false},
      {{"job-template"}, {"media-supported", "copies-default", "sides-supported"}, {"printer-name"}, false},
      {{"printer-defaults"}, {"copies-default", "media-col-default"}, {"media-supported", "printer-name"}, false},
      {{"printer-name"}, {"printer-name"}, {"printer-state"}, false},
      {{"no-such-attribute"}, {}, {"printer-name"}, false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.requested.front());
    ipp_t* m = getPrinter(uriOf(row));
    addKeywords(m, "requested-attributes", c.requested);
    ipp_t* got = exchange(m);
    // A name that the printer does not know is no error: the status is still 0 and the attribute
    // is simply not there.
    EXPECT_EQ(ippGetStatusCode(got), 0);
    const std::vector<std::string> found = printerNames(got);
    ippDelete(got);
    if (c.everything) {
      // For {"all", "media-col-database"} the baseline gains that one name. For plain "all" and
      // for {"printer-name", "all"} `present` is empty, so the answer has to match the baseline
      // exactly, with no attribute sent twice.
      std::vector<std::string> expected = all;
      // The set keeps the database just before media-col-default.
      for (const char* name : c.present)
        expected.insert(std::find(expected.begin(), expected.end(), "media-col-default"), name);
      EXPECT_EQ(found, expected);
      continue;
    }
    for (const char* name : c.present) EXPECT_TRUE(holds(found, name)) << name;
    for (const char* name : c.absent) EXPECT_FALSE(holds(found, name)) << name;
  }
}

// Complements the sampled checks above: here the whole list of names is compared, and the value
// has to be the one in the printer's own attribute set.
TEST_F(dispatch, OnlyTheNamedAttributeComesBack) {
  ipp_t* m = getPrinter(uriOf(row));
  addKeywords(m, "requested-attributes", {"printer-name"});
  ipp_t* got = exchange(m);
  EXPECT_EQ(printerNames(got), std::vector<std::string>{"printer-name"});
  EXPECT_EQ(values(got, "printer-name"), values(airPrinter->attributeSet, "printer-name"));
  ippDelete(got);
}

// The job attributes of each job group, in order.
std::vector<std::vector<std::string>> jobGroups(ipp_t* message) {
  // Splits the attributes into groups by watching for a break. Anything outside the job group ends
  // the current one, including the separator that the library puts between two job groups in a
  // row. So job-id, job-uri, separator, job-id, job-uri gives two groups of two names.
  std::vector<std::vector<std::string>> groups;
  bool open = false;
  for (ipp_attribute_t* a = ippFirstAttribute(message); a; a = ippNextAttribute(message)) {
    if (ippGetGroupTag(a) != IPP_TAG_JOB) {
      open = false;
      continue;
    }
    if (!open) groups.emplace_back();
    open = true;
    groups.back().push_back(ippGetName(a));
  }
  return groups;
}

// `add` puts the job's target into a request that already carries the printer-uri. `mine` is the
// id of a job on that printer, `theirs` the id of one on the other printer.
struct jobCase {
  const char* name;
  std::function<void(ipp_t* m, const std::string& printerURI, int64_t mine, int64_t theirs)> add;
  bool found;
};

class jobIDs : public dispatch, public ::testing::WithParamInterface<jobCase> {};

TEST_P(jobIDs, GetJobAttributesFindsOnlyThisPrintersJob) {
  const jobCase& t = GetParam();
  // The ids are fixed because the job-uri cases spell out "/12". State 9 is IPP's completed, which
  // the answer is checked for below.
  stored_job_ptr mine = storeJob(row, 9, 12);
  stored_job_ptr theirs = storeJob(other, 5, 13);
  ipp_t* m = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, uriOf(row));
  t.add(m, airPrinter->printerURI, mine->oid, theirs->oid);
  // Never consulted: the answer's set is fixed.
  addKeywords(m, "requested-attributes", {"job-name"});
  ipp_t* got = exchange(m);
  // Another printer's job gets the same answer as a job that does not exist, and no job group at
  // all, so the answer does not reveal that the id is in use.
  if (!t.found) {
    EXPECT_EQ(ippGetStatusCode(got), 0x0406);
    EXPECT_EQ(statusMessage(got), "Job not found.");
    EXPECT_TRUE(jobGroups(got).empty());
  } else {
    EXPECT_EQ(ippGetStatusCode(got), 0);
    EXPECT_EQ(jobGroups(got),
              (std::vector<std::vector<std::string>>{{"job-id", "job-uri", "job-state", "job-state-reasons"}}));
    EXPECT_EQ(values(got, "job-id"), "12");
    EXPECT_EQ(values(got, "job-uri"), airPrinter->printerURI + "/12");
    EXPECT_EQ(values(got, "job-state"), "completed");
  }
  ippDelete(got);
}

void addJobID(ipp_t* m, int id) { ippAddInteger(m, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id); }
void addJobURI(ipp_t* m, const std::string& uri) {
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
}

// The URI cases show that the service compares more than the trailing number: the printer part has
// to match, and the host has to be the printer's own or a loopback name or address.
INSTANTIATE_TEST_SUITE_P(
    dispatch, jobIDs,
    ::testing::Values(
        jobCase{"JobID", [](ipp_t* m, const std::string&, int64_t mine, int64_t) { addJobID(m, mine); }, true},
        jobCase{"JobURI", [](ipp_t* m, const std::string& p, int64_t, int64_t) { addJobURI(m, p + "/12"); }, true},
        // The URI wins over the id.
        jobCase{"JobURIBeforeJobID",
                [](ipp_t* m, const std::string& p, int64_t, int64_t theirs) {
                  // The id 13 taken alone would be answered with not found, so success proves that
                  // the URI was used although it was added later.
                  addJobID(m, theirs);
                  addJobURI(m, p + "/12");
                },
                true},
        jobCase{"OtherPrintersJobID", [](ipp_t* m, const std::string&, int64_t, int64_t theirs) { addJobID(m, theirs); },
                false},
        jobCase{"OtherPrintersJobURI",
                [](ipp_t* m, const std::string& p, int64_t, int64_t) {
                  // Cuts the printer's URI after its last slash and puts the other printer's uuid
                  // there. Job 12 does exist, but on the first printer, so the pair does not
                  // match.
                  addJobURI(m, p.substr(0, p.rfind('/') + 1) + "9b2d-other/12");
                },
                false},
        jobCase{"JobURIByLocalhost",
                [](ipp_t* m, const std::string& p, int64_t, int64_t) {
                  addJobURI(m, "ipp://localhost:6631" + p.substr(p.find("/printer/")) + "/12");
                },
                true},
        jobCase{"JobURIByLoopbackAddresses",
                [](ipp_t* m, const std::string& p, int64_t, int64_t) {
                  addJobURI(m, "ipp://127.0.0.1:6631" + p.substr(p.find("/printer/")) + "/12");
                },
                true},
        jobCase{"JobURIByIPv6Loopback",
                [](ipp_t* m, const std::string& p, int64_t, int64_t) {
                  addJobURI(m, "ipp://[::1]:6631" + p.substr(p.find("/printer/")) + "/12");
                },
                true},
        jobCase{"URIOfAnotherHost",
                [](ipp_t* m, const std::string&, int64_t, int64_t) {
                  // Path and number are those of the job that the other cases find; the foreign
                  // host alone makes it not found.
                  addJobURI(m, "ipp://elsewhere:6631/printer/7a1c-dispatch/12");
                },
                false},
        jobCase{"URIWithoutNumber",
                [](ipp_t* m, const std::string& p, int64_t, int64_t) { addJobURI(m, p + "/x12"); }, false},
        jobCase{"URIWithHugeNumber",
                [](ipp_t* m, const std::string& p, int64_t, int64_t) {
                  // Far more than 64 bits can hold. It has to count as no job, and not wrap or
                  // clamp to an id that might exist.
                  addJobURI(m, p + "/99999999999999999999999999");
                },
                false},
        jobCase{"JobID0", [](ipp_t* m, const std::string&, int64_t, int64_t) { addJobID(m, 0); }, false},
        jobCase{"UnknownJobID", [](ipp_t* m, const std::string&, int64_t, int64_t) { addJobID(m, 4711); }, false},
        jobCase{"NoJobNamed", [](ipp_t*, const std::string&, int64_t, int64_t) {}, false}),
    [](const ::testing::TestParamInfo<jobCase>& info) { return std::string(info.param.name); });

// Without an access list: the device that sent the job, or an
// administrator on this computer (root, lpadmin); a name proves nothing.
// A job that has ended cannot be canceled.
TEST_F(dispatch, CancelJobNeedsTheSendingDeviceOrAnAdministrator) {
  struct testCase {
    const char* name;
    const char* requestingUser;  // null: none sent
    std::string deviceAddress;   // of the stored job
    long long peerUid;           // of the requesting connection; -1 another computer
    int state;
    bool otherPrinter;
    int jobID;                   // -1: the stored job's
    int status;
  } cases[] = {
      {"ByNameFromAnotherHost", "alice", "192.0.2.9", -1, 5, false, -1, 0x0401},
      {"ByNameFromAnAccount", "alice", "192.0.2.9", 65534, 5, false, -1, 0x0401},
      {"FromTheSendingDevice", nullptr, "127.0.0.1", -1, 5, false, -1, 0},
      {"ByRoot", nullptr, "192.0.2.9", 0, 5, false, -1, 0},
      {"NoNameOtherDevice", nullptr, "192.0.2.9", -1, 5, false, -1, 0x0401},
      {"Completed", nullptr, "127.0.0.1", -1, 9, false, -1, 0x0404},
      {"Canceled", nullptr, "127.0.0.1", -1, 7, false, -1, 0x0404},
      {"OtherPrintersJob", "alice", "127.0.0.1", -1, 5, true, -1, 0x0406},
      {"JobID0", "alice", "127.0.0.1", -1, 5, false, 0, 0x0406},
      {"UnknownJob", "alice", "127.0.0.1", -1, 5, false, 4711, 0x0406},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves all the cases, so the uid is set anew each time; otherwise the root
    // uid of one case would carry over to the next.
    link->service->peerUid = c.peerUid;
    // Jobs pile up over the cases, so each one addresses its own job by the id it got on saving.
    stored_job_ptr j = storeJob(c.otherPrinter ? other : row, c.state, 0, "alice", c.deviceAddress);
    ipp_t* m = newRequest(IPP_OP_CANCEL_JOB, uriOf(row));
    // A negative `jobID` means the stored job. 0 cannot serve as that mark, because it is itself a
    // value under test.
    addJobID(m, c.jobID < 0 ? static_cast<int>(j->oid) : c.jobID);
    if (c.requestingUser)
      ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, c.requestingUser);
    ipp_t* got = exchange(m);
    EXPECT_EQ(ippGetStatusCode(got), c.status) << statusMessage(got);
    ippDelete(got);
  }
}

TEST_F(dispatch, GetJobsByWhichJobsAndLimit) {
  // Ten entries, so that the states 3 to 9 can be used as indexes directly. The jobs are stored in
  // order of state, so their expected order in a listing is the same.
  std::vector<int64_t> ids(10, 0);  // by state
  for (int state = 3; state <= 9; ++state) ids[state] = storeJob(row, state)->oid;
  storeJob(other, 3);  // never listed here
  // Turns states into the id strings expected in the answer. It reads `ids`, so the loop above has
  // to have run before the table below is built.
  auto listed = [&](std::initializer_list<int> states) {
    std::vector<std::string> out;
    for (int s : states) out.push_back(std::to_string(ids[s]));
    return out;
  };
  struct testCase {
    const char* which;  // null: not sent
    int limit;          // 0: not sent
    std::vector<std::string> jobs;
  } cases[] = {
      {nullptr, 0, listed({3, 4, 5, 6})},
      {"not-completed", 0, listed({3, 4, 5, 6})},
      {"completed", 0, listed({7, 8, 9})},
      {"all", 0, listed({3, 4, 5, 6, 7, 8, 9})},
      {"pending", 0, listed({3})},
      {"pending-held", 0, listed({4})},
      {"processing", 0, listed({5})},
      {"processing-stopped", 0, listed({6})},
      {"canceled", 0, listed({7})},
      {"aborted", 0, listed({8})},
      {"all", 2, listed({3, 4})},
      {nullptr, 1, listed({3})},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.which ? c.which : "(none)") + " limit " + std::to_string(c.limit));
    ipp_t* m = newRequest(IPP_OP_GET_JOBS, uriOf(row));
    if (c.which) addKeywords(m, "which-jobs", {c.which});
    // The limit cuts the list from its end: "all" with 2 keeps the jobs of states 3 and 4, the
    // first two stored.
    if (c.limit) ippAddInteger(m, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", c.limit);
    ipp_t* got = exchange(m);
    EXPECT_EQ(ippGetStatusCode(got), 0);
    std::vector<std::string> jobs;
    // Collected before the loop below, because both walk the message through the position it
    // stores; calling jobGroups inside that loop would upset ippFindNextAttribute.
    const auto groups = jobGroups(got);
    for (ipp_attribute_t* a = ippFindAttribute(got, "job-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(got, "job-id", IPP_TAG_INTEGER))
      jobs.push_back(std::to_string(ippGetInteger(a, 0)));
    EXPECT_EQ(jobs, c.jobs);
    // There is one group per job, so an empty listing has no job group either.
    EXPECT_EQ(groups.size(), c.jobs.size());
    for (const auto& g : groups) EXPECT_EQ(g, (std::vector<std::string>{"job-id", "job-uri"}));
    ippDelete(got);
  }
}

TEST_F(dispatch, GetJobsListsWhatIsRequested) {
  storeJob(row, 5);
  // The names come back in the order of the job's own set, not of the request: asking for
  // job-state and then job-name yields job-name first.
  struct testCase {
    std::vector<const char*> requested;  // empty: not sent
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"job-id", "job-uri"}},
      {{"job-state", "job-name"}, {"job-name", "job-state"}},
      {{"job-description"}, {"job-id", "job-name", "job-originating-user-name", "job-printer-uri", "job-uri",
                             "time-at-creation", "job-printer-up-time", "job-state", "job-state-reasons",
                             "time-at-completed", "time-at-processing"}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.requested.empty() ? "(none)" : c.requested.front());
    ipp_t* m = newRequest(IPP_OP_GET_JOBS, uriOf(row));
    // An empty list means that the attribute is left out, which gives the default pair of job-id
    // and job-uri.
    if (!c.requested.empty()) addKeywords(m, "requested-attributes", c.requested);
    ipp_t* got = exchange(m);
    EXPECT_EQ(ippGetStatusCode(got), 0);
    const auto groups = jobGroups(got);
    // Stops the test here if there is no group, since the next line reads the first one.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], c.names);
    ippDelete(got);
  }
}

TEST_F(dispatch, GetJobsOfMyJobsListsTheRequestersOnly) {
  // No which-jobs is sent, so the default of unfinished jobs applies; the states 5 and 3 both fall
  // under it, and the user name alone decides what is listed.
  const int64_t alices = storeJob(row, 5, 0, "alice")->oid;
  storeJob(row, 5, 0, "bob");
  const int64_t alicesSecond = storeJob(row, 3, 0, "alice")->oid;
  struct testCase {
    const char* requester;  // null: none sent
    std::vector<int64_t> jobs;
  } cases[] = {
      {"alice", {alices, alicesSecond}},
      {"not-alice", {}},
      {nullptr, {}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.requester ? c.requester : "(none)");
    ipp_t* m = newRequest(IPP_OP_GET_JOBS, uriOf(row));
    // Without a name the service cannot tell whose jobs are meant, and the expected answer is an
    // empty list with status 0, not everybody's jobs.
    if (c.requester) ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, c.requester);
    ippAddBoolean(m, IPP_TAG_OPERATION, "my-jobs", 1);
    ipp_t* got = exchange(m);
    EXPECT_EQ(ippGetStatusCode(got), 0);
    std::vector<int64_t> jobs;
    for (ipp_attribute_t* a = ippFindAttribute(got, "job-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(got, "job-id", IPP_TAG_INTEGER))
      jobs.push_back(ippGetInteger(a, 0));
    EXPECT_EQ(jobs, c.jobs);
    ippDelete(got);
  }
}

TEST_F(dispatch, GetJobsRefusesAnUnknownWhichJobs) {
  ipp_t* m = newRequest(IPP_OP_GET_JOBS, uriOf(row));
  addKeywords(m, "which-jobs", {"fetchable"});
  ipp_t* got = exchange(m);
  // 0x040B is IPP's status for attributes or values that are not supported. The answer also has to
  // return the refused attribute with its value in the unsupported group, so the client can see
  // what was turned down.
  EXPECT_EQ(ippGetStatusCode(got), 0x040B);
  ipp_attribute_t* refused = ippFindAttribute(got, "which-jobs", IPP_TAG_KEYWORD);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ippGetGroupTag(refused), IPP_TAG_UNSUPPORTED_GROUP);
  EXPECT_STREQ(ippGetString(refused, 0, nullptr), "fetchable");
  ippDelete(got);
}

}  // namespace
