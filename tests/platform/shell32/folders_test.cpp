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
  void set(const char* name, std::optional<std::string> value) {
    if (!saved.count(name)) {
      const char* old = getenv(name);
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
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved;
};

class Folders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  pbtest::temporaryFolder folder{"folders"};
  std::string dir = folder.path();
};

}  // namespace

TEST_F(Folders, Sources) {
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
    Environment environment;
    environment.set("PB_COMMON_APPDATA", c.common);
    environment.set("PB_LOCAL_APPDATA", c.local);
    environment.set("XDG_DATA_HOME", c.xdg);
    if (c.home) environment.set("HOME", c.home);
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
  SetLastError(0);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), E_FAIL);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);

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

TEST_F(Folders, DocumentsFromTheUserFolderList) {
  const std::string home = dir + "/home", config = dir + "/config";
  for (const std::string& d : {home, home + "/Documents", home + "/Papers", config, dir + "/elsewhere"})
    mkdir(d.c_str(), 0755);
  Environment environment;
  environment.set("HOME", home);
  environment.set("XDG_CONFIG_HOME", config);
  const struct {
    const char* name;
    std::optional<std::string> list;  // user-dirs.dirs
    std::string expected;
  } cases[] = {
      {"no list: ~/Documents", std::nullopt, home + "/Documents"},
      {"$HOME in the list", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", home + "/Papers"},
      {"an absolute path", "XDG_DOCUMENTS_DIR=\"" + dir + "/elsewhere\"\n", dir + "/elsewhere"},
      {"a relative path is ignored", "XDG_DOCUMENTS_DIR=\"Papers\"\n", home + "/Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((config + "/user-dirs.dirs").c_str());
    if (c.list) pbtest::writeFile(config + "/user-dirs.dirs", *c.list);
    wchar_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path), S_OK);
    EXPECT_EQ(std::wstring(path), std::wstring(c.expected.begin(), c.expected.end()));
  }
}

TEST(FolderIds, UnknownFolderIsAnInvalidArgument) {
  wchar_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0007 /* CSIDL_STARTUP */, nullptr, 0, path), E_INVALIDARG);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}
