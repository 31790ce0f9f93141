// A database file that cannot be opened, or must not be: the manager stays
// pending, every use tries again, and an open that comes late reports
// nothing. Then close. Each test starts from a pending manager and an empty
// data folder, so that they run alone and in any order.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"
#include "platform/kernel32/file_test_support.h"

using pressbridge::database::manager;
using pressbridge::database::manager_impl;
using call = pbtest::recorder::call;

namespace {

const pbtest::folders& folders = pbtest::useTemporaryFolders();

class DatabaseOpenFailure : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset()
    {
        pbtest::reopenLater();
        std::filesystem::remove_all(folders.data);
        std::filesystem::remove_all(folders.root / "elsewhere");
        std::filesystem::create_directories(folders.data);
        std::filesystem::create_directories(folders.root / "elsewhere");
        chmod(folders.data.c_str(), 0755);
    }
};

TEST_F(DatabaseOpenFailure, StaysPendingAndRetriesAtEachUse)
{
    // A folder where the file should be: it cannot be opened.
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
    rows = nullptr;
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

TEST_F(DatabaseOpenFailure, CloseEndsTheConnectionForGood)
{
    ASSERT_EQ(manager_impl::instance.applicationWillInitialize(), 0);
    manager& db = manager::instance();
    EXPECT_TRUE(db.close());
    EXPECT_FALSE(db.close());
    // Still marked open, so nothing reopens it: every use now fails.
    EXPECT_EQ(manager_impl::instance.needsInitialization, 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(db.exec("SELECT 1;"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(db.select("SELECT 1;")->step());
}

struct fileState {
    bool exists;
    bool link;
    uid_t owner;
    unsigned mode;
    std::string text;
    bool operator==(const fileState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const fileState& s)
{
    return out << (s.exists ? "" : "missing ") << (s.link ? "link " : "") << "uid " << s.owner << " mode " << std::oct
               << s.mode << std::dec << " \"" << s.text << "\"";
}

fileState stateOf(const std::filesystem::path& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return {false, false, 0, 0, ""};
    bool link = S_ISLNK(info.st_mode);
    return {true, link, info.st_uid, info.st_mode & 07777u, link ? "" : pbtest::readFile(path)};
}

// What another account could have put where the file goes is never opened,
// and nothing is written through it: not at start-up, not at a later use.
TEST_F(DatabaseOpenFailure, RefusesWhatAnotherAccountCouldHavePutThere)
{
    const std::filesystem::path target = folders.root / "elsewhere" / "target.db";
    struct {
        const char* what;
        std::function<void()> make;
        std::filesystem::path watched; // must stay as it was
        const char* message;
    } cases[] = {
        {"link to a file",
         [&] {
             pbtest::writeFile(target, "keep");
             chmod(target.c_str(), 0644);
             std::filesystem::create_symlink(target, folders.database);
         },
         target, "is a symbolic link, not opened"},
        // Nothing may appear at the far end either.
        {"dangling link", [&] { std::filesystem::create_symlink(target, folders.database); }, target,
         "is a symbolic link, not opened"},
        // Empty: SQLite would take it as a new database.
        {"another account's file",
         [&] {
             pbtest::writeFile(folders.database, "");
             chmod(folders.database.c_str(), 0644);
             ASSERT_EQ(chown(folders.database.c_str(), 65534, 65534), 0);
         },
         folders.database, "is owned by another account (65534), not opened"},
        {"folder others may write to", [&] { chmod(folders.data.c_str(), 01777); }, folders.database,
         "is in a folder that other accounts may write to, not opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        c.make();
        const fileState before = stateOf(c.watched);
        manager_impl& impl = manager_impl::instance;

        testing::internal::CaptureStderr();
        EXPECT_EQ(impl.applicationWillInitialize(), 1);
        std::string output = testing::internal::GetCapturedStderr();
        std::regex line("[0-9]+ .* database_sqlite\\.cpp "
                        "pressbridge::database::manager_impl::applicationWillInitialize:[0-9]+ " +
                        folders.database.string() + " " + std::regex_replace(c.message, std::regex("[()]"), "\\$&") +
                        "\n");
        EXPECT_TRUE(std::regex_match(output, line)) << output;
        EXPECT_EQ(impl.needsInitialization, 1);

        // A later use tries again, and is refused again.
        testing::internal::CaptureStderr();
        EXPECT_NE(manager::instance().exec("CREATE TABLE t(x);"), 0);
        output = testing::internal::GetCapturedStderr();
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(impl.needsInitialization, 1);
        EXPECT_EQ(stateOf(c.watched), before);
        EXPECT_EQ(std::filesystem::exists(folders.data / "pressbridge.db-journal"), false);
    }
}

} // namespace
