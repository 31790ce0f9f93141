// The real program announces every enabled printer through the loopback
// Avahi daemon, follows sharing switches and deletions, and never shares a
// queue that leads back to one of its own printers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "integration/observer.h"
#include "integration/service_process.h"
#include "platform/dnssd/dnssd_support.h"
#include "service/cups_queues.h"

namespace {

using dnssdtest::browsed;

// Runs the service program once for the whole suite and compares three views of its printers: the
// rows it reports over an observing link, what avahi-browse shows, and its log. Each test opens
// its own link, starts observing and waits for the test queues' rows, which the link collects in a
// map. The tests then take display names and uuids from those rows, change printers through the
// link or queues through lpadmin, and look for the effect in the announcements. Since the program
// outlives a single test, a change to a printer or queue carries over to the next one.
constexpr int port = integration::servicePort;
const char* const universal = "_universal._sub._ipp._tcp";
const char* const ipp = "_ipp._tcp";
const std::vector<std::string> testQueues = {"pressbridge-color", "pressbridge-mono", "pressbridge-stopped"};
const std::string loopByURI = "pressbridge-loop-ipp";
const std::string loopByName = "pressbridge-loop-dnssd";
const std::string control = "pressbridge-loop-control";

// Letters, digits and "-._~" stay as they are and every other byte becomes % and two hex digits,
// so "a b" gives "a%20b". The loop variable is unsigned because isalnum must not get a negative
// value, as a UTF-8 byte in a signed char would be.
std::string percentEscaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing null; an unsigned char never needs a
      // third digit.
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// The TXT keys of a resolved line, in the record's order (avahi-browse
// lists them last first).
std::vector<std::string> txtKeys(const std::string& line) {
  std::vector<std::string> keys;
  size_t at = 0;
  while ((at = line.find('"', at)) != std::string::npos) {
    const size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    const std::string entry = line.substr(at + 1, end - at - 1);
    // Inserting at the front undoes the reversed listing: "b=2" "a=1" gives a, b. An entry without
    // "=" is kept whole, as substr then runs to its end.
    keys.insert(keys.begin(), entry.substr(0, entry.find('=')));
    // Steps past the closing quote, which would otherwise be taken as the opening of the next
    // entry.
    at = end + 1;
  }
  return keys;
}

// The order counts as much as the keys, because the test compares whole vectors. "product" and
// "ty" need both a make and a model, "air" a non-empty acl, and "note" a location.
std::vector<std::string> expectedKeys(const Json::Value& row) {
  std::vector<std::string> keys = {"txtvers", "qtotal", "priority", "Color",   "Duplex", "Copies", "Staple",
                                   "Collate", "Punch",  "Bind",     "Sort",    "Scan",   "UUID"};
  if (!row["make"].asString().empty() && !row["model"].asString().empty()) {
    keys.push_back("product");
    keys.push_back("ty");
  }
  if (!row["acl"].empty()) keys.push_back("air");
  for (const char* k : {"URF", "pdl", "rp", "adminurl"}) keys.push_back(k);
  if (!row["location"].asString().empty()) keys.push_back("note");
  return keys;
}

// The program and its start result are shared by the suite, while rows and link are new for each
// test. Where Avahi is not confined to loopback, the program is never created, so teardown has to
// cope with a null pointer.
class airprintService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!dnssdtest::whyNotLoopbackOnly().empty()) return;
    // Queues left by an interrupted run must go before the program starts, or it would meet them
    // in its first pass.
    for (const std::string& q : {loopByURI, loopByName, control}) cupstest::removeQueue(q);
    program = std::make_unique<integration::serviceProcess>();
    started = program->start();
  }
  static void TearDownTestSuite() {
    program.reset();
    for (const std::string& q : {loopByURI, loopByName, control}) cupstest::removeQueue(q);
  }
  void SetUp() override {
    PB_SKIP_UNLESS_LOOPBACK_AVAHI();
    ASSERT_TRUE(started) << program->logText();
    ASSERT_TRUE(link.connect());
    // Takes request id 1, so the tests number their own calls from 2.
    ASSERT_TRUE(call(R"({"method":"observe","params":[true],"id":1})", 1)) << program->logText();
    ASSERT_TRUE(waitForRows(testQueues)) << program->logText();
  }
  void TearDown() override {
    if (program) {
      // Checked after each test, so that a crash is reported by the test during which it happened.
      EXPECT_TRUE(program->running()) << program->logText();
    }
  }

  bool call(const std::string& request, int id) { return link.call(request, id); }
  bool waitForRows(const std::vector<std::string>& names) { return link.waitForRows(names); }
  bool updatePrinter(const Json::Value& row, int id) { return link.updatePrinter(row, id); }

  static inline std::unique_ptr<integration::serviceProcess> program;
  static inline bool started = false;
  std::map<std::string, Json::Value> rows;
  // Holds a reference to rows and so is declared after it: the map is built first and destroyed
  // last.
  integration::observer link{rows};
};

TEST_F(airprintService, AnnouncesEveryEnabledPrinter) {
  for (const std::string& q : testQueues) {
    SCOPED_TRACE(q);
    const Json::Value& row = rows.at(q);
    ASSERT_TRUE(row["enabled"].asBool());
    const std::string name = browsed(row["displayName"].asString());
    // A program that ran before may still be announced under the same name
    // for a moment, with its own uuid: wait for ours.
    const std::string rp = "\"rp=printer/" + row["uuid"].asString() + "\"";
    std::string lines;
    for (int i = 0; i < 20; ++i) {
      lines = dnssdtest::waitFor(universal, name, true);
      if (lines.find(rp) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(lines.empty()) << "not announced as " << name;
    EXPECT_NE(lines.find(";6631;"), std::string::npos) << lines;
    EXPECT_NE(lines.find(rp), std::string::npos) << lines;
    // The output can hold several records, so the one with our uuid is cut out: back to the
    // preceding newline, or to the start of the text when there is none.
    const size_t ours = lines.rfind('\n', lines.find(rp));
    const std::string line = lines.substr(ours == std::string::npos ? 0 : ours + 1);
    EXPECT_EQ(txtKeys(line.substr(0, line.find('\n'))), expectedKeys(row)) << lines;
    // The page's address names the host the announcement resolves to (the
    // seventh field of a resolved line), not the bare computer name.
    size_t field = 0;
    // Stops at the sixth semicolon of "=;interface;protocol;name;type;domain;host;...", so the
    // host lies between it and the next one.
    for (int i = 0; i < 6 && field != std::string::npos; ++i) field = line.find(';', field + 1);
    ASSERT_NE(field, std::string::npos) << line;
    const std::string host = line.substr(field + 1, line.find(';', field + 1) - field - 1);
    EXPECT_NE(host.find(".local"), std::string::npos) << line;
    EXPECT_NE(line.find("\"adminurl=http://" + host + ":6631/printer/" + row["uuid"].asString() + "\""),
              std::string::npos)
        << line;
    EXPECT_FALSE(dnssdtest::waitFor(ipp, name, true).empty());
  }
}

TEST_F(airprintService, SharingSwitchAndDeletion) {
  // A copy, since the edited row is sent back whole and the observed one should change only
  // through the link.
  Json::Value mono = rows.at("pressbridge-mono");
  const std::string name = browsed(mono["displayName"].asString());
  mono["enabled"] = false;
  ASSERT_TRUE(updatePrinter(mono, 2));
  EXPECT_EQ(dnssdtest::waitFor(universal, name, false), "") << "still announced after sharing was switched off";
  mono["enabled"] = true;
  ASSERT_TRUE(updatePrinter(mono, 3));
  EXPECT_FALSE(dnssdtest::waitFor(universal, name, true).empty()) << "not announced again";

  // A desktop program's printer comes and goes with its row.
  Json::Value desk;
  // Adding the process id to a twelve-digit number keeps the last uuid group at twelve digits:
  // 4321 gives 100000004321.
  desk["uuid"] = "9d0c3b1e-0000-4000-8000-" + std::to_string(100000000000 + getpid());
  desk["name"] = "pressbridge-desk";
  desk["displayName"] = "pb-desk-" + std::to_string(getpid());
  desk["action"] = 0;
  desk["enabled"] = true;
  ASSERT_TRUE(updatePrinter(desk, 4));
  EXPECT_FALSE(dnssdtest::waitFor(universal, browsed(desk["displayName"].asString()), true).empty());
  Json::Value request;
  request["method"] = "removePrinter";
  request["params"].append(desk);
  request["id"] = 5;
  ASSERT_TRUE(call(Json::FastWriter().write(request), 5));
  EXPECT_EQ(dnssdtest::waitFor(ipp, browsed(desk["displayName"].asString()), false), "");
}

TEST_F(airprintService, QueuesOnOwnPrintersAreNotShared) {
  const Json::Value& mono = rows.at("pressbridge-mono");
  const std::string uuid = mono["uuid"].asString();
  const std::string ppd = cupstest::sourcePath("tests/service/setup_fixtures/sizes-twice.ppd");
  std::string out;
  ASSERT_EQ(runCommand({"lpadmin", "-p", loopByURI, "-v", "ipp://localhost:6631/printer/" + uuid, "-P", ppd}, "", &out),
            0)
      << out;
  // The same printer reached by its service name instead of host and port; the name is escaped
  // because a display name may contain spaces, which a URI cannot.
  const std::string byName =
      "dnssd://" + percentEscaped(mono["displayName"].asString()) + "._ipp._tcp.local./?uuid=" + uuid;
  ASSERT_EQ(runCommand({"lpadmin", "-p", loopByName, "-v", byName, "-P", ppd}, "", &out), 0) << out;
  // A queue made after them shows that a pass has seen them all.
  ASSERT_TRUE(cupstest::addQueue(control, ppd));
  ASSERT_TRUE(waitForRows({control})) << program->logText();
  // Absence proves something only now that the later control queue has its row.
  EXPECT_FALSE(rows.count(loopByURI));
  EXPECT_FALSE(rows.count(loopByName));
  std::string announced;
  runCommand({"timeout", "10", "avahi-browse", "-pt", ipp}, "", &announced);
  EXPECT_EQ(announced.find(browsed(loopByURI)), std::string::npos) << announced;
  EXPECT_EQ(announced.find(browsed(loopByName)), std::string::npos) << announced;
  // Each told once.
  const std::string log = program->logText();
  for (const std::string& queue : {loopByURI, loopByName}) {
    const std::string line = "not sharing '" + queue + "': it prints to this service";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    // The search resumes one character after the first match, so any hit is a second message for
    // the same queue.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << line;
  }
  cupstest::removeQueue(control);
}

}  // namespace
