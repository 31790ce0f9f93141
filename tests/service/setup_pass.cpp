// The printer set-up pass over the test queues of the real CUPS server:
// what a new row holds, what later passes refresh, add and remove.
#include <gtest/gtest.h>
#include <json/json.h>
#include <windows.h>
#include <winspool.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "core/utility.h"
#include "service/printer_status.h"
#include "service/rpc_client.h"
#include "service/setup_support.h"

namespace {

using namespace setuptest;
using pressbridge::model::media;

class setupPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    waitForIdleQueues();
    prepare();
    pressbridge::database::manager::instance().addObserver("printer", &changes);
  }
  static void TearDownTestSuite() { pressbridge::database::manager::instance().removeObserver("printer", &changes); }
  // A job an earlier test left printing keeps its queue processing for a
  // while; the states below are the idle queues'. At most three minutes.
  static void waitForIdleQueues() {
    for (int i = 0; i < 1800; ++i) {
      std::string jobs;
      if (FILE* out = popen("lpstat -o pressbridge-color,pressbridge-mono 2>/dev/null", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, out)) jobs += line;
        pclose(out);
      }
      if (jobs.find_first_not_of(" \n") == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void SetUp() override {
    clearTable();
    ASSERT_TRUE(pass());
    log.clear();
  }

  static std::vector<pbtest::recorder::call> log;
  static pbtest::recorder changes;
};

std::vector<pbtest::recorder::call> setupPass::log;
pbtest::recorder setupPass::changes(setupPass::log);

// The stored JSON text of a row, parsed.
Json::Value storedJSON(const std::string& name) {
  auto texts = pbtest::column("SELECT json FROM printer WHERE name = '" + pressbridge::database::quote(name) + "';");
  return texts.size() == 1 ? rpctest::parse(texts[0]) : Json::Value();
}

struct queueCase {
  const char* name;
  const wchar_t *make, *model;  // the printer's, as its queue gives them
  int32_t color, duplex;
  std::vector<std::string> media;  // PWG names that must be offered
  int32_t state, reasons;
};

TEST_F(setupPass, sharesEveryPrintingQueueWithItsValues) {
  const std::vector<queueCase> queues = {
      {"pressbridge-color", L"Acme", L"ColorJet 500", 9, 9,
       {"iso_a4_210x297mm", "na_letter_8.5x11in", "na_index-4x6_4x6in"}, 3, 0},
      {"pressbridge-mono", L"Acme", L"MonoLaser 100", 0, 0, {"na_letter_8.5x11in"}, 3, 0},
      {"pressbridge-stopped", L"Acme", L"MonoLaser 100", 0, 0, {"na_letter_8.5x11in"}, 4,
       pressbridge::reasonPaused},
  };
  const std::string host = pressbridge::hostName().utf8();
  std::set<std::string> uuids;
  for (const queueCase& q : queues) {
    SCOPED_TRACE(q.name);
    smart_ptr<printer> row = rowNamed(q.name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->displayName, "\xEE\x85\x8E" + std::string(q.name) + " @ " + host);
    EXPECT_EQ(row->location.utf8(), "Pressbridge @ " + host);
    EXPECT_EQ(row->color, q.color);
    EXPECT_EQ(row->duplex, q.duplex);
    EXPECT_EQ(row->copy, 9);
    EXPECT_EQ(row->action, 2);
    EXPECT_EQ(row->actionParam.utf8(), std::string(q.name));
    EXPECT_TRUE(row->autoCreated);
    EXPECT_TRUE(row->enabled);
    EXPECT_TRUE(row->exists);
    EXPECT_TRUE(row->owner.wide.empty());
    EXPECT_EQ(row->state, q.state);
    EXPECT_EQ(row->reasons, q.reasons);
    EXPECT_EQ(row->uuid.size(), 36u);
    uuids.insert(row->uuid);

    EXPECT_EQ(row->make.wide, q.make);
    EXPECT_EQ(row->model.wide, q.model);

    const Json::Value stored = storedJSON(q.name);
    const std::vector<std::string> five = {"application/octet-stream", "application/pdf", "image/jpeg", "image/png",
                                           "image/urf"};
    ASSERT_EQ(stored["formats"].size(), five.size());
    for (Json::ArrayIndex i = 0; i < five.size(); ++i) EXPECT_EQ(stored["formats"][i].asString(), five[i]);

    for (const std::string& size : q.media) {
      bool offered = false;
      for (const auto& m : row->media) offered = offered || m->name == size;
      EXPECT_TRUE(offered) << size;
    }
    // Every size has at least one margins entry named by its paper id.
    for (const auto& m : row->media) {
      ASSERT_FALSE(m->margins.empty()) << m->name;
      for (const auto& entry : m->margins) EXPECT_GT(std::stoi(entry.name), 0) << m->name;
      const bool zero = m->margins[0].left == 0 && m->margins[0].top == 0;
      if (m->klass != 1) {
        EXPECT_FALSE(zero) << m->name << " is not a photo size";
      }
    }
  }
  EXPECT_EQ(uuids.size(), queues.size());
  EXPECT_FALSE(rowNamed("pressbridge-fax")) << "a fax queue is never shared";

  // Margins by the paper's class: stationery 635 on every side with its
  // Windows id as the name; the borderless photo sizes of the colour
  // printer 0, A5 (a photo size with a physical offset) 635.
  smart_ptr<printer> color = rowNamed("pressbridge-color");
  ASSERT_TRUE(color);
  smart_ptr<media> a4 = color->mediaBySize(21000, 29700);
  ASSERT_TRUE(a4);
  ASSERT_EQ(a4->margins.size(), 1u);
  EXPECT_EQ(a4->margins[0].name, "9");
  EXPECT_EQ(a4->margins[0].left, 635);
  EXPECT_EQ(a4->margins[0].bottom, 635);
  smart_ptr<media> photo = color->mediaBySize(10160, 15240);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->margins[0].left, 0);
  EXPECT_EQ(photo->margins[0].right, 0);
  smart_ptr<media> a5 = color->mediaBySize(14800, 21000);
  ASSERT_TRUE(a5);
  EXPECT_EQ(a5->margins[0].name, "11");
  EXPECT_EQ(a5->margins[0].top, 635);

  smart_ptr<printer> mono = rowNamed("pressbridge-mono");
  ASSERT_TRUE(mono);
  ASSERT_EQ(mono->media.size(), 1u);
  EXPECT_EQ(mono->media[0]->margins[0].name, "1");
}

TEST_F(setupPass, anUnchangedPassStoresNothing) {
  const std::vector<std::string> before = pbtest::column("SELECT uuid || json FROM printer ORDER BY oid;");
  ASSERT_TRUE(pass());
  EXPECT_TRUE(log.empty()) << log.size() << " row changes, the first " << log.front();
  EXPECT_EQ(pbtest::column("SELECT uuid || json FROM printer ORDER BY oid;"), before);
}

TEST_F(setupPass, refreshesStateWithoutUndoingAUsersChange) {
  smart_ptr<printer> row = rowNamed("pressbridge-mono");
  ASSERT_TRUE(row);
  const std::string uuid = row->uuid;
  row->state = 5;
  row->reasons = pressbridge::reasonMediaJam;
  row->modified = true;
  ASSERT_TRUE(row->save());
  row = nullptr;

  service().setupPrinters();
  // The worker has read the row and queued its change by now; a user then
  // edits the row before the main thread stores the pass's change.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  smart_ptr<printer> edited = printer::findByUUID(uuid);
  ASSERT_TRUE(edited);
  edited->acl.push_back("alice");
  edited->setDisplayName("Office");
  edited->modified = true;
  ASSERT_TRUE(edited->save());
  edited = nullptr;
  ASSERT_TRUE(finishPasses());

  smart_ptr<printer> after = printer::findByUUID(uuid);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, 3);
  EXPECT_EQ(after->reasons, 0);
  EXPECT_EQ(after->acl, std::list<std::string>{"alice"});
  EXPECT_EQ(after->displayName, "Office");
}

TEST_F(setupPass, removesRowsOfGoneQueuesAndAddsRenamedOnes) {
  // A queue renamed while the service was not looking: its old row goes,
  // the new name gets a row of its own with a new uuid, in one pass.
  smart_ptr<printer> color = rowNamed("pressbridge-color");
  ASSERT_TRUE(color);
  const std::string oldUUID = color->uuid;
  color->setName(pressbridge::ustring("pressbridge-color-before"));
  ASSERT_TRUE(color->save());
  color = nullptr;
  // Rows of desktop programs are none of the pass's business.
  smart_ptr<printer> folder(new printer());
  folder->uuid = pressbridge::createUUID();
  folder->setName(pressbridge::ustring("pressbridge-color-gone"));
  folder->action = pressbridge::model::actionKeep;
  ASSERT_TRUE(folder->save());
  const std::string folderUUID = folder->uuid;
  folder = nullptr;

  ASSERT_TRUE(pass());
  EXPECT_FALSE(printer::findByUUID(oldUUID));
  smart_ptr<printer> renamed = rowNamed("pressbridge-color");
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->uuid, oldUUID);
  EXPECT_TRUE(printer::findByUUID(folderUUID));
  const std::vector<std::string> names = rowNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pressbridge-color"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "pressbridge-color-before"), 0);
}

TEST_F(setupPass, aChangeDuringAPassRunsOneMorePass) {
  service().setupPrinters();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The running pass has read the table already: only another pass can see
  // this row, whose queue does not exist.
  smart_ptr<printer> stale(new printer());
  stale->uuid = pressbridge::createUUID();
  stale->setName(pressbridge::ustring("pressbridge-never-there"));
  stale->action = pressbridge::model::actionPrint;
  ASSERT_TRUE(stale->save());
  const std::string uuid = stale->uuid;
  stale = nullptr;
  service().setupPrinters();
  ASSERT_TRUE(finishPasses());
  EXPECT_FALSE(printer::findByUUID(uuid));
}

}  // namespace
