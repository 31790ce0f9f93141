// The people of the passwd database, in its order and in batches.
#include <lm.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netapi32/accounts.h"
#include "platform/netapi32/people.h"

namespace {

// Checks NetUserEnum against real local accounts, and the readers of the uid range and the login
// shells against small temporary files. The enumeration tests make their accounts through
// people::fixture, which removes them when the test ends, and are skipped without root. They
// collect names through enumerate, which carries one resume value from call to call until the data
// runs out. Names are widened byte by byte, which is right for ASCII only.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Every name, in batches of at most `length` bytes; the number of calls.
std::vector<std::wstring> enumerate(DWORD length, int* calls = nullptr, NET_API_STATUS* last = nullptr) {
  std::vector<std::wstring> names;
  // Zero starts at the beginning. The call advances it, so it must live outside the loop, or each
  // round would fetch the first batch again.
  DWORD resume = 0;
  NET_API_STATUS rc;
  // Besides reporting the number of calls, this bounds the loop should the resume value ever stop
  // advancing.
  int n = 0;
  do {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    rc = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buffer, length, &read, &total, &resume);
    ++n;
    // Any other status ends the enumeration; the caller sees it through last, along with the names
    // gathered so far.
    if (rc != NERR_Success && rc != ERROR_MORE_DATA) break;
    EXPECT_GE(total, read);
    auto* info = reinterpret_cast<USER_INFO_0*>(buffer);
    // Each name is copied into a string of its own, so the buffer can be freed right after.
    for (DWORD i = 0; i < read; ++i) names.push_back(info[i].usri0_name);
    NetApiBufferFree(buffer);
  } while (rc == ERROR_MORE_DATA && n < 100000);
  if (calls) *calls = n;
  if (last) *last = rc;
  return names;
}

// Returns the path of a new file, which the caller must remove. mkstemp fills in the X's in place,
// hence the writable array, and the temporary stream closes at the end of its statement, so the
// text is on disk before the path is returned.
std::string writeFile(const std::string& text) {
  char path[] = "/tmp/pb-netapi-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << text;
  return path;
}

class NetUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no account is attempted without
    // the rights for it.
    if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
  }
};

TEST_F(NetUsers, offersPeopleOnlyInDatabaseOrder) {
  people::fixture made;
  ASSERT_TRUE(made.made);
  const std::vector<std::wstring> names = enumerate(MAX_PREFERRED_LENGTH);
  // Gives the end iterator for an absent name, which serves both the presence check and the
  // comparison of positions.
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), wide(name)); };
  for (const people::account& a : made.accounts) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(at(a.name) != names.end(), a.person);
  }
  // useradd appends: the admin was made first.
  EXPECT_LT(at(made.admin()), at(made.user()));
  for (const std::wstring& name : {std::wstring(L"root"), std::wstring(L"nobody"), std::wstring(L"daemon")})
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << std::string(name.begin(), name.end());
}

TEST_F(NetUsers, aPasswdLineWithoutShellOrOutsideTheRangeIsNoPerson) {
  people::fixture made;
  ASSERT_TRUE(made.made);
  const std::string tag = std::to_string(getpid());
  const std::string noShell = "pbnosh" + tag, high = "pbhigh" + tag;
  ASSERT_EQ(runCommand({"useradd", "-M", "-N", "-s", "/bin/bash", noShell}), 0);
  ASSERT_EQ(runCommand({"usermod", "-s", "", noShell}), 0);
  // 60001 is one past the default upper limit of 60000. The shell is an ordinary one, so only the
  // uid can rule this account out.
  ASSERT_EQ(runCommand({"useradd", "-M", "-N", "-s", "/bin/bash", "-u", "60001", high}), 0);
  const std::vector<std::wstring> names = enumerate(MAX_PREFERRED_LENGTH);
  // The names are already copied, so the extra accounts can go before the checks.
  runCommand({"userdel", noShell});
  runCommand({"userdel", high});
  EXPECT_EQ(std::count(names.begin(), names.end(), wide(noShell)), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), wide(high)), 0);
  // An ordinary account is still listed, exactly once, so the zero counts above do not come from
  // an empty result.
  EXPECT_EQ(std::count(names.begin(), names.end(), wide(made.user())), 1);
}

TEST_F(NetUsers, aSmallPreferredLengthResumesWithMoreData) {
  people::fixture made;
  ASSERT_TRUE(made.made);
  const std::vector<std::wstring> all = enumerate(MAX_PREFERRED_LENGTH);
  // With fewer than two names a single call could deliver everything, and the cases expecting
  // several calls would fail.
  ASSERT_GE(all.size(), 2u);
  // The lengths go from one byte, through room for one entry and eight characters, to 1 MiB, which
  // is expected to hold the whole list in one call.
  struct {
    DWORD length;
    bool oneCall;
  } cases[] = {{1, false}, {sizeof(USER_INFO_0) + 8 * sizeof(wchar_t), false}, {1 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    int calls = 0;
    // Starts as a nonzero value, so success must really have been written by enumerate.
    NET_API_STATUS last = 1;
    // The joined batches must equal the full list, so no name is lost or repeated where one batch
    // ends and the next begins.
    EXPECT_EQ(enumerate(c.length, &calls, &last), all);
    EXPECT_EQ(last, static_cast<NET_API_STATUS>(NERR_Success));
    if (c.oneCall) {
      EXPECT_EQ(calls, 1);
    } else {
      EXPECT_GT(calls, 1);
    }
    // One byte: one entry per call, never none.
    if (c.length == 1) {
      EXPECT_EQ(calls, static_cast<int>(all.size()));
    }
  }
  // The first of several batches says 234.
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  EXPECT_EQ(NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buffer, 1, &read, &total, &resume),
            static_cast<NET_API_STATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(read, 1u);
  // The total counts all entries from the start, not just the one delivered, while the resume
  // value has moved on by one.
  EXPECT_EQ(total, all.size());
  EXPECT_EQ(resume, 1u);
  NetApiBufferFree(buffer);
}

TEST(NetUserEnumArguments, refusesWhatItDoesNotServe) {
  struct {
    const wchar_t* server;
    DWORD level;
    NET_API_STATUS expected;
  } cases[] = {{L"\\\\elsewhere", 0, NERR_InvalidComputer}, {nullptr, 1, ERROR_INVALID_LEVEL}, {L"", 0, NERR_Success}};
  for (const auto& c : cases) {
    // The buffer and the counts start with values no refusal should leave behind, so the checks
    // for null and 0 prove that the call wrote them.
    LPBYTE buffer = reinterpret_cast<LPBYTE>(1);
    DWORD read = 9, total = 9, resume = 0;
    const NET_API_STATUS rc = NetUserEnum(c.server, c.level, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH, &read,
                                          &total, &resume);
    EXPECT_EQ(rc, c.expected);
    if (rc != NERR_Success) {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(read, 0u);
    }
    // The made-up starting pointer must never be freed, even if a refused call left it in place.
    NetApiBufferFree(rc == NERR_Success ? buffer : nullptr);
  }
}

TEST(LoginDefs, readsTheUidRange) {
  // Tabs and spaces both separate name and value. Commented lines, words, negative numbers and
  // numbers with trailing letters are passed over, so 12x does not count as 12 and the defaults
  // 1000 and 60000 remain.
  struct {
    const char* text;
    uid_t first, last;
  } cases[] = {
      {"UID_MIN\t\t\t 2000\nUID_MAX 3000\n", 2000, 3000},
      {"# UID_MIN 5\n#UID_MAX 6\n", 1000, 60000},
      {"UID_MIN abc\nUID_MAX -1\nUID_MAX 12x\n", 1000, 60000},
      {"", 1000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = writeFile(c.text);
    const pb::net::uidRange range = pb::net::readUidRange(path.c_str());
    std::remove(path.c_str());
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
  }
  // A file that cannot be opened gives the default too, not an error.
  const pb::net::uidRange missing = pb::net::readUidRange("/nonexistent/login.defs");
  EXPECT_EQ(missing.first, 1000u);
}

TEST(LoginShells, listedAndNotRefusingLogins) {
  // Holds a comment line, an indented entry with a trailing comment, and two listed shells that
  // refuse logins.
  const std::string path = writeFile("# shells\n/bin/bash\n  /bin/zsh  # own\n/usr/sbin/nologin\n/bin/false\n");
  const std::set<std::string> shells = pb::net::readShells(path.c_str());
  std::remove(path.c_str());
  // Being listed is necessary but not enough: /bin/fish fails because it is not in the file,
  // /usr/sbin/nologin and /bin/false fail although they are. /bin/zsh passes only if its indent
  // and trailing comment are stripped.
  struct {
    const char* shell;
    bool login;
  } cases[] = {{"/bin/bash", true}, {"/bin/zsh", true}, {"/usr/sbin/nologin", false}, {"/bin/false", false},
               {"/bin/fish", false}, {"", false}, {"# shells", false}};
  for (const auto& c : cases) EXPECT_EQ(pb::net::isLoginShell(c.shell, shells), c.login) << c.shell;
}

}  // namespace
