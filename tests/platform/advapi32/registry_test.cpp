/*
 * Runs the registry calls against a store of folders and text files below a temporary folder,
 * which an environment variable selects for the duration of a test. Keys become lower-case
 * folders, and the values of a key are lines in its ".values" file. Most tests write through one
 * handle, close it and read through another, so the data has to pass through the files. Several
 * also look at the files directly to check names, permissions, escaping and the treatment of
 * damaged content.
 */
#include <windows.h>
#include <winreg.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32/file_test_support.h"

namespace fs = std::filesystem;

namespace {

// Written in mixed case on purpose: the folders on disk are expected in lower case.
const wchar_t kSettings[] = L"SOFTWARE\\Vantrell Software\\Pressbridge";

// Gives a test its own empty store. The variable must be set before the first registry call of the
// test, and it is removed afterwards so that it cannot leak into other suites.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base.empty());
    setenv("PB_REGISTRY_ROOT", root.c_str(), 1);
  }
  void TearDown() override { unsetenv("PB_REGISTRY_ROOT"); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets the null key and its next call reports the error. The key may exist already;
  // disposition tells which case it was.
  HKEY create(const wchar_t* path, DWORD* disposition = nullptr, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                              &key, disposition),
              ERROR_SUCCESS);
    return key;
  }

  // Every file and folder below the test's own folder, relative to it.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (auto& entry : fs::recursive_directory_iterator(base)) out.push_back(fs::relative(entry.path(), base));
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are initialised in the order of declaration: the folder must exist before base takes
  // its path, and base before root is derived from it.
  pbtest::temporaryFolder folder{"registry"};
  fs::path base = folder.path(), root = base / "root";
};

std::vector<BYTE> bytesOf(const void* data, size_t size) {
  const BYTE* b = static_cast<const BYTE*>(data);
  return std::vector<BYTE>(b, b + size);
}

// c_str() ends with a null, so counting one character more copies the terminator too: "abc" gives
// four characters, or three without it. Registry strings are plain bytes, and both forms must be
// storable.
std::vector<BYTE> wideBytes(const std::wstring& s, bool withNull = true) {
  return bytesOf(s.c_str(), (s.size() + (withNull ? 1 : 0)) * sizeof(wchar_t));
}

struct Typed {
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> data;
};

// Values picked to strain the text format: quotes, line breaks, characters outside ASCII, the
// unnamed default value and a type number without a name. Some do not fit their type, such as a
// two-byte REG_DWORD or three bytes of REG_SZ, and must still come back unchanged. "Multi" passes
// the length 8 to keep its inner nulls; wideBytes then adds the null that ends the list, which
// makes nine characters.
std::vector<Typed> sampleValues() {
  DWORD level = 10;
  ULONGLONG big = 0x0123456789ABCDEFull;
  return {
      {L"LogLevel", REG_DWORD, bytesOf(&level, 4)},
      {L"Big", REG_QWORD, bytesOf(&big, 8)},
      {L"EventMessageFile", REG_EXPAND_SZ, wideBytes(L"/usr/sbin/PressbridgeService")},
      {L"Text", REG_SZ, wideBytes(L"quote \" backslash \\ tab\t line\nfeed \u00e9\u20ac\U0001F600")},
      {L"Unterminated", REG_SZ, wideBytes(L"abc", false)},
      {L"Multi", REG_MULTI_SZ, wideBytes(std::wstring(L"one\0two\0", 8))},
      {L"Blob", REG_BINARY, {0x00, 0xFF, 0x0A, 0x22, 0x5C}},
      {L"Empty", REG_BINARY, {}},
      {L"ShortDword", REG_DWORD, {1, 2}},
      {L"OddText", REG_SZ, {0x41, 0x00, 0x00}},
      {L"", REG_SZ, wideBytes(L"default value")},
      {L"Spaced \"name\"\n", 0x42, {7}},
  };
}

TEST_F(Registry, TypedValuesSurviveClosingAndReopening) {
  DWORD disposition = 0;
  HKEY key = create(kSettings, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  for (const Typed& v : sampleValues())
    ASSERT_EQ(RegSetValueExW(key, v.name, 0, v.type, v.data.data(), DWORD(v.data.size())), ERROR_SUCCESS)
        << "value " << (v.name[0] ? "named" : "default");
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  key = create(kSettings, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  for (const Typed& v : sampleValues()) {
    // The size is both input and output, so it is set anew for each value: it goes in as the room
    // in the buffer and comes back as the stored length. The odd start value of type would show a
    // call that left it unwritten.
    DWORD type = 0xDEAD, size = 256;
    BYTE buffer[256];
    ASSERT_EQ(RegQueryValueExW(key, v.name, nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, v.type);
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), v.data);
  }
  RegCloseKey(key);
}

TEST_F(Registry, ValuesWrittenByAnotherProcessAreRead) {
  // The child inherits the environment and with it the same store. It reports through its exit
  // status, since a failed gtest assertion in the child would not reach the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HKEY key = nullptr;
    DWORD flags = 5;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                 nullptr);
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExW(key, L"FilenameGenerationFlags", 0, REG_DWORD, reinterpret_cast<BYTE*>(&flags), 4);
    // _exit skips the exit handlers and destructors copied from the parent, so the child cannot
    // delete the temporary folder that the parent still uses.
    _exit(rc == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status, so WIFEXITED is checked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  HKEY key = nullptr;
  // The child has finished by now, and this process has not opened the key before, so the value
  // can come only from the store.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"FilenameGenerationFlags", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  RegCloseKey(key);
}

TEST_F(Registry, QueryResults) {
  HKEY key = create(kSettings);
  std::wstring path = L"/opt/pressbridge/PressbridgeService";
  std::vector<BYTE> data = wideBytes(path);
  ASSERT_EQ(RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, data.data(), DWORD(data.size())),
            ERROR_SUCCESS);

  // A missing value leaves a four-byte result holding its default.
  DWORD result = 3, size = 4, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&result), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(result, 3u);

  // Too small: the needed size and the type come back, the buffer is untouched.
  BYTE small[8];
  // A known pattern shows whether even a partial copy was made.
  std::memset(small, 0xAB, sizeof small);
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(std::vector<BYTE>(small, small + 8), std::vector<BYTE>(8, 0xAB));

  // No buffer: only the size.
  size = 0;
  // With no buffer a size of 0 counts as a question and succeeds, unlike the buffer above that was
  // too small.
  EXPECT_EQ(RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, data.size());

  // A buffer without a size is refused.
  EXPECT_EQ(RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(Registry, NamesIgnoreTheCaseOfLatinLetters) {
  HKEY key = create(kSettings);
  DWORD level = 10;
  ASSERT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&level), 4), ERROR_SUCCESS);
  RegCloseKey(key);

  HKEY other = nullptr;
  // Each part of the path differs in case from the one used to create the key, yet the same key
  // must open.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\VANTRELL SOFTWARE\\pressbridge", 0, KEY_ALL_ACCESS,
                          &other),
            ERROR_SUCCESS);
  DWORD seven = 7, value = 0, size = 4;
  ASSERT_EQ(RegSetValueExW(other, L"LOGLEVEL", 0, REG_DWORD, reinterpret_cast<BYTE*>(&seven), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExW(other, L"loglevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  RegCloseKey(other);

  // Replaced, not added beside; the name keeps the case it was created with.
  std::string text = pbtest::readFile(root / "HKEY_LOCAL_MACHINE/software/vantrell software/pressbridge/.values");
  // Drops the header line. The comparison then covers the rest of the file, so a second line for
  // "LOGLEVEL" would fail it.
  std::string body = text.substr(text.find('\n') + 1);
  EXPECT_EQ(body, "\"LogLevel\" REG_DWORD 0x00000007\n");
}

TEST_F(Registry, StoreIsPrivateReadableTextWithoutTemporaryFiles) {
  HKEY key = create(kSettings);
  // Thirty rewrites give a leftover temporary file many chances to appear in the listing below.
  // The last value is 29, which the file holds as 0x0000001d.
  for (int i = 0; i < 30; ++i) {
    DWORD v = DWORD(i);
    ASSERT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  }
  std::vector<BYTE> text = wideBytes(L"C:\\x \"y\"");
  ASSERT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, text.data(), DWORD(text.size())), ERROR_SUCCESS);
  RegCloseKey(key);

  // The full listing is compared, so an extra file anywhere below the test's folder fails as well
  // as a missing one.
  EXPECT_EQ(tree(), (std::vector<std::string>{
                        "root",
                        "root/HKEY_LOCAL_MACHINE",
                        "root/HKEY_LOCAL_MACHINE/software",
                        "root/HKEY_LOCAL_MACHINE/software/vantrell software",
                        "root/HKEY_LOCAL_MACHINE/software/vantrell software/pressbridge",
                        "root/HKEY_LOCAL_MACHINE/software/vantrell software/pressbridge/.values",
                    }));
  fs::path keyDir = root / "HKEY_LOCAL_MACHINE/software/vantrell software/pressbridge";
  struct stat st;
  ASSERT_EQ(stat(keyDir.c_str(), &st), 0);
  // Folder and file must be open to their owner alone, even though the usual umask would let
  // others read them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((keyDir / ".values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream file(keyDir / ".values");
  std::string header, first, second, rest;
  std::getline(file, header);
  std::getline(file, first);
  std::getline(file, second);
  std::getline(file, rest);
  EXPECT_EQ(header[0], '#');
  EXPECT_EQ(first, "\"LogLevel\" REG_DWORD 0x0000001d");
  // On disk the backslash is doubled, the inner quotes are escaped and the terminating null is
  // written as \0, so a string with a terminator stays distinct from one without.
  EXPECT_EQ(second, "\"Path\" REG_SZ \"C:\\\\x \\\"y\\\"\\0\"");
  // The fourth read must find nothing: the file holds the header and two value lines.
  EXPECT_TRUE(rest.empty() && file.eof());
}

TEST_F(Registry, KeyPathsStayInsideTheirHive) {
  // Taken as file paths, some of these would leave the store. From root/HKEY_LOCAL_MACHINE,
  // "a\..\..\..\escape" goes into a and back, then up through root to base, and would create
  // base/escape. The others cover the forward slash, single dots, percent signs, and doubled or
  // trailing separators.
  const wchar_t* paths[] = {L"..\\..\\..\\escape", L"a\\..\\..\\..\\escape", L"x/../../escape", L".",
                            L"..", L"%2E%2E", L"Software\\\\Trailing\\"};
  for (const wchar_t* path : paths) {
    HKEY key = create(path);
    DWORD v = 1;
    ASSERT_EQ(RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // rfind with position 0 matches at the start only, so this tests that the entry begins with
  // "root".
  for (const std::string& entry : tree()) EXPECT_EQ(entry.rfind("root", 0), 0u) << entry;
  EXPECT_FALSE(fs::exists(base / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/escape"));

  // The names are names: ".." opens the key named "..", not the parent.
  HKEY key = nullptr;
  // The loop above created this key and stored "v" in it, so reading the value proves which key
  // was opened.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"..", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  // This key exists because creating "..\..\..\escape" also created the keys on the way to it. If
  // the dots meant the parent folder, the two dots below would lead out of the hive.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"..\\..", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"..\\..\\x", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  HKEY unused = nullptr;
  // A leading backslash is refused rather than dropped.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"\\rooted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &unused,
                            nullptr),
            ERROR_BAD_PATHNAME);
}

TEST_F(Registry, HandleAndRightErrors) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  RegCloseKey(create(kSettings));
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  // The value does not exist, yet the answer is access denied: the right of the handle is checked
  // before the name is looked up.
  EXPECT_EQ(RegDeleteValueW(key, L"LogLevel"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The closed handle is kept on purpose: closing it again and reading through it must both be
  // recognised as errors.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_INVALID_HANDLE);
  // A predefined root key is not an opened handle, and closing it succeeds without effect on later
  // calls, as the create below shows.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  key = create(kSettings);
  // Null data with a size above zero is an error and must store nothing, which the failing delete
  // on the next line confirms.
  EXPECT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"LogLevel"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"loglevel"), ERROR_SUCCESS);
  size = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

// The values of one key share one file, so two writers that each read it and wrote back their own
// copy would lose one of the changes. Six threads with 15 values each must leave all 90 in place.
TEST_F(Registry, ConcurrentWritersKeepEveryValue) {
  RegCloseKey(create(kSettings));
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([t] {
      // Each thread opens a handle of its own, so the writers have no handle in common that could
      // put their calls in order.
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
      for (int i = 0; i < 15; ++i) {
        std::wstring name = L"v" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        // The number identifies its writer and step: thread 3 at step 7 stores 307 under "v3_7". A
        // value saved under a wrong name would therefore show.
        DWORD v = DWORD(t * 100 + i);
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
      }
      RegCloseKey(key);
    });
  // Joining first makes sure that the writes are finished before the values are checked.
  for (auto& w : writers) w.join();

  HKEY key = create(kSettings);
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 15; ++i) {
      std::wstring name = L"v" + std::to_wstring(t) + L"_" + std::to_wstring(i);
      DWORD v = 0, size = 4;
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(v, DWORD(t * 100 + i));
    }
  RegCloseKey(key);
}

TEST_F(Registry, CorruptValueFileIsReportedAndKept) {
  HKEY key = create(kSettings);
  fs::path file = root / "HKEY_LOCAL_MACHINE/software/vantrell software/pressbridge/.values";
  // The number has four hex digits where the store writes eight for a REG_DWORD, as a file cut
  // short might have.
  const std::string broken = "\"LogLevel\" REG_DWORD 0x0000\n";
  pbtest::writeFile(file, broken);
  DWORD v = 0, size = 4;
  // The key was opened while the file was still good, so the damage is noticed when the values are
  // read and not just when a key is opened.
  EXPECT_EQ(RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_REGISTRY_CORRUPT);
  // Writing another value must fail too: treating the broken file as empty would replace it and
  // lose what could still be recovered by hand.
  EXPECT_EQ(RegSetValueExW(key, L"Other", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(fs::file_size(file), broken.size());
  RegCloseKey(key);
}

TEST_F(Registry, CurrentUserFollowsXdgConfigHome) {
  // The override set in SetUp must go first, so that the location comes from XDG_CONFIG_HOME.
  unsetenv("PB_REGISTRY_ROOT");
  fs::path config = base / "config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Vantrell Software\\Pressbridge\\Preferences", 0,
                               nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  // Cleared before the result is asserted, because a failing ASSERT leaves the test at once and
  // the variable would stay set for later tests.
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(rc, ERROR_SUCCESS);
  RegCloseKey(key);
  // The folder for the current user's keys has no level for the hive name; the key path follows
  // directly after "registry", in lower case.
  EXPECT_TRUE(fs::is_directory(config / "pressbridge/registry/software/vantrell software/pressbridge/preferences"));
}

}  // namespace
