// Without a data folder the database goes into a folder of the service's own
// inside the temporary folder, never into the shared folder itself, where
// any account could have put a link by that name.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/database_sqlite.h"
#include "platform/kernel32/file_test_support.h"

namespace {
const pbtest::folders& folders = pbtest::useTemporaryFolders();
}

TEST(DatabaseWithoutDataFolder, OpensInAPrivateFolderOfItsOwn)
{
    const std::filesystem::path temporary = folders.root / "tmp";
    const std::filesystem::path target = folders.root / "target.db";
    pbtest::writeFile(target, "keep");
    std::filesystem::create_symlink(target, temporary / "pressbridge.db");
    // Application data that is a plain file cannot hold the data folder.
    const std::filesystem::path blocked = folders.root / "blocked";
    pbtest::writeFile(blocked, "x");
    setenv("PB_COMMON_APPDATA", blocked.c_str(), 1);

    testing::internal::CaptureStderr();
    pressbridge::database::manager& db = pressbridge::database::manager::instance();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(pressbridge::database::manager_impl::instance.needsInitialization, 0);
    EXPECT_EQ(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);"), 0);

    std::filesystem::path path = pressbridge::database::manager_impl::instance.databasePath();
    EXPECT_EQ(path.filename(), "pressbridge.db");
    EXPECT_EQ(path.parent_path().parent_path(), temporary);
    struct stat info;
    ASSERT_EQ(lstat(path.parent_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    EXPECT_EQ(pbtest::readFile(target), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(temporary / "pressbridge.db"));
    setenv("PB_COMMON_APPDATA", folders.common.c_str(), 1);
}
