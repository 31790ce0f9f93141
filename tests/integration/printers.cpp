// The real program shares the CUPS queues and follows their changes: a
// desktop program's observing link sees every row come, change and go.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "integration/service_process.h"
#include "service/cups_queues.h"

namespace {

constexpr int port = integration::servicePort;

// Queues of this test, on a small PPD and the monochrome test printer.
bool addQueue(const std::string& name) {
  return cupstest::addQueue(name, cupstest::sourcePath("tests/service/setup_fixtures/sizes-twice.ppd"));
}
using cupstest::removeQueue;

const std::string added = "pressbridge-s3-added";
const std::string renamed = "pressbridge-s3-renamed";

// What an observing link has heard, by printer name.
struct heard {
  std::map<std::string, Json::Value> updated;  // the last printersWereUpdated of each
  std::map<std::string, int> updates;
  std::map<std::string, int> removals;

  void take(const Json::Value& message) {
    const std::string method = message["method"].asString();
    for (const auto& p : message["params"][0]) {
      const std::string name = p["name"].asString();
      if (method == "printersWereUpdated") {
        updated[name] = p;
        ++updates[name];
      } else if (method == "printersWereRemoved") {
        ++removals[name];
      }
    }
  }
};

class printerSharing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    removeQueue(added);
    removeQueue(renamed);
    program = std::make_unique<integration::serviceProcess>();
    started = program->start();
  }
  static void TearDownTestSuite() {
    program.reset();
    removeQueue(added);
    removeQueue(renamed);
  }
  void SetUp() override {
    ASSERT_TRUE(started) << program->logText();
    ASSERT_TRUE(link.connect("127.0.0.1", port));
    // Verbose, so that the log shows every set-up pass.
    link.send(std::string(R"({"method":"saveAttributes","params":[{"logLevel":10}],"id":1})"));
    link.send(std::string(R"({"method":"observe","params":[true],"id":2})"));
    ASSERT_TRUE(waitFor([] { return true; }, 2, 5));
  }
  void TearDown() override { EXPECT_TRUE(program->running()) << program->logText(); }

  // Reads messages until done() holds (checked after each) or the time is
  // up; stops early at the reply with the given id when one is named.
  bool waitFor(const std::function<bool()>& done, int replyID = -1, int seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool replied = replyID < 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (replied && done()) return true;
      auto m = link.next(200);
      if (!m) continue;
      if (m->isMember("method")) news.take(*m);
      if (!replied && (*m)["id"] == replyID) replied = true;
    }
    return replied && done();
  }

  // The printer table as a new observer receives it, by name.
  std::map<std::string, Json::Value> table() {
    rpctest::client other;
    std::map<std::string, Json::Value> rows;
    if (!other.connect("127.0.0.1", port)) return rows;
    other.send(std::string(R"({"method":"observe","params":[true],"id":7})"));
    for (;;) {
      auto m = other.next();
      if (!m) break;
      if ((*m)["method"] == "printersWereUpdated")
        for (const auto& p : (*m)["params"][0]) {
          const std::string name = p["name"].asString();
          // A name twice would be two rows for one queue.
          rows[rows.count(name) ? "duplicate " + name : name] = p;
        }
      if ((*m)["id"] == 7) break;
    }
    return rows;
  }

  size_t passesLogged() const { return maintest::count(program->logText(), "enumerating windows printers"); }

  static inline std::unique_ptr<integration::serviceProcess> program;
  static inline bool started = false;
  rpctest::client link;
  heard news;
};

TEST_F(printerSharing, everyTestQueueBecomesARowAndIsAnnounced) {
  const std::vector<std::string> queues = {"pressbridge-color", "pressbridge-mono", "pressbridge-stopped"};
  ASSERT_TRUE(waitFor([&] {
    for (const auto& q : queues)
      if (!news.updated.count(q)) return false;
    return true;
  })) << program->logText();
  const auto rows = table();
  for (const auto& q : queues) {
    SCOPED_TRACE(q);
    ASSERT_TRUE(rows.count(q));
    EXPECT_FALSE(rows.count("duplicate " + q));
    const Json::Value& row = rows.at(q);
    EXPECT_EQ(row["uuid"], news.updated[q]["uuid"]);
    EXPECT_EQ(row["displayName"].asString().rfind("\xEE\x85\x8E" + q + " @ ", 0), 0u);
    EXPECT_EQ(row["action"].asInt(), 2);
    EXPECT_EQ(row["actionParam"].asString(), q);
    EXPECT_TRUE(row["autoCreated"].asBool());
    // The five formats of a shared printer; a row read back also names
    // "image/pwg-raster" after them.
    const std::vector<std::string> five = {"application/octet-stream", "application/pdf", "image/jpeg", "image/png",
                                           "image/urf"};
    ASSERT_GE(row["formats"].size(), 5u);
    for (Json::ArrayIndex i = 0; i < five.size(); ++i) EXPECT_EQ(row["formats"][i].asString(), five[i]);
    EXPECT_GE(row["media"].size(), 1u);
    for (const auto& m : row["media"]) EXPECT_GE(m["margins"].size(), 1u) << m["name"];
    EXPECT_EQ(row["uuid"].asString().size(), 36u);
  }
  EXPECT_EQ(rows.at("pressbridge-color")["color"].asInt(), 9);
  EXPECT_EQ(rows.at("pressbridge-color")["duplex"].asInt(), 9);
  EXPECT_EQ(rows.at("pressbridge-mono")["color"].asInt(), 0);
  EXPECT_EQ(rows.at("pressbridge-stopped")["state"].asInt(), 4);
  EXPECT_EQ(rows.at("pressbridge-stopped")["reasons"].asInt(), 0x1000);
  EXPECT_EQ(rows.at("pressbridge-mono")["state"].asInt(), 3);
  EXPECT_FALSE(rows.count("pressbridge-fax"));
}

TEST_F(printerSharing, queueChangesReachTheTable) {
  // Added.
  ASSERT_TRUE(addQueue(added));
  ASSERT_TRUE(waitFor([&] { return news.updated.count(added) > 0; })) << program->logText();
  const std::string firstUUID = news.updated[added]["uuid"].asString();
  EXPECT_EQ(table().count(added), 1u);

  // Renamed: the old name goes, the new one comes with a uuid of its own.
  removeQueue(added);
  ASSERT_TRUE(addQueue(renamed));
  ASSERT_TRUE(waitFor([&] { return news.removals.count(added) && news.updated.count(renamed); }))
      << program->logText();
  EXPECT_NE(news.updated[renamed]["uuid"].asString(), firstUUID);
  auto rows = table();
  EXPECT_FALSE(rows.count(added));
  ASSERT_TRUE(rows.count(renamed));
  EXPECT_EQ(rows[renamed]["state"].asInt(), 3);

  // Stopped and started again.
  ASSERT_EQ(runCommand({"cupsdisable", renamed}), 0);
  ASSERT_TRUE(waitFor([&] { return news.updated[renamed]["state"].asInt() == 4; })) << program->logText();
  EXPECT_EQ(news.updated[renamed]["reasons"].asInt(), 0x1000);
  EXPECT_EQ(table()[renamed]["reasons"].asInt(), 0x1000);
  ASSERT_EQ(runCommand({"cupsenable", renamed}), 0);
  ASSERT_TRUE(waitFor([&] { return news.updated[renamed]["state"].asInt() == 3; })) << program->logText();
  EXPECT_EQ(news.updated[renamed]["reasons"].asInt(), 0);

  // A change that concerns no shared value: a pass runs and stores nothing.
  const int updatesBefore = news.updates[renamed];
  const size_t passesBefore = passesLogged();
  ASSERT_EQ(runCommand({"lpadmin", "-p", renamed, "-D", "a new description"}), 0);
  waitFor([&] { return passesLogged() > passesBefore; });
  waitFor([] { return false; }, -1, 3);
  EXPECT_GT(passesLogged(), passesBefore) << "the change was not noticed";
  EXPECT_EQ(news.updates[renamed], updatesBefore);

  // Deleted.
  removeQueue(renamed);
  ASSERT_TRUE(waitFor([&] { return news.removals.count(renamed) > 0; })) << program->logText();
  EXPECT_FALSE(table().count(renamed));
}

// cupsd holds only so many subscriptions (100 by default), and the program
// ends without its destructors: one that left its own behind at each stop
// would, started often, stop hearing of queue changes.
TEST(programStop, EndsItsPrintServerSubscriptions) {
  const std::set<int> before = cupstest::subscriptionIds();
  integration::serviceProcess program;
  ASSERT_TRUE(program.start()) << program.logText();
  // Rows come from the first set-up pass, which runs once the program
  // holds its subscriptions.
  rpctest::client link;
  ASSERT_TRUE(link.connect("127.0.0.1", port));
  link.send(std::string(R"({"method":"observe","params":[true],"id":1})"));
  bool rows = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!rows && std::chrono::steady_clock::now() < deadline)
    if (auto m = link.next(200)) rows = (*m)["method"] == "printersWereUpdated" && !(*m)["params"][0].empty();
  ASSERT_TRUE(rows) << program.logText();
  const std::set<int> ours = cupstest::subscriptionsSince(before);
  ASSERT_FALSE(ours.empty()) << program.logText();
  ASSERT_TRUE(program.stop()) << program.logText();
  for (int id : cupstest::subscriptionIds())
    EXPECT_FALSE(ours.count(id)) << "subscription " << id << " outlived the program";
}

}  // namespace
