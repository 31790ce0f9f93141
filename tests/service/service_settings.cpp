// The service's integer settings in the registry, and job file names made
// safe.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/PressbridgeService.h"

namespace {

namespace fs = std::filesystem;

fs::path makeFolder() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pb-settings-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the range
  // copied from the string has no terminating NUL, which is added here.
  buffer.push_back('\0');
  return mkdtemp(buffer.data());
}

class settings : public ::testing::Test {
 protected:
  // A registry of this test's own, empty for every test.
  void SetUp() override {
    root = makeFolder();
    // The overwrite flag of 1 matters: the variable still names the previous test's removed folder
    // when the next test starts.
    setenv("PB_REGISTRY_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    fs::remove_all(root, ignored);
  }

  // Reads the value straight from the key the service keeps its settings in.
  static bool stored(const wchar_t* name, DWORD& type, DWORD& value, DWORD& size) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vantrell Software\\Pressbridge", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return false;
    // On entry the size tells the query how much room there is; on return it holds the bytes
    // stored, which lets a caller check the width as well as the value.
    size = sizeof value;
    LSTATUS result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
  }

  PressbridgeService& service = PressbridgeService::object;
  fs::path root;
};

TEST_F(settings, neverWrittenValuesReadAsTheirDefaults) {
  EXPECT_EQ(service.intSetting("LogLevel", 3), 3);
  EXPECT_EQ(service.intSetting("FilenameGenerationFlags", 0), 0);
  // A different default for the same name must come back as given: the earlier read with 3 must
  // not have stored or remembered it.
  EXPECT_EQ(service.intSetting("LogLevel", 7), 7);
}

TEST_F(settings, aWrittenValueIsADwordUnderTheServicesKey) {
  service.setIntSetting("LogLevel", 10);
  service.setIntSetting("FilenameGenerationFlags", 6);

  EXPECT_EQ(service.intSetting("LogLevel", 3), 10);
  EXPECT_EQ(service.intSetting("FilenameGenerationFlags", 0), 6);
  DWORD type = 0, value = 0, size = 0;
  ASSERT_TRUE(stored(L"LogLevel", type, value, size));
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 10u);

  // Overwritten, including with a value the default could be mistaken for.
  service.setIntSetting("LogLevel", 0);
  EXPECT_EQ(service.intSetting("LogLevel", 3), 0);
  service.setIntSetting("FilenameGenerationFlags", -1);
  // The registry holds 32 unsigned bits, so -1 is kept as 0xFFFFFFFF and has to turn negative
  // again when read.
  EXPECT_EQ(service.intSetting("FilenameGenerationFlags", 0), -1);
}

TEST_F(settings, aRegistryThatCannotBeWrittenGivesDefaultsSilently) {
  // The hive would have to be a folder inside a plain file.
  const fs::path blocker = root / "file";
  // The temporary stream closes at the end of this statement, so the file exists before the
  // registry root points at it.
  std::ofstream(blocker) << "x";
  setenv("PB_REGISTRY_ROOT", blocker.c_str(), 1);

  service.setIntSetting("LogLevel", 10);
  // Getting 3 and not 10 shows that the failed write left no value behind in memory either.
  EXPECT_EQ(service.intSetting("LogLevel", 3), 3);
  EXPECT_EQ(service.intSetting("FilenameGenerationFlags", 0), 0);
}

TEST(sanitizeFileName, replacesEveryCharacterAFileNameMustNotHold) {
  struct {
    const wchar_t* in;
    // Each replaced character becomes one underscore, without merging neighbours, so "**" gives
    // "__"; double quotes and non-ASCII characters pass through unchanged.
    const wchar_t* out;
  } cases[] = {
      {L"a\\b:c*d", L"a_b_c_d"},
      {L"a/b<c>d?e|f", L"a_b_c_d_e_f"},
      {L"\"quoted\" name.pdf", L"\"quoted\" name.pdf"},
      {L"**", L"__"},
      {L"", L""},
      {L"r\u00e9sum\u00e9 \u2603.pdf", L"r\u00e9sum\u00e9 \u2603.pdf"},
  };
  for (const auto& c : cases) {
    pressbridge::ustring clean = PressbridgeService::object.sanitizeFileName(c.in);
    EXPECT_EQ(clean.wide, std::wstring(c.out)) << pressbridge::toUTF8(c.in);
    EXPECT_EQ(std::string(clean.utf8()), pressbridge::toUTF8(c.out));
  }
}

}  // namespace
