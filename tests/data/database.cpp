// The database manager on a real file: change reports, failures, statements,
// quoting.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/log.h"
#include "data/data_test_support.h"
#include "data/database_sqlite.h"

using pressbridge::smart_ptr;
using pressbridge::database::manager;
using pressbridge::database::manager_impl;
using pressbridge::database::statement;
using call = pbtest::recorder::call;

namespace {

// Runs the database manager on a real SQLite file in temporary folders and checks what reaches
// observers, how failures show, how statements read and how text is quoted. The fixture makes two
// tables once, empties them before a test and puts a recorder on printer alone, so a test makes
// changes and compares the recorder's log with them. The connection and tables are shared by the
// suite, so oids handed out in one test affect the next. This reference is initialized before
// main, so the folder variables are set before the manager is first used.
const pbtest::folders& folders = pbtest::useTemporaryFolders();

class DatabaseManager : public testing::Test {
protected:
    // Runs once, before the first test. Because printer is AUTOINCREMENT, SQLite does not hand out
    // an oid again after its row is deleted, so the oid given for NULL depends on the tests that
    // ran earlier.
    static void SetUpTestSuite()
    {
        manager& db = manager::instance();
        ASSERT_EQ(db.exec("CREATE TABLE printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, json TEXT);"
                          "CREATE TABLE other(oid INTEGER PRIMARY KEY, value);"),
                  0);
        manager_impl::instance.applicationDidInitialize();
    }

    void SetUp() override
    {
        // A DELETE without WHERE is reported to nobody: a clean slate.
        ASSERT_EQ(db.exec("DELETE FROM printer; DELETE FROM other;"), 0);
        // The table other stays without an observer, so rows written there must not show up in
        // log.
        db.addObserver("printer", &observer);
    }

    // The manager outlives the fixture object, which is new for every test. An observer left in
    // its list would be a pointer to a destroyed member.
    void TearDown() override
    {
        db.removeObserver("printer", &observer);
        // Only one test adds this observer; in the others the call finds nothing to remove.
        db.removeObserver("printer", &querying);
    }

    manager& db = manager::instance();
    // Declared before observer, which keeps a reference to it.
    std::vector<call> log;
    pbtest::recorder observer{log, 1};

    // Reads the reported row and writes a row of its own while being told.
    struct querying_observer : pressbridge::database::observer {
        std::vector<std::string> seen;
        void objectWasUpdated(const std::string& table, int64_t rowid) override
        {
            // This statement is still open when the insertion below runs, so a read and a write
            // overlap on one connection inside the report.
            auto rows = manager::instance().select("SELECT uuid FROM printer WHERE oid = " +
                                                   std::to_string(rowid) + ";");
            seen.push_back(rows->step() ? rows->columnText(0) : "<missing>");
            // Goes to the unobserved table, so it causes no further report.
            manager::instance().exec("INSERT INTO other VALUES(NULL, 'side');");
        }
        void objectWasRemoved(const std::string&, int64_t) override {}
    } querying;
};

// After each change the whole log is compared, so an extra report fails the test as much as a
// missing one. An entry holds kind, table, rowid and the tag 1 of the fixture's recorder.
TEST_F(DatabaseManager, ReportsEachKindOfChangeAsSQLiteMakesIt)
{
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(4, 'a', '');"), 0);
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", 4, 1}}));

    // A REPLACE of an existing row is one update, no removal.
    log.clear();
    // SQLite deletes the old row 4 and inserts the new one, but does not call an update hook for a
    // row that REPLACE pushes out.
    ASSERT_EQ(db.exec("REPLACE INTO printer VALUES(4, 'b', '');"), 0);
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", 4, 1}}));

    log.clear();
    ASSERT_EQ(db.exec("UPDATE printer SET uuid = 'c' WHERE oid = 4;"), 0);
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", 4, 1}}));

    // Deletion by oid: one removal.
    log.clear();
    ASSERT_EQ(db.exec("DELETE FROM printer WHERE oid = 4;"), 0);
    EXPECT_EQ(log, (std::vector<call>{{'r', "printer", 4, 1}}));

    // Emptying the whole table is reported to nobody.
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(5, 'd', ''); INSERT INTO printer VALUES(6, 'e', '');"), 0);
    // Drops the two reports of the insertions, so that the check below concerns the DELETE alone.
    log.clear();
    // Without a WHERE, SQLite empties the table in one go and visits no rows. Code that must hear
    // of removals needs a condition in its DELETE.
    ASSERT_EQ(db.exec("DELETE FROM printer;"), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(pbtest::column("SELECT oid FROM printer;").empty());

    // Rows of an unobserved table are reported to nobody.
    ASSERT_EQ(db.exec("INSERT INTO other VALUES(1, 'x');"), 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(DatabaseManager, AnObserverAddedTwiceIsCalledTwiceAndRemovedAtOnce)
{
    // SetUp has added the observer once, so it now stands in the list twice and one insertion
    // gives two equal entries.
    db.addObserver("printer", &observer);
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(8, 'a', '');"), 0);
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", 8, 1}, {'u', "printer", 8, 1}}));

    log.clear();
    // One call takes out both entries: additions are not counted against removals.
    db.removeObserver("printer", &observer);
    ASSERT_EQ(db.exec("DELETE FROM printer WHERE oid = 8;"), 0);
    EXPECT_TRUE(log.empty());
    // Removing from a table without a list does nothing.
    db.removeObserver("nothing", &observer);
}

TEST_F(DatabaseManager, ObserversRunQueriesAndWritesWhileBeingTold)
{
    db.addObserver("printer", &querying);
    // The observer inserts into other before this exec returns, which moves SQLite's own last
    // rowid to a row of the wrong table. The value read next must still be the oid in printer.
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(NULL, 'seen', '');"), 0);
    int64_t inserted = db.lastInsertRowID();

    // The row is already there, and the observer's own insertion does not
    // change what the caller learns as its last rowid.
    EXPECT_EQ(querying.seen, std::vector<std::string>{"seen"});
    EXPECT_EQ(pbtest::column("SELECT value FROM other;"), std::vector<std::string>{"side"});
    // The oid was chosen by SQLite, so it is compared with the table and not with a fixed number.
    EXPECT_EQ(pbtest::column("SELECT oid FROM printer;"), std::vector<std::string>{std::to_string(inserted)});
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(DatabaseManager, AnObserverMayRemoveItselfWhileBeingTold)
{
    struct leaving : pressbridge::database::observer {
        int calls = 0;
        void objectWasUpdated(const std::string& table, int64_t) override
        {
            ++calls;
            // Changes the list while the manager is going through it.
            manager::instance().removeObserver(table, this);
        }
        void objectWasRemoved(const std::string&, int64_t) override {}
    } once;
    db.addObserver("printer", &once);
    // The list is now observer, once, observer. The last one stands right behind the one that
    // leaves, so a walk that skips an entry after a removal would lose a report.
    db.addObserver("printer", &observer);
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(1, 'a', ''); INSERT INTO printer VALUES(2, 'b', '');"), 0);
    EXPECT_EQ(once.calls, 1);
    // The others of the list are still told, in order.
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", 1, 1}, {'u', "printer", 1, 1},
                                      {'u', "printer", 2, 1}, {'u', "printer", 2, 1}}));
}

TEST_F(DatabaseManager, EveryStatementOfTheTextRuns)
{
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(1, 'a', ''); INSERT INTO printer VALUES(2, 'b', '');"
                      "DELETE FROM printer WHERE oid = 1;"),
              0);
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", 1, 1}, {'u', "printer", 2, 1}, {'r', "printer", 1, 1}}));
}

TEST_F(DatabaseManager, AFailingStatementIsLoggedWithItsCodeAndMessage)
{
    // The log writes to stderr, so the failure line is caught there.
    testing::internal::CaptureStderr();
    int result = db.exec("INSRT INTO printer VALUES(1);");
    std::string output = testing::internal::GetCapturedStderr();
    // 1 is SQLITE_ERROR, handed through as the result of exec.
    EXPECT_EQ(result, 1);
    EXPECT_NE(output.find("pressbridge::database::manager_impl::exec"), std::string::npos) << output;
    EXPECT_NE(output.find("sqlite3_exec() failed: 1, near \"INSRT\": syntax error"), std::string::npos) << output;

    // A constraint failure gives its own code.
    ASSERT_EQ(db.exec("INSERT INTO other VALUES(1, 'x');"), 0);
    testing::internal::CaptureStderr();
    result = db.exec("INSERT INTO other VALUES(1, 'y');");
    output = testing::internal::GetCapturedStderr();
    // 19 is the primary code SQLITE_CONSTRAINT. With extended codes switched on, a duplicate
    // primary key would give 1555, which is 6 * 256 + 19.
    EXPECT_EQ(result, 19);
    EXPECT_NE(output.find("sqlite3_exec() failed: 19, UNIQUE constraint failed: other.oid"), std::string::npos)
        << output;
}

TEST_F(DatabaseManager, VerboseLinesCarryTheSQLText)
{
    pressbridge::log::setLevel(10);
    testing::internal::CaptureStderr();
    db.exec("SELECT 1;");
    // The result is dropped without a step, so the line must come from select itself.
    db.select("SELECT 2;");
    std::string output = testing::internal::GetCapturedStderr();
    // Back to the default before the checks; the level would otherwise stay raised for the tests
    // that follow.
    pressbridge::log::setLevel(3);
    EXPECT_NE(output.find("exec: SELECT 1;"), std::string::npos) << output;
    EXPECT_NE(output.find("pressbridge::database::manager_impl::select"), std::string::npos) << output;
    EXPECT_NE(output.find("select: SELECT 2;"), std::string::npos) << output;

    // At the default threshold nothing of it is written.
    testing::internal::CaptureStderr();
    db.exec("SELECT 1;");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DatabaseManager, AnInvalidQueryGivesAStatementWithoutRows)
{
    // A failed query still gives an object, so callers can step it without testing for null and
    // simply get no rows.
    smart_ptr<statement> rows = db.select("SELEKT nothing;");
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->step());
    EXPECT_EQ(rows->columnText(0), "");
    EXPECT_EQ(rows->columnInt(0), 0);
    EXPECT_EQ(rows->columnInt64(0), 0);
    EXPECT_FALSE(rows->columnBool(0));
}

TEST_F(DatabaseManager, ColumnsReadAsSQLiteConvertsThem)
{
    // The column value has no declared type, so SQLite keeps the number, the NULL and the text as
    // they were given. 5000000000 does not fit in 32 bits.
    ASSERT_EQ(db.exec("INSERT INTO other VALUES(1, 5000000000);"
                      "INSERT INTO other VALUES(2, NULL);"
                      "INSERT INTO other VALUES(3, 'caf\xc3\xa9');"),
              0);
    smart_ptr<statement> rows = db.select("SELECT oid, value FROM other ORDER BY oid;");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->columnInt64(1), 5000000000LL);
    EXPECT_EQ(rows->columnText(1), "5000000000");
    EXPECT_TRUE(rows->columnBool(1));
    ASSERT_TRUE(rows->step());
    // NULL and an empty text read the same; a caller that must tell them apart has to do so in the
    // query.
    EXPECT_EQ(rows->columnText(1), "");
    EXPECT_EQ(rows->columnInt(1), 0);
    EXPECT_FALSE(rows->columnBool(1));
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->columnText(1), "caf\xc3\xa9");
    EXPECT_EQ(rows->columnInt(0), 3);
    EXPECT_FALSE(rows->step());
    // sqlite3_step alone would start the query over after its end, so a finished statement has to
    // stay finished.
    EXPECT_FALSE(rows->step());
}

TEST_F(DatabaseManager, LastInsertRowIDIsTheConnections)
{
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(41, 'a', '');"), 0);
    EXPECT_EQ(db.lastInsertRowID(), 41);
    // SQLite picks one more than the highest oid printer has ever had, so 42 follows 41 only while
    // no earlier test has used a higher oid.
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(NULL, 'b', '');"), 0);
    EXPECT_EQ(db.lastInsertRowID(), 42);
}

TEST_F(DatabaseManager, CloseIsRefusedWhileAStatementLives)
{
    // Not even stepped: an unfinalized statement is enough to make SQLite refuse the close.
    smart_ptr<statement> rows = db.select("SELECT oid FROM printer;");
    EXPECT_FALSE(db.close());
    // The connection is still there.
    EXPECT_EQ(db.exec("INSERT INTO printer VALUES(9, 'still', '');"), 0);
    EXPECT_EQ(pbtest::column("SELECT uuid FROM printer;"), std::vector<std::string>{"still"});
}

TEST(Quote, DoublesEverySingleQuoteAndNothingElse)
{
    // The surrounding quotes are left to the caller. The last case gives its lengths because the
    // zero byte would end a plain literal: 4 bytes become 5. Bytes that are not valid UTF-8 pass
    // through unchanged.
    struct {
        std::string text, quoted;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"O'Neil", "O''Neil"},
        {"''", "''''"},
        {"'", "''"},
        {"caf\xc3\xa9 \xff\x80 \"x\" \\ %_", "caf\xc3\xa9 \xff\x80 \"x\" \\ %_"},
        {std::string("a\0'b", 4), std::string("a\0''b", 5)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pressbridge::database::quote(c.text), c.quoted) << c.text;

    // A ustring is quoted in the UTF-8 form of its current wide text.
    pressbridge::ustring text(L"old");
    // Asks for the UTF-8 form of the old text first, so that a form kept from this call would show
    // up in the result below.
    text.utf8();
    text = L"L'\u00e9t\u00e9";
    EXPECT_EQ(pressbridge::database::quote(text), "L''\xc3\xa9t\xc3\xa9");
}

TEST_F(DatabaseManager, QuotedTextsRoundTripThroughSQL)
{
    // Unless its quote is doubled, the third text ends the literal and drops the table; the last
    // check looks for the table.
    const std::string texts[] = {"O'Neil", "''", "'; DROP TABLE printer; --", "caf\xc3\xa9"};
    int64_t oid = 100;
    for (const auto& t : texts) {
        ASSERT_EQ(db.exec("INSERT INTO other VALUES(" + std::to_string(oid) + ", '" +
                          pressbridge::database::quote(t) + "');"),
                  0)
            << t;
        // The oid moves on only here, after the insertion has used the same number.
        auto rows = db.select("SELECT value FROM other WHERE oid = " + std::to_string(oid++) + ";");
        ASSERT_TRUE(rows->step());
        EXPECT_EQ(rows->columnText(0), t);
    }
    EXPECT_FALSE(pbtest::column("SELECT name FROM sqlite_master WHERE name = 'printer';").empty());
}

TEST(LikeLiteral, EscapesTheWildcardsAndTheEscape)
{
    // The escape character is a backslash. SQLite's LIKE has none by default, so a pattern built
    // this way needs an ESCAPE clause naming it.
    struct {
        std::string text, escaped;
    } cases[] = {
        {"", ""},
        {"00:11:22:AA", "00:11:22:AA"},
        {"100%", "100\\%"},
        {"a_b", "a\\_b"},
        {"c:\\x", "c:\\\\x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pressbridge::database::likeLiteral(c.text), c.escaped) << c.text;
}

} // namespace

// Another program (the service and a tool, or a test) writing the same file
// holds its lock for a moment: a write waits for it instead of failing with
// SQLITE_BUSY (5).
TEST_F(DatabaseManager, AWriteWaitsForAnotherConnectionsLock)
{
    sqlite3* other = nullptr;
    // Opened without the create flag, so a wrong path fails here and does not make a second, empty
    // database.
    ASSERT_EQ(sqlite3_open_v2(manager_impl::instance.databasePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    // EXCLUSIVE takes the lock at once, before the thread starts, so the write below is certain to
    // meet it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO other VALUES(NULL, 'theirs');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Until the join, only this thread uses the other connection.
    std::thread holder([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    const auto start = std::chrono::steady_clock::now();
    const int result = db.exec("INSERT INTO printer VALUES(NULL, 'ours', '');");
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    // Only after the join, since the thread still commits through this connection.
    sqlite3_close(other);
    EXPECT_EQ(result, 0);
    // Shows that the write really met the lock. The sleep may begin before start is taken, so 100
    // of the 400 milliseconds are left as slack.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(pbtest::column("SELECT uuid FROM printer;"), std::vector<std::string>{"ours"});
    EXPECT_EQ(pbtest::column("SELECT value FROM other;"), std::vector<std::string>{"theirs"});
}
