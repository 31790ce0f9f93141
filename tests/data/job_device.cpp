// The job and device models: JSON forms, setters, and their rows.
#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"
#include "data/device.h"
#include "data/job.h"
#include "data/json_util.h"

using pressbridge::ustring;
using pressbridge::database::manager;
using pressbridge::model::device;
using pressbridge::model::device_ptr;
using pressbridge::model::job;
using pressbridge::model::job_ptr;
using pressbridge::model::media;
using pressbridge::model::media_ptr;
using call = pbtest::recorder::call;
using pbtest::parse;
using pbtest::write;

namespace {

// Checks the job and device models from their JSON form up to their rows. The JSON tests work on
// objects in memory; the JobStore tests save through the shared database and watch both tables
// with one recorder. The modified flag ties the two halves together: setters raise it, reading
// JSON leaves it alone, and save writes only when it is set. Direct writes to a member do not
// raise it, so the tests set it by hand where a row must be written.
const pbtest::folders& folders = pbtest::useTemporaryFolders();

// Every value set here differs from that of a new job, so a member that is lost on the way falls
// back to something visible. The setters also leave the job marked as modified, so it can be saved
// as it is.
job_ptr fullJob()
{
    job_ptr j(new job());
    j->uuid = "job-uuid";
    j->setDeviceAddress("192.168.1.20");
    j->setDeviceID(ustring(L"AA:BB:CC:DD:EE:FF"));
    j->setPrinterID("printer-uuid");
    j->platformID = 77;
    j->setName(ustring(L"Tom's r\u00e9sum\u00e9"));
    j->setUser(ustring(L"tom"));
    j->setFormat(ustring(L"application/pdf"));
    j->printQuality = 5;
    j->firstPage = 2;
    j->lastPage = 9;
    j->isColor = false;
    j->orientation = 4;
    j->duplex = 1;
    j->copies = 3;
    j->fitToPage = false;
    // A copy, so that the job does not hold the entry shared through the built-in table.
    j->setMedia(media_ptr(new media(*media::mediaAt(5))));
    j->state = 9;
    j->setFilename(ustring(L"/tmp/spool/doc-1.pdf"));
    j->timeAtCreation = 6000000000LL;
    return j;
}

TEST(JobJSON, ANewJobHasTheMemberDefaults)
{
    job j;
    EXPECT_FALSE(j.modified);
    // Compared as one text, so an added or renamed key fails here. There is no media key because a
    // new job has no media, and the creation time stays 0 until someone sets it.
    EXPECT_EQ(write(j),
              "{\"copies\":1,\"deviceAddress\":\"\",\"deviceID\":\"\",\"duplex\":0,\"filename\":\"\",\"firstPage\":0,"
              "\"fitToPage\":true,\"format\":\"application/octet-stream\",\"isColor\":true,\"lastPage\":0,"
              "\"name\":\"untitled\",\"orientation\":3,\"platformID\":0,\"printQuality\":4,\"printerID\":\"\","
              "\"state\":5,\"timeAtCreation\":0,\"user\":\"anonymous\",\"uuid\":\"\"}\n");
    EXPECT_FALSE(j.getMedia());
}

TEST(JobJSON, EveryMemberRoundTripsExceptTheMargins)
{
    job_ptr j = fullJob();
    // Given real values, so that the key is missing below because margins are not written and not
    // because they are empty.
    j->setMargins({"m", 1, 2, 3, 4});
    Json::Value json = j->asJSON();
    EXPECT_FALSE(json.isMember("margins"));
    EXPECT_EQ(json["media"]["name"].asString(), "na_letter_8.5x11in");
    EXPECT_EQ(json["timeAtCreation"].asInt64(), 6000000000LL);

    job back;
    // Goes through text and not straight from the JSON value, so the 64-bit time must survive
    // printing and parsing too.
    back.fromJSON(parse(pressbridge::model::json::write(json)));
    EXPECT_EQ(write(back), write(*j));
    EXPECT_EQ(back.name.wide, L"Tom's r\u00e9sum\u00e9");
    EXPECT_EQ(back.margins.name, "");
    // Reading JSON changes almost every member here and still does not mark the job.
    EXPECT_FALSE(back.modified);
}

TEST(JobJSON, MissingAndMistypedMembers)
{
    // A missing member becomes zero, false or empty, not the default of a new job: copies gives 0
    // and not 1. Numbers and booleans convert, with 7.9 cut to 7 and 12.5 to 12, but the text "2"
    // is not read as a number. 9007199254740993 is 2^53 + 1, which a double cannot hold.
    struct {
        const char* what;
        const char* json;
        std::string name, user, format;
        int copies, state;
        bool isColor;
        int64_t time;
        int mediaWidth;
        bool mediaEnabled;
    } cases[] = {
        {"empty object", "{}", "", "", "", 0, 0, false, 0, 0, false},
        {"media given", R"({"media":{"width":100,"enabled":true}})", "", "", "", 0, 0, false, 0, 100, true},
        {"converted", R"({"name":3,"copies":true,"state":7.9,"isColor":1,"timeAtCreation":12.5,"media":"x"})", "3",
         "", "", 1, 7, true, 12, 0, false},
        {"refused", R"({"user":[],"copies":"2","state":null,"isColor":"no","timeAtCreation":"now","format":{}})", "",
         "", "", 0, 0, false, 0, 0, false},
        {"64-bit time", R"({"timeAtCreation":9007199254740993})", "", "", "", 0, 0, false, 9007199254740993LL, 0,
         false},
    };
    for (const auto& c : cases) {
        job j;
        j.setMargins({"kept", 1, 1, 1, 1});
        // setMargins has just marked the job; cleared so that the last check sees only what
        // fromJSON does.
        j.modified = false;
        j.fromJSON(parse(c.json));
        EXPECT_EQ(j.name.utf8(), c.name) << c.what;
        EXPECT_EQ(j.user.utf8(), c.user) << c.what;
        EXPECT_EQ(j.format.utf8(), c.format) << c.what;
        EXPECT_EQ(j.copies, c.copies) << c.what;
        EXPECT_EQ(j.state, c.state) << c.what;
        EXPECT_EQ(j.isColor, c.isColor) << c.what;
        // No case gives fitToPage or printQuality, so they must drop from the new job's true and 4
        // to false and 0.
        EXPECT_FALSE(j.fitToPage) << c.what;
        EXPECT_EQ(j.printQuality, 0) << c.what;
        EXPECT_EQ(j.timeAtCreation, c.time) << c.what;
        // Always a media object of its own.
        ASSERT_TRUE(j.getMedia()) << c.what;
        // Text in place of the media object still leaves a media, with width 0 and disabled.
        EXPECT_EQ(j.media->width, c.mediaWidth) << c.what;
        EXPECT_EQ(j.media->enabled, c.mediaEnabled) << c.what;
        EXPECT_EQ(j.margins.name, "kept") << c.what;
        EXPECT_FALSE(j.modified) << c.what;
    }
}

TEST(Job, Setters)
{
    job j;
    // These calls repeat the values a new job already has, in wide and in narrow form, and an
    // equal value must not mark the job.
    j.setName(ustring(L"untitled"));
    j.setUser(ustring("anonymous"));
    j.setFormat(ustring(L"application/octet-stream"));
    j.setDeviceAddress("");
    j.setDeviceID(ustring(L""));
    j.setPrinterID("");
    j.setFilename(ustring(L""));
    EXPECT_FALSE(j.modified);

    using setter = void (job::*)(const ustring&);
    // A new job for each setter, so that a mark left by one cannot hide another that fails to set
    // it.
    for (setter s : {&job::setName, &job::setUser, &job::setFormat, &job::setDeviceID, &job::setFilename}) {
        job k;
        (k.*s)(ustring(L"new"));
        EXPECT_TRUE(k.modified);
    }
    job a;
    a.setDeviceAddress("10.0.0.1");
    EXPECT_TRUE(a.modified);
    job b;
    b.setPrinterID("p");
    EXPECT_TRUE(b.modified);

    // The media and margins setters always mark the job.
    job m;
    media_ptr letter = media::mediaAt(5);
    m.setMedia(letter);
    m.modified = false;
    // Hands back the very same media and still marks the job: unlike the text setters, this one
    // does not compare.
    m.setMedia(m.getMedia());
    EXPECT_TRUE(m.modified);
    EXPECT_TRUE(m.getMedia() == letter);
    m.modified = false;
    m.setMargins(pressbridge::model::margins());
    EXPECT_TRUE(m.modified);
}

TEST(DeviceJSON, FormsAndDefaults)
{
    device d;
    EXPECT_EQ(write(d), "{\"host\":\"\",\"lastUsed\":0,\"uuid\":\"\"}\n");
    d.uuid = "AA:BB:CC:DD:EE:FF";
    d.setHost(ustring(L"phone.local"));
    EXPECT_TRUE(d.modified);
    // 2147483653, just past the signed 32-bit range, so a narrowing anywhere on the way would
    // show.
    d.lastUsed = (int64_t(1) << 31) + 5;

    device back;
    back.fromJSON(parse(write(d)));
    EXPECT_EQ(back.uuid, d.uuid);
    EXPECT_EQ(back.host.wide, L"phone.local");
    EXPECT_EQ(back.lastUsed, (int64_t(1) << 31) + 5);

    // Numbers and booleans turn into text, so false as a host reads "false", while arrays and
    // objects give an empty one. The last case is valid JSON but no object, and reads like an
    // empty object.
    struct {
        const char* json;
        std::string uuid, host;
        int64_t lastUsed;
    } cases[] = {
        {"{}", "", "", 0},
        {R"({"uuid":1,"host":false,"lastUsed":true})", "1", "false", 1},
        {R"({"uuid":[],"host":{},"lastUsed":"x"})", "", "", 0},
        {"3", "", "", 0},
    };
    for (const auto& c : cases) {
        device e;
        e.fromJSON(parse(c.json));
        EXPECT_EQ(e.uuid, c.uuid) << c.json;
        EXPECT_EQ(e.host.utf8(), c.host) << c.json;
        EXPECT_EQ(e.lastUsed, c.lastUsed) << c.json;
    }

    device same;
    same.setHost(ustring(""));
    EXPECT_FALSE(same.modified);
}

// Works on the tables job and device, which all its tests share. The recorder watches both, and
// its entries are told apart by the table name.
class JobStore : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The fixture creates no tables itself, yet SetUp already deletes from job and device, so
        // the model manager has to be brought up first.
        pressbridge::model::manager::instance();
        pressbridge::database::manager_impl::instance.applicationDidInitialize();
    }
    void SetUp() override
    {
        ASSERT_EQ(db.exec("DELETE FROM job; DELETE FROM device;"), 0);
        db.addObserver("job", &observer);
        db.addObserver("device", &observer);
    }
    // The recorder dies with the fixture object while the manager lives on, so it must leave both
    // lists.
    void TearDown() override
    {
        db.removeObserver("job", &observer);
        db.removeObserver("device", &observer);
    }
    manager& db = manager::instance();
    std::vector<call> log;
    pbtest::recorder observer{log, 1};
};

TEST_F(JobStore, ANewJobOrDeviceIsSavedOnlyOnceChanged)
{
    job_ptr j(new job());
    // True means that nothing failed, not that a row was written; the oid of 0 shows that the job
    // is still not stored.
    EXPECT_TRUE(j->save());
    EXPECT_EQ(j->oid, 0);
    device_ptr d(new device());
    EXPECT_TRUE(d->save());
    EXPECT_EQ(d->oid, 0);
    EXPECT_TRUE(log.empty());

    j->setUser(ustring(L"ann"));
    EXPECT_TRUE(j->save());
    EXPECT_GT(j->oid, 0);
    EXPECT_FALSE(j->modified);
    d->setHost(ustring(L"h"));
    EXPECT_TRUE(d->save());
    EXPECT_GT(d->oid, 0);
    EXPECT_EQ(log, (std::vector<call>{{'u', "job", j->oid, 1}, {'u', "device", d->oid, 1}}));

    // A direct write marks nothing: saving writes nothing either.
    log.clear();
    j->state = 7;
    EXPECT_TRUE(j->save());
    EXPECT_TRUE(log.empty());
    // After a direct write to a member the caller has to raise the flag itself, or the change
    // stays in memory.
    j->modified = true;
    EXPECT_TRUE(j->save());
    EXPECT_EQ(log, (std::vector<call>{{'u', "job", j->oid, 1}}));
}

TEST_F(JobStore, TheJobRowHoldsItsQueryColumns)
{
    job_ptr j = fullJob();
    // No flag is set here because the setters in fullJob have already raised it.
    ASSERT_TRUE(j->save());
    auto rows = db.select("SELECT oid, uuid, deviceID, printerID, id, internalID, state, json FROM job;");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->columnInt64(0), j->oid);
    EXPECT_EQ(rows->columnText(1), "job-uuid");
    EXPECT_EQ(rows->columnText(2), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(rows->columnText(3), "printer-uuid");
    EXPECT_EQ(rows->columnInt(4), 1);  // the first job to end
    // The column internalID holds the member platformID.
    EXPECT_EQ(rows->columnInt(5), 77);
    EXPECT_EQ(rows->columnInt(6), 9);
    // The json column repeats the whole job, so the other columns serve queries and must agree
    // with it.
    EXPECT_EQ(rows->columnText(7), write(*j));

    device_ptr d(new device());
    d->uuid = "AA:BB";
    d->lastUsed = 5000000000LL;
    d->modified = true;
    ASSERT_TRUE(d->save());
    EXPECT_EQ(pbtest::column("SELECT json FROM device;"),
              std::vector<std::string>{"{\"host\":\"\",\"lastUsed\":5000000000,\"uuid\":\"AA:BB\"}\n"});
    // Stored as AA:BB and found as aa:bb: the lookup ignores case.
    device_ptr found = pressbridge::model::device::findByUUID("aa:bb");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lastUsed, 5000000000LL);
}

TEST_F(JobStore, AJobReadBackHasAMediaAndNoMargins)
{
    job_ptr j(new job());
    j->setName(ustring(L"no media"));
    j->setMargins({"m", 5, 5, 5, 5});
    ASSERT_TRUE(j->save());
    // A new object built from the row: one handed back from memory would still carry the margins
    // set above.
    job_ptr back = job::findByOID(j->oid);
    ASSERT_TRUE(back);
    // The stored JSON has no media key, and reading it still makes an empty media.
    ASSERT_TRUE(back->getMedia());
    EXPECT_EQ(back->media->width, 0);
    EXPECT_EQ(back->media->height, 0);
    EXPECT_EQ(back->margins.name, "");
    EXPECT_EQ(back->margins.left, 0);
    EXPECT_EQ(back->name.wide, L"no media");
    EXPECT_EQ(back->user.wide, L"anonymous");

    // A job row whose JSON does not parse: the JSON form's defaults.
    ASSERT_EQ(db.exec("INSERT INTO job VALUES(500, 'U', 'D', 'P', 0, 3, 5, '{broken');"), 0);
    job_ptr broken = job::findByOID(500);
    ASSERT_TRUE(broken);
    // The uuid comes from its own column and survives the broken JSON. State and platformID are
    // taken from the JSON alone, so they read 0 although the row holds other numbers.
    EXPECT_EQ(broken->uuid, "U");
    EXPECT_EQ(broken->name.wide, L"");
    EXPECT_EQ(broken->state, 0);
    EXPECT_EQ(broken->platformID, 0);
    EXPECT_TRUE(broken->getMedia());
}

TEST_F(JobStore, AChangedStoredJobSavesItselfWhenReleased)
{
    job_ptr j(new job());
    j->modified = true;
    ASSERT_TRUE(j->save());
    // Kept aside because the job is gone when the row is looked up.
    int64_t oid = j->oid;
    j->state = 8;
    j->modified = true;
    log.clear();
    // Drops the last reference, and the release writes the pending change as one update.
    j = job_ptr();
    EXPECT_EQ(log, (std::vector<call>{{'u', "job", oid, 1}}));
    EXPECT_EQ(job::findByOID(oid)->state, 8);
}

// The newest ended jobs stay as more end; jobs not yet ended stay however
// old they are.
TEST_F(JobStore, OnlyTheNewestEndedJobsAreKept)
{
    std::vector<int64_t> open, ended;
    for (int i = 0; i < job::maxEndedJobs + 100; ++i) {
        job_ptr j(new job());
        // Every 50th job stays open, the others end: i = 0 gives 3, i = 50 gives 3 + 2 = 5, i = 51
        // gives 7 + 0 = 7. As long as fewer than 100 are open, more jobs end than are kept.
        j->state = i % 50 == 0 ? 3 + i % 4 : 7 + i % 3;
        j->modified = true;
        ASSERT_TRUE(j->save());
        (j->state >= 7 ? ended : open).push_back(j->oid);
    }
    // Gives -1 when there is no row, which matches no expected count.
    auto count = [&](const std::string& where) {
        auto rows = db.select("SELECT COUNT(*) FROM job WHERE " + where + ";");
        return rows->step() ? rows->columnInt(0) : -1;
    };
    EXPECT_EQ(count("state >= 7"), job::maxEndedJobs);
    EXPECT_EQ(count("state < 7"), static_cast<int>(open.size()));
    EXPECT_TRUE(job::findByOID(ended.back()));
    // The oldest job that is kept. With 10 ended jobs and room for 4, index 6 stays and index 5 is
    // gone.
    EXPECT_TRUE(job::findByOID(ended[ended.size() - job::maxEndedJobs]));
    EXPECT_FALSE(job::findByOID(ended[ended.size() - job::maxEndedJobs - 1]));
    EXPECT_TRUE(job::findByOID(open.front()));

    // An old job that ends now is the newest ended one; saved again, it
    // stays the newest.
    const int64_t oldestEnded = ended[ended.size() - job::maxEndedJobs];
    job_ptr late = job::findByOID(open.front());
    // The first job made now ends last. That is one too many, and the job dropped is the one that
    // ended earliest, not the one with the lowest oid.
    late->state = 9;
    late->modified = true;
    ASSERT_TRUE(late->save());
    EXPECT_EQ(count("state >= 7"), job::maxEndedJobs);
    EXPECT_TRUE(job::findByOID(open.front()));
    EXPECT_FALSE(job::findByOID(oldestEnded));
    job_ptr again = job::findByOID(open.front());
    // Changes a job that has already ended, which must not move its place in the order of ending.
    again->setName(ustring(L"renamed"));
    ASSERT_TRUE(again->save());
    // One more ended job forces another removal. Had the renamed job fallen back to the place of
    // its low oid, it would be the one to go.
    job_ptr next(new job());
    next->state = 8;
    next->modified = true;
    ASSERT_TRUE(next->save());
    EXPECT_TRUE(job::findByOID(open.front()));
    EXPECT_EQ(count("state >= 7"), job::maxEndedJobs);
}

} // namespace
