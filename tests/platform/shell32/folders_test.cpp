/*
 * Checks which path SHGetFolderPathW gives for the common, local and personal folder ids,
 * depending on environment variables and on the user-dirs.dirs file. Each case sets its variables
 * through an Environment object, whose destructor restores the old values before the next case
 * starts. The fixture supplies a temporary folder, and the tables expect paths below it that the
 * tests create first, because a missing folder is an error unless the create flag is given.
 * Unsupported ids and a null buffer are refused as invalid arguments.
 */
#include <windows.h>
#include <shlobj.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/kernel32/file_test_support.h"

using pbtest::wide;

namespace {

// Sets the variables of one case and puts the old values back afterwards.
class Environment {
 public:
  // Saves the old value only the first time a name is set, so a second set of the same name cannot
  // replace it with a value of the test. An empty optional stands for "not set", both in the saved
  // values and as an argument.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved.count(name)) {
      const char* old = getenv(name);
      // Copied into a string right away, because the memory getenv points to may change with the
      // setenv below.
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Environment() {
    for (auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        // A variable that did not exist before is removed again; setting it to an empty text would
        // be a different state.
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved;
};

// The member folder must stay declared before dir, since members are initialised in that order and
// dir takes its path. With an empty dir, paths such as dir + "/common" would lie in the root of
// the file system, so SetUp stops the test then.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  pbtest::temporaryFolder folder{"folders"};
  std::string dir = folder.path();
};

}  // namespace

TEST_F(Folders, Sources) {
  // mkdir makes one level at a time, so parents come before their children.
  mkdir((dir + "/common").c_str(), 0755);
  mkdir((dir + "/local").c_str(), 0755);
  mkdir((dir + "/xdg").c_str(), 0755);
  mkdir((dir + "/home").c_str(), 0755);
  mkdir((dir + "/home/.local").c_str(), 0755);
  mkdir((dir + "/home/.local/share").c_str(), 0755);
  using V = std::optional<std::string>;
  struct Case {
    const char* name;
    int folder;
    V common, local, xdg, home;
    std::string expected;
  } cases[] = {
      {"common default", CSIDL_COMMON_APPDATA, std::nullopt, V(), V(), V(), "/var/lib"},
      {"common moved", CSIDL_COMMON_APPDATA, dir + "/common", V(), V(), V(), dir + "/common"},
      {"common moved, trailing separator", CSIDL_COMMON_APPDATA, dir + "/common/", V(), V(), V(), dir + "/common"},
      {"local moved wins over XDG", CSIDL_LOCAL_APPDATA, V(), dir + "/local", dir + "/xdg", dir + "/home",
       dir + "/local"},
      {"local from XDG_DATA_HOME", CSIDL_LOCAL_APPDATA, V(), V(), dir + "/xdg", dir + "/home", dir + "/xdg"},
      {"local from HOME", CSIDL_LOCAL_APPDATA, V(), V(), V(), dir + "/home", dir + "/home/.local/share"},
      {"relative XDG_DATA_HOME is ignored", CSIDL_LOCAL_APPDATA, V(), V(), "xdg", dir + "/home",
       dir + "/home/.local/share"},
      {"the create flag changes nothing for an existing folder", CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, V(),
       dir + "/local", V(), V(), dir + "/local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so its destructor undoes one case's variables before the next case
    // begins.
    Environment environment;
    // A V() in the table unsets the variable, so a value from the tester's own session cannot
    // decide the case.
    environment.set("PB_COMMON_APPDATA", c.common);
    environment.set("PB_LOCAL_APPDATA", c.local);
    environment.set("XDG_DATA_HOME", c.xdg);
    // Unlike the three variables above, HOME keeps its current value when the case names none.
    if (c.home) environment.set("HOME", c.home);
    // The starting text exposes a call that reports S_OK without writing a path.
    wchar_t path[MAX_PATH] = L"unchanged";
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.folder, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::wstring(path), wide(c.expected));
  }
}

TEST_F(Folders, MissingFolderIsCreatedOnlyWhenAsked) {
  Environment environment;
  std::string missing = dir + "/deep/common";
  environment.set("PB_COMMON_APPDATA", missing);
  wchar_t path[MAX_PATH];
  // Clears any older error, so the code checked below must come from this call.
  SetLastError(0);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), E_FAIL);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  struct stat st;
  // The refused call must not have made the folder as a side effect.
  EXPECT_NE(stat(missing.c_str(), &st), 0);

  // Both deep and common are missing here, so the create flag has to make the parent as well as
  // the folder itself.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::wstring(path), wide(missing));
  ASSERT_EQ(stat(missing.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A plain file where the folder should be cannot become the folder.
  std::string file = dir + "/file";
  pbtest::writeFile(file, "");
  environment.set("PB_LOCAL_APPDATA", file);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), E_FAIL);
}

TEST(FolderIds, UnknownFolderIsAnInvalidArgument) {
  wchar_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0007 /* CSIDL_STARTUP */, nullptr, 0, path), E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST_F(Folders, DocumentsFromTheUserDirectories) {
  for (const char* sub : {"/home", "/home/.config", "/home/Dokumente", "/elsewhere", "/elsewhere/Papers", "/cfg"})
    mkdir((dir + sub).c_str(), 0755);
  using V = std::optional<std::string>;
  struct Case {
    const char* name;
    V config;         // XDG_CONFIG_HOME
    std::string file;  // where user-dirs.dirs is written, "" for none
    std::string text;
    std::string expected;
  } cases[] = {
      {"relative to the home folder", V(), "/home/.config", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       dir + "/home/Dokumente"},
      {"absolute, among other entries", V(), "/home/.config",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"" + dir +
           "/elsewhere/Papers\"\n",
       dir + "/elsewhere/Papers"},
      {"from XDG_CONFIG_HOME", dir + "/cfg", "/cfg", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", dir + "/home/Dokumente"},
      {"no entry: the home folder", V(), "/home/.config", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", dir + "/home"},
      {"no file: the home folder", V(), "", "", dir + "/home"},
      {"a relative entry is ignored", V(), "/home/.config", "XDG_DOCUMENTS_DIR=\"Dokumente\"\n", dir + "/home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case wrote; otherwise the "no file" case would read the entry of the
    // case before it. There may be nothing to remove, so the results are ignored.
    unlink((dir + "/home/.config/user-dirs.dirs").c_str());
    unlink((dir + "/cfg/user-dirs.dirs").c_str());
    if (!c.file.empty()) pbtest::writeFile(dir + c.file + "/user-dirs.dirs", c.text);
    Environment environment;
    environment.set("HOME", dir + "/home");
    environment.set("XDG_CONFIG_HOME", c.config);
    wchar_t path[MAX_PATH] = L"unchanged";
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::wstring(path), wide(c.expected));
  }
}
