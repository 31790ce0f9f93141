// The manager's start-up on a fresh file: opening at first use, the replay of
// the observed tables and the change hook installed after it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"

using pressbridge::database::manager;
using pressbridge::database::manager_impl;
using call = pbtest::recorder::call;

namespace {
const pbtest::folders& folders = pbtest::useTemporaryFolders();
}

TEST(DatabaseStartup, OpensAtFirstUseReplaysObservedRowsThenReports)
{
    manager_impl& impl = manager_impl::instance;
    ASSERT_EQ(impl.needsInitialization, 1);
    ASSERT_FALSE(std::filesystem::exists(folders.database));

    // The first use opens (and creates) the file, for the owner alone.
    manager& db = manager::instance();
    EXPECT_EQ(impl.needsInitialization, 0);
    ASSERT_TRUE(std::filesystem::exists(folders.database));
    struct stat info;
    ASSERT_EQ(stat(folders.database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A temporary table lives only in its connection: a second start-up
    // must not open another one.
    ASSERT_EQ(db.exec("CREATE TEMP TABLE marker(x);"), 0);
    EXPECT_EQ(impl.applicationWillInitialize(), 0);
    EXPECT_EQ(db.exec("INSERT INTO marker VALUES(1);"), 0);
    EXPECT_TRUE(db.select("SELECT x FROM marker;")->step());

    ASSERT_EQ(db.exec("CREATE TABLE printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, json TEXT);"
                      "CREATE TABLE device(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT);"),
              0);
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(7, 'a', '');"
                      "INSERT INTO printer VALUES(3, 'b', '');"
                      "INSERT INTO printer VALUES(12, 'c', '');"
                      "INSERT INTO device VALUES(5, 'd');"),
              0);

    std::vector<call> log;
    pbtest::recorder first(log, 1), second(log, 2), removed(log, 3);
    db.addObserver("printer", &first);
    db.addObserver("printer", &second);
    // A table whose list has become empty replays to nobody.
    db.addObserver("device", &removed);
    db.removeObserver("device", &removed);

    // Before the hook nothing is reported.
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(20, 'e', '');DELETE FROM printer WHERE oid = 20;"), 0);
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(impl.applicationDidInitialize(), 0);
    // For each row in SQLite's order, the first observer then the second.
    std::vector<call> expected;
    for (const std::string& rowid : pbtest::column("SELECT oid from printer")) {
        expected.push_back({'u', "printer", std::stoll(rowid), 1});
        expected.push_back({'u', "printer", std::stoll(rowid), 2});
    }
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(log, expected);

    // From now on every change is reported, before exec returns.
    log.clear();
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(30, 'f', '');"), 0);
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", 30, 1}, {'u', "printer", 30, 2}}));
    log.clear();
    ASSERT_EQ(db.exec("INSERT INTO device VALUES(6, 'g');"), 0);
    EXPECT_TRUE(log.empty());

    db.removeObserver("printer", &first);
    db.removeObserver("printer", &second);
}
