// A database file that cannot be opened: the manager stays pending, every
// use tries again, and an open that comes late reports nothing. Then close.
#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"

using pressbridge::database::manager;
using pressbridge::database::manager_impl;
using call = pbtest::recorder::call;

namespace {

const pbtest::folders& folders = pbtest::useTemporaryFolders();

TEST(DatabaseOpenFailure, StaysPendingAndRetriesAtEachUse)
{
    // A folder where the file should be: SQLite cannot open it.
    std::filesystem::create_directories(folders.database);
    manager_impl& impl = manager_impl::instance;

    EXPECT_EQ(impl.applicationWillInitialize(), 1);
    manager& db = manager::instance();
    EXPECT_EQ(impl.needsInitialization, 1);

    testing::internal::CaptureStderr();
    int result = db.exec("CREATE TABLE printer(oid INTEGER PRIMARY KEY, uuid TEXT);");
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(result, 0);
    EXPECT_NE(output.find("sqlite3_exec() failed: " + std::to_string(result)), std::string::npos) << output;

    auto rows = db.select("SELECT 1;");
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->step());
    EXPECT_EQ(rows->columnText(0), "");
    EXPECT_EQ(db.lastInsertRowID(), 0);
    EXPECT_FALSE(db.close());

    std::vector<call> log;
    pbtest::recorder observer(log, 1);
    db.addObserver("printer", &observer);
    EXPECT_EQ(impl.applicationDidInitialize(), 1);

    // Once the file can be made, the next use opens it; the hook was never
    // installed, so changes go unreported.
    std::filesystem::remove(folders.database);
    EXPECT_EQ(db.exec("CREATE TABLE printer(oid INTEGER PRIMARY KEY, uuid TEXT);"), 0);
    EXPECT_EQ(impl.needsInitialization, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(folders.database));
    EXPECT_EQ(db.exec("INSERT INTO printer VALUES(1, 'a');"), 0);
    EXPECT_TRUE(log.empty());
    db.removeObserver("printer", &observer);
}

TEST(DatabaseOpenFailure, CloseEndsTheConnectionForGood)
{
    manager& db = manager::instance();
    ASSERT_EQ(manager_impl::instance.needsInitialization, 0);
    EXPECT_TRUE(db.close());
    EXPECT_FALSE(db.close());
    // Still marked open, so nothing reopens it: every use now fails.
    EXPECT_EQ(manager_impl::instance.needsInitialization, 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(db.exec("SELECT 1;"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(db.select("SELECT 1;")->step());
}

} // namespace
