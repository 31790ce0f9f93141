/*
 * Runs the Windows file and folder calls on a real file system and compares the result, the last
 * error and what is left on disk. The disk is mostly looked at with plain POSIX calls, so a
 * mistake in the layer can't hide behind another of its own calls. The fixture gives a test its
 * folder and a umask of 022, which makes the expected modes fixed numbers. Tables of cases run
 * from top to bottom, and some rows rely on what an earlier row left behind.
 */
#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel32/file_test_support.h"

using pbtest::readFile;
using pbtest::wide;
using pbtest::writeFile;

namespace {

// The mask keeps the permission, set-id and sticky bits and drops the file type. A path that can't
// be read gives 0, which matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A path and what a file call gives for it: its result and, on failure, the
// last error.
struct PathCase {
  const char* name;
  std::string path;
  BOOL ok;
  DWORD error;
};

// Call is anything that takes a wide path and returns BOOL, so a lambda and DeleteFileW itself
// both fit.
template <class Call>
void expectResults(const std::vector<PathCase>& cases, Call call) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that an error left by the previous case can't pass for this one's.
    SetLastError(0);
    EXPECT_EQ(call(wide(c.path).c_str()), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so the old one is kept and TearDown puts it back.
    oldMask = umask(022);
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { umask(oldMask); }
  pbtest::temporaryFolder folder{"files"};
  // Members are initialised in the order they are declared, so folder must stay above dir, which
  // reads it.
  std::string dir = folder.path();
  mode_t oldMask;
};

}  // namespace

TEST(ModuleFileName, IsTheProgramFile) {
  char expected[4096];
  // readlink writes no terminator. One byte is held back for the 0 that is stored at expected[n].
  ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
  ASSERT_GT(n, 0);
  expected[n] = 0;
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // The length leaves out the terminator. The byte count and the wide count agree as long as the
  // program's path is plain ASCII.
  ASSERT_EQ(length, DWORD(n));
  EXPECT_EQ(std::wstring(path), wide(expected));

  wchar_t small[5];
  SetLastError(0);
  // Five places hold four characters and the terminator, yet the result is 5, the size of the
  // buffer. That and the error tell the caller that the name was cut.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);  // cut, still terminated
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(small), wide(std::string(expected, 4)));
}

TEST(TempPath, FollowsTmpdirWithATrailingSeparator) {
  const char* saved = getenv("TMPDIR");
  // setenv may invalidate the pointer from getenv, so the text is copied. Afterwards saved only
  // tells whether the variable was set at all.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* tmpdir;  // null: unset
    const wchar_t* path;
  } cases[] = {{nullptr, L"/tmp/"}, {"", L"/tmp/"}, {"/var/tmp/x", L"/var/tmp/x/"}, {"/var/tmp/y/", L"/var/tmp/y/"}};
  // Unset and empty both fall back to /tmp/, and a separator is added only where it is missing.
  // /var/tmp/x gives 11 characters with its separator; with too small a buffer the answer is 12.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    wchar_t path[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, path);
    EXPECT_EQ(length, wcslen(c.path));
    EXPECT_STREQ(path, c.path);
    // Too small: the size needed with the terminator.
    EXPECT_EQ(GetTempPathW(2, path), wcslen(c.path) + 1);
  }
  if (saved) {
    setenv("TMPDIR", keep.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(Files, CreateDirectoryResults) {
  writeFile(dir + "/plain", "x");
  ASSERT_EQ(mkdir((dir + "/private").c_str(), 0700), 0);
  // The order matters: the second row makes its folder inside the one that the first row made.
  expectResults(
      {
          {"new folder", dir + "/new", TRUE, 0},
          {"backslash separators", dir + "\\new\\inner", TRUE, 0},
          {"existing folder", dir + "/private", FALSE, ERROR_ALREADY_EXISTS},
          {"existing file", dir + "/plain", FALSE, ERROR_ALREADY_EXISTS},
          {"missing parent", dir + "/missing/child", FALSE, ERROR_PATH_NOT_FOUND},
          {"parent is a file", dir + "/plain/child", FALSE, ERROR_PATH_NOT_FOUND},
          {"empty path", "", FALSE, ERROR_PATH_NOT_FOUND},
      },
      [](LPCWSTR path) { return CreateDirectoryW(path, nullptr); });
  // 0777 less the umask 022.
  EXPECT_EQ(modeOf(dir + "/new"), 0755u);
  EXPECT_EQ(modeOf(dir + "/new/inner"), 0755u);
  EXPECT_EQ(modeOf(dir + "/private"), 0700u);  // an existing folder keeps its permissions
}

TEST_F(Files, CreateDirectoryRejectsABadDescriptor) {
  unsigned char garbage[64] = {};  // revision 0: not a descriptor
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, garbage, FALSE};
  SetLastError(0);
  EXPECT_FALSE(CreateDirectoryW(wide(dir + "/guarded").c_str(), &attributes));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SECURITY_DESCR));
  // The descriptor is refused before anything is made, so no folder with default permissions is
  // left behind.
  EXPECT_EQ(access((dir + "/guarded").c_str(), F_OK), -1);
  // Attributes without a descriptor are default security.
  SECURITY_ATTRIBUTES none = {sizeof none, nullptr, FALSE};
  EXPECT_TRUE(CreateDirectoryW(wide(dir + "/plain").c_str(), &none));
  EXPECT_EQ(modeOf(dir + "/plain"), 0755u);
}

// The descriptor's DACL decides the mode; the umask (022 here) applies.
TEST_F(Files, CreateDirectoryAppliesTheDescriptor) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  // Full rights give 0777, from which the umask takes the write bits of group and others: 0755.
  // Read alone leaves them 4 each. The owner's digit is 7 in all three cases, although the DACL
  // speaks only of Everyone.
  struct Case {
    const char* name;
    DWORD rights;
    mode_t mode;
  } cases[] = {{"Everyone read and execute", GENERIC_READ | GENERIC_EXECUTE, 0755},
               {"Everyone everything", 0xFFFFFFFFu, 0755},
               {"Everyone read", GENERIC_READ, 0744}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPLICIT_ACCESS_W entry = {};
    entry.grfAccessPermissions = c.rights;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a pointer to the SID and not a name, hence the cast.
    entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &acl), DWORD(ERROR_SUCCESS));
    auto descriptor = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    ASSERT_TRUE(InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION));
    // The descriptor refers to the ACL and does not copy it, so acl must live until the last call
    // that uses the descriptor.
    ASSERT_TRUE(SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    std::string path = dir + "/made" + std::to_string(n++);
    EXPECT_TRUE(CreateDirectoryW(wide(path).c_str(), &attributes));
    EXPECT_EQ(modeOf(path), c.mode);
    // Again: the folder exists and keeps its mode whatever the descriptor says.
    chmod(path.c_str(), 0711);
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryW(wide(path).c_str(), &attributes));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // 0711 is none of the modes in the table, so any change made by the second call would show.
    EXPECT_EQ(modeOf(path), 0711u);
    LocalFree(descriptor);
    LocalFree(acl);
  }
  FreeSid(everyone);
}

TEST_F(Files, Copy) {
  writeFile(dir + "/old.db", "old contents");
  chmod((dir + "/old.db").c_str(), 0600);
  writeFile(dir + "/taken.db", "keep me");
  struct Case {
    const char* name;
    std::string from, to;
    BOOL failIfExists, ok;
    DWORD error;
    const char* contents;  // of 'to' afterwards
  } cases[] = {
      {"new target", dir + "/old.db", dir + "/new.db", TRUE, TRUE, 0, "old contents"},
      {"existing target, fail if exists", dir + "/old.db", dir + "/taken.db", TRUE, FALSE, ERROR_FILE_EXISTS,
       "keep me"},
      {"existing target, overwrite", dir + "/old.db", dir + "/over.db", FALSE, TRUE, 0, "old contents"},
      {"missing source", dir + "/none.db", dir + "/x.db", TRUE, FALSE, ERROR_FILE_NOT_FOUND, nullptr},
      {"missing target folder", dir + "/old.db", dir + "/no/x.db", TRUE, FALSE, ERROR_PATH_NOT_FOUND, nullptr},
      {"folder as source", dir, dir + "/y.db", TRUE, FALSE, ERROR_ACCESS_DENIED, nullptr},
  };
  // Longer than the 12 characters copied over it, so a copy that did not cut the old file would
  // leave its tail behind.
  writeFile(dir + "/over.db", "a much longer text that must not survive");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(CopyFileW(wide(c.from).c_str(), wide(c.to).c_str(), c.failIfExists), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Without expected contents the target must not exist: a failed copy leaves no empty or
    // partial file.
    if (c.contents) {
      EXPECT_EQ(readFile(c.to), c.contents);
    } else {
      EXPECT_EQ(access(c.to.c_str(), F_OK), -1);
    }
  }
  EXPECT_EQ(modeOf(dir + "/new.db"), 0600u);  // the copy is as private as the original
  EXPECT_EQ(readFile(dir + "/old.db"), "old contents");
}

TEST_F(Files, Delete) {
  writeFile(dir + "/doomed", "x");
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
  // The second row repeats the first one's path and relies on the file being gone by then.
  expectResults(
      {
          {"file", dir + "/doomed", TRUE, 0},
          {"gone", dir + "/doomed", FALSE, ERROR_FILE_NOT_FOUND},
          {"missing folder", dir + "/none/x", FALSE, ERROR_PATH_NOT_FOUND},
          {"a folder", dir + "/folder", FALSE, ERROR_ACCESS_DENIED},
      },
      DeleteFileW);
  // The refused folder must still be there.
  EXPECT_EQ(access((dir + "/folder").c_str(), F_OK), 0);
}

TEST_F(Files, Attributes) {
  writeFile(dir + "/file", "x");
  writeFile(dir + "/locked", "x");
  chmod((dir + "/locked").c_str(), 0444);
  EXPECT_EQ(GetFileAttributesW(wide(dir).c_str()), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(wide(dir + "/file").c_str()), DWORD(FILE_ATTRIBUTE_NORMAL));
  // FILE_ATTRIBUTE_NORMAL stands only for the absence of other attributes, so a read-only file
  // shows its own bit alone.
  EXPECT_EQ(GetFileAttributesW(wide(dir + "/locked").c_str()), DWORD(FILE_ATTRIBUTE_READONLY));
  SetLastError(0);
  // This value has every bit set, so a caller must compare with it before testing single
  // attributes; a missing path would otherwise look like a folder.
  EXPECT_EQ(GetFileAttributesW(wide(dir + "/none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, MoveAndRemove) {
  writeFile(dir + "/a", "a");
  writeFile(dir + "/b", "b");
  SetLastError(0);
  // POSIX rename would replace b without a word; this call must refuse. The next move shows that a
  // was left in place.
  EXPECT_FALSE(MoveFileW(wide(dir + "/a").c_str(), wide(dir + "/b").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileW(wide(dir + "/a").c_str(), wide(dir + "/c").c_str()));
  EXPECT_EQ(readFile(dir + "/c"), "a");
  ASSERT_TRUE(CreateDirectoryW(wide(dir + "/d").c_str(), nullptr));
  EXPECT_TRUE(RemoveDirectoryW(wide(dir + "/d").c_str()));
  SetLastError(0);
  // The second removal finds nothing, and that is reported with the file error even though the
  // path named a folder.
  EXPECT_FALSE(RemoveDirectoryW(wide(dir + "/d").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}
