// A database file that is already there (taken over from an older folder,
// say) is narrowed to its owner when it opens, and keeps its rows.
#include <sys/stat.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"

namespace {
// Puts a database file with a given mode in place, lets the manager open it, then checks the mode,
// the old row and a new insertion. The manager is taken back to pending before each case, so it
// opens the new file.
const pbtest::folders& folders = pbtest::useTemporaryFolders();

// The mask drops the file type but keeps the set-user-ID bit; a file that cannot be read for its
// state gives 0.
unsigned modeOf(const std::filesystem::path& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0;
}
} // namespace

TEST(DatabaseFileMode, AnExistingFileIsNarrowedToItsOwnerAndKeepsItsRows)
{
    // The result is the old mode & 0600: 04600 gives 0600, 0400 stays 0400.
    struct {
        unsigned before, after;
    } cases[] = {
        {0644, 0600}, {0666, 0600}, {0700, 0600}, {04600, 0600}, {0600, 0600},
        // Never widened.
        {0400, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.before);
        // Must come before the file is removed, since the previous case left it open.
        pbtest::reopenLater();
        std::filesystem::create_directories(folders.data);
        std::filesystem::remove(folders.database);
        sqlite3* old = nullptr;
        ASSERT_EQ(sqlite3_open(folders.database.c_str(), &old), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(old, "CREATE TABLE t(x); INSERT INTO t VALUES('kept');", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(old);
        ASSERT_EQ(chmod(folders.database.c_str(), c.before), 0);

        pressbridge::database::manager& db = pressbridge::database::manager::instance();
        ASSERT_EQ(pressbridge::database::manager_impl::instance.needsInitialization, 0);
        EXPECT_EQ(modeOf(folders.database), c.after);
        EXPECT_EQ(pbtest::column("SELECT x FROM t;"), std::vector<std::string>{"kept"});
        EXPECT_EQ(db.exec("INSERT INTO t VALUES('added');"), 0);
        EXPECT_EQ(pbtest::column("SELECT x FROM t;"), (std::vector<std::string>{"kept", "added"}));
    }
}
