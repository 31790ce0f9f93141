// The query functions and cursors over rows made through the model, and the
// schema the model manager creates.
#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"
#include "data/device.h"
#include "data/job.h"
#include "data/printer.h"

using pressbridge::ustring;
using pressbridge::database::cursor;
using pressbridge::database::manager;
using pressbridge::model::device;
using pressbridge::model::device_ptr;
using pressbridge::model::job;
using pressbridge::model::job_ptr;
using pressbridge::model::printer;
using pressbridge::model::printer_ptr;

namespace {

// Nothing below reads this reference; its initialiser matters because it runs during static
// initialisation, before a test or fixture can open the database.
const pbtest::folders& folders = pbtest::useTemporaryFolders();

// Starts at current() because a new cursor already stands on its first row; starting with next()
// would lose it. The parameter is a copy that shares its position with the caller's cursor, so a
// named cursor passed here ends up exhausted. With no rows, current() is null and the list stays
// empty.
template <class T>
std::vector<std::string> uuids(cursor<T> rows)
{
    std::vector<std::string> found;
    for (auto p = rows.current(); p; p = rows.next())
        found.push_back(p->uuid);
    return found;
}

// Fixture whose tests share one database file and schema but start with empty tables. Its helpers
// store a row through the model and return the object, so a test can compare what it holds with
// what a query reads back.
class Queries : public testing::Test {
protected:
    // Must come first: it creates the tables that the DELETE statements in SetUp need, once for
    // the whole suite.
    static void SetUpTestSuite() { pressbridge::model::manager::instance(); }

    // Deleting rows does not reset SQLite's AUTOINCREMENT counters, so oids keep growing from test
    // to test. That is why the tests look rows up by the oid of a saved object and not by a
    // literal number.
    void SetUp() override { ASSERT_EQ(db.exec("DELETE FROM printer; DELETE FROM job; DELETE FROM device;"), 0); }

    printer_ptr addPrinter(const std::string& uuid, const std::wstring& owner, int action)
    {
        printer_ptr p(new printer());
        p->uuid = uuid;
        p->setOwner(ustring(owner));
        p->action = action;
        // ASSERT_TRUE returns void and cannot be used in a function that returns a value, so a
        // failed save is recorded here and the test goes on.
        EXPECT_TRUE(p->save());
        return p;
    }

    job_ptr addJob(const std::string& uuid, int platformID)
    {
        job_ptr j(new job());
        j->uuid = uuid;
        j->platformID = platformID;
        // Assigning a plain field such as platformID leaves no trace of a change, so the mark is
        // set by hand before save().
        j->modified = true;
        EXPECT_TRUE(j->save());
        return j;
    }

    device_ptr addDevice(const std::string& uuid)
    {
        device_ptr d(new device());
        d->uuid = uuid;
        d->modified = true;
        EXPECT_TRUE(d->save());
        return d;
    }

    manager& db = manager::instance();
};

TEST_F(Queries, ThePrinterFunctions)
{
    EXPECT_FALSE(printer::all().current());

    printer_ptr a = addPrinter("AAAA-1111", L"", 2);
    printer_ptr b = addPrinter("bbbb-2222", L"desk", 0);
    printer_ptr c = addPrinter("cccc-3333", L"Desk", 2);
    printer_ptr d = addPrinter("dddd-4444", L"de%", 1);

    EXPECT_EQ(uuids(printer::all()), (std::vector<std::string>{"AAAA-1111", "bbbb-2222", "cccc-3333", "dddd-4444"}));

    printer_ptr byOid = printer::findByOID(b->oid);
    ASSERT_TRUE(byOid);
    EXPECT_EQ(byOid->uuid, "bbbb-2222");
    // The lookup builds a second object for the same row, so an unsaved change to one is not seen
    // through the other.
    EXPECT_FALSE(byOid.get() == b.get());
    EXPECT_FALSE(printer::findByOID(99999));

    // uuids match without regard to ASCII letter case
    ASSERT_TRUE(printer::findByUUID("aaaa-1111"));
    EXPECT_EQ(printer::findByUUID("aaaa-1111")->oid, a->oid);
    EXPECT_EQ(printer::findByUUID("BBBB-2222")->oid, b->oid);
    EXPECT_FALSE(printer::findByUUID("bbbb"));
    // A quote inside is sent doubled and matches nothing instead of failing.
    EXPECT_FALSE(printer::findByUUID("x' OR '1'='1"));
    // Wildcards from a request's path match only themselves.
    EXPECT_FALSE(printer::findByUUID("%"));
    // As a LIKE pattern, four underscores would stand for "AAAA" and find the first printer.
    EXPECT_FALSE(printer::findByUUID("____-1111"));

    // The owner match: letter case aside, the name itself, never a pattern.
    EXPECT_EQ(uuids(printer::allLike("owner", "desk")), (std::vector<std::string>{"bbbb-2222", "cccc-3333"}));
    // An empty value selects the rows whose owner is empty, here only the first, and does not mean
    // "no filter".
    EXPECT_EQ(uuids(printer::allLike("owner", "")), std::vector<std::string>{"AAAA-1111"});
    // Read as a pattern, "de%" would also return the owners "desk" and "Desk".
    EXPECT_EQ(uuids(printer::allLike("owner", "de%")), std::vector<std::string>{"dddd-4444"});
    EXPECT_TRUE(uuids(printer::allLike("owner", "%")).empty());
    EXPECT_TRUE(uuids(printer::allLike("owner", "d_sk")).empty());
    EXPECT_TRUE(uuids(printer::allLike("owner", "x' OR '1'='1")).empty());

    EXPECT_EQ(uuids(printer::allWhere("action", 2)), (std::vector<std::string>{"AAAA-1111", "cccc-3333"}));
    EXPECT_TRUE(uuids(printer::allWhere("action", 5)).empty());

    // refetch: a fresh copy of the row, or null for a printer never stored.
    c->setLocation(ustring(L"unsaved"));
    // The new location exists only in c, so the row read back still has an empty one.
    printer_ptr again = c->refetch();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->location.wide, L"");
    EXPECT_FALSE(printer_ptr(new printer())->refetch());
    // Drops the mark left by setLocation, so that letting go of c does not write "unsaved" to its
    // row.
    c->modified = false;

    // A query SQLite cannot prepare: an exhausted cursor, not a failure.
    EXPECT_FALSE(printer::allWhere("no such column", 1).current());
}

TEST_F(Queries, TheJobAndDeviceFunctions)
{
    EXPECT_EQ(job::count(), 0);
    EXPECT_FALSE(job::all().current());
    job_ptr one = addJob("j1", 100);
    job_ptr two = addJob("j2", 200);
    job_ptr three = addJob("j3", 100);
    EXPECT_EQ(job::count(), 3);

    EXPECT_EQ(uuids(job::all()), (std::vector<std::string>{"j1", "j2", "j3"}));
    // The platformID field is stored in the internalID column, and allWhere takes the column's
    // name.
    EXPECT_EQ(uuids(job::allWhere("internalID", 100)), (std::vector<std::string>{"j1", "j3"}));
    ASSERT_TRUE(job::findByOID(two->oid));
    EXPECT_EQ(job::findByOID(two->oid)->platformID, 200);
    // AUTOINCREMENT numbers rows from 1, so 0 finds nothing.
    EXPECT_FALSE(job::findByOID(0));
    three->state = 9;
    ASSERT_TRUE(three->refetch());
    // addJob sets no state, so 5 is what a new job was stored with; the 9 was never saved.
    EXPECT_EQ(three->refetch()->state, 5);
    EXPECT_FALSE(job_ptr(new job())->refetch());

    job::removeAll();
    EXPECT_EQ(job::count(), 0);
    EXPECT_FALSE(job::all().current());
    // The jobs still held are stored objects: released unchanged, they do
    // not come back.
    one = two = three = job_ptr();
    EXPECT_EQ(job::count(), 0);

    EXPECT_FALSE(device::all().current());
    addDevice("AA:BB:CC:00:11:22");
    addDevice("localhost");
    EXPECT_EQ(uuids(device::all()), (std::vector<std::string>{"AA:BB:CC:00:11:22", "localhost"}));
    ASSERT_TRUE(device::findByUUID("aa:bb:cc:00:11:22"));
    // The result carries the stored spelling, not the one asked for.
    EXPECT_EQ(device::findByUUID("aa:bb:cc:00:11:22")->uuid, "AA:BB:CC:00:11:22");
    // As a wildcard, the final underscore would match the last 2 of the stored address.
    EXPECT_FALSE(device::findByUUID("AA:BB:CC:00:11:2_"));
    EXPECT_FALSE(device::findByUUID("'"));
}

// Covers the independence of separate cursors, the shared position of copies, and a walk whose
// rows vanish behind it.
TEST_F(Queries, CursorsWalkSideBySideAndSurviveDeletions)
{
    for (const char* u : {"p1", "p2", "p3"})
        addPrinter(u, L"", 0);

    auto first = printer::all();
    auto second = printer::all();
    printer_ptr a = first.current();
    printer_ptr b = second.current();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->uuid, b->uuid);
    EXPECT_FALSE(a.get() == b.get());
    EXPECT_EQ(first.next()->uuid, "p2");
    EXPECT_EQ(first.next()->uuid, "p3");
    EXPECT_EQ(second.next()->uuid, "p2");
    // Past the last row a cursor stays exhausted: current() and a further next() are null too, and
    // the walk does not start over.
    EXPECT_FALSE(first.next());
    EXPECT_FALSE(first.current());
    EXPECT_FALSE(first.next());
    EXPECT_EQ(second.step()->uuid, "p3");

    // A copy shares the statement and the current object.
    auto walker = printer::all();
    auto copy = walker;
    EXPECT_TRUE(copy.current() == walker.current());
    copy.next();
    // The copy's step moved both from p1 to p2, so this one reaches p3.
    EXPECT_EQ(walker.next()->uuid, "p3");

    // The start-up purge deletes rows of the table while walking it.
    std::vector<std::string> removed;
    auto purge = printer::all();
    for (printer_ptr p = purge.current(); p; p = purge.next()) {
        removed.push_back(p->uuid);
        // Removes the very row the cursor stands on; the following next() must still find the one
        // after it.
        p->remove();
    }
    EXPECT_EQ(removed, (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_FALSE(printer::all().current());
}

TEST_F(Queries, AStepSavesTheChangedObjectItLeaves)
{
    addPrinter("s1", L"", 0);
    addPrinter("s2", L"", 0);
    auto rows = printer::all();
    // The returned pointer is dropped at once, but the cursor keeps the same object, so the change
    // survives until next() leaves the row and saves it.
    rows.current()->setLocation(ustring(L"left behind"));
    rows.next();
    EXPECT_EQ(printer::findByUUID("s1")->location.wide, L"left behind");
}

TEST_F(Queries, TheModelManagerMadeTheSchemaAndChangesNothingWhenRunAgain)
{
    auto schema = [] {
        // The name filter leaves out SQLite's own tables, such as the sqlite_sequence that
        // AUTOINCREMENT brings.
        return pbtest::column("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master "
                              "WHERE name NOT LIKE 'sqlite%' ORDER BY name;");
    };
    // Sorted by name regardless of type, to agree with the query. SQLite keeps the column list as
    // it was written, so even a change of spacing in a CREATE statement fails the comparison.
    std::vector<std::string> expected = {
        "index action_idx: CREATE INDEX action_idx ON printer(action)",
        "table device: CREATE TABLE device(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, json TEXT)",
        "index device_uuid_idx: CREATE INDEX device_uuid_idx ON device(uuid)",
        "index id_idx: CREATE INDEX id_idx ON job(id)",
        "table job: CREATE TABLE job(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, deviceID TEXT, "
        "printerID TEXT, id INTEGER, internalID INTEGER, state INTEGER, json TEXT)",
        "index job_uuid_idx: CREATE INDEX job_uuid_idx ON job(uuid)",
        "index name_idx: CREATE INDEX name_idx ON printer(name)",
        "index owner_idx: CREATE INDEX owner_idx ON printer(owner)",
        "table printer: CREATE TABLE printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, name TEXT, "
        "owner TEXT, action INTEGER, json TEXT)",
        "index stateID_idx: CREATE INDEX stateID_idx ON job(state)",
        "index uuid_idx: CREATE INDEX uuid_idx ON printer(uuid)",
    };
    EXPECT_EQ(schema(), expected);
    EXPECT_EQ(pressbridge::model::manager::instance().needsInitialization, 0);

    addPrinter("kept", L"", 0);
    // Running the creation again must be silent as well as successful, so a message about an
    // existing table would fail the test.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(printer::createTable());
    EXPECT_TRUE(job::createTable());
    EXPECT_TRUE(device::createTable());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(schema(), expected);
    // The surviving row shows that the tables were left in place, not dropped and made anew, which
    // an equal schema alone would not prove.
    EXPECT_EQ(uuids(printer::all()), std::vector<std::string>{"kept"});
    EXPECT_EQ(pressbridge::model::manager::instance().applicationWillInitialize(), 0);
}

} // namespace
