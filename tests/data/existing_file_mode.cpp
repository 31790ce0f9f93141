// A database file that is already there (taken over from an older folder,
// say) is narrowed to its owner when it opens.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"

namespace {
const pbtest::folders& folders = pbtest::useTemporaryFolders();
}

TEST(DatabaseFileMode, AnExistingWiderFileBecomesOwnerOnly)
{
    std::filesystem::create_directories(folders.database.parent_path());
    { std::ofstream(folders.database.string()); }
    ASSERT_EQ(chmod(folders.database.c_str(), 0644), 0);

    pressbridge::database::manager& db = pressbridge::database::manager::instance();
    ASSERT_EQ(pressbridge::database::manager_impl::instance.needsInitialization, 0);
    EXPECT_EQ(db.exec("CREATE TABLE t(x);"), 0);

    struct stat info;
    ASSERT_EQ(stat(folders.database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
