// LogonUserW against real PAM and a real local account, which the test
// creates (and deletes) when it runs as root.
#include <windows.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/advapi32/run_command.h"

namespace {

// It has letters of both cases, so the swapped-case entry in the failure table differs from it by
// case alone.
const std::string password = "Pr3ss-bridge w0rd";

// Widens char by char without decoding, which is right for the ASCII names and passwords used here
// but would garble UTF-8 text.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A file that cannot be opened gives an empty string rather than a failure, so callers see the
// problem in the comparison that follows.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The account is made once and shared by the tests of this suite, so a test that changes it must
// put it back. An empty user name means that no account was attempted.
class Logon : public ::testing::Test {
 protected:
  static std::string user;

  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    ASSERT_TRUE(pbInstallPamService());
    // The process id keeps parallel runs from sharing an account. The prefix is seven characters
    // long, and the test with the upper-case name relies on that length.
    user = "pblogon" + std::to_string(getpid());
    int rc = -1;
    // Another test may hold the account database's lock for a moment.
    for (int i = 0; i < 20 && rc != 0; ++i) {
      // The first try goes without a wait; 20 failing tries sleep 19 times, about 1.9 seconds in
      // total.
      if (i) usleep(100000);
      rc = runCommand({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user});
    }
    ASSERT_EQ(rc, 0) << "useradd " << user;
    // chpasswd reads "name:password" lines from its standard input, so the password does not
    // appear in the process list.
    ASSERT_EQ(runCommand({"chpasswd"}, user + ":" + password + "\n"), 0);
  }

  static void TearDownTestSuite() {
    if (!user.empty()) {
      for (int i = 0; i < 20 && runCommand({"userdel", user}) != 0; ++i) usleep(100000);
    }
  }

  // A skip in SetUp keeps the test body from running. Clearing the variable makes a test start
  // with the default PAM folder, whatever the caller's environment held.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating a local account needs root";
    unsetenv("PB_PAM_DIR");
  }
  void TearDown() override { unsetenv("PB_PAM_DIR"); }

  // Logs on; gives the error code (0 on success) and how long it took.
  static DWORD logon(const std::wstring& name, const std::wstring& secret, double* seconds = nullptr) {
    // Starts as a value that neither outcome may leave behind: success must store a real handle,
    // and failure must store null.
    HANDLE token = INVALID_HANDLE_VALUE;
    SetLastError(0);
    auto start = std::chrono::steady_clock::now();
    BOOL ok = LogonUserW(name.c_str(), nullptr, secret.c_str(), LOGON32_LOGON_NETWORK,
                         LOGON32_PROVIDER_DEFAULT, &token);
    // The error is read at once, before the clock or CloseHandle can change the thread's last
    // error.
    DWORD error = ok ? 0 : GetLastError();
    if (seconds) {
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (ok) {
      EXPECT_NE(token, nullptr);
      EXPECT_TRUE(CloseHandle(token));
    } else {
      EXPECT_EQ(token, nullptr);
    }
    return error;
  }
};

std::string Logon::user;

}  // namespace

TEST_F(Logon, RightPasswordGivesAToken) {
  EXPECT_EQ(logon(wide(user), wide(password)), 0u);
}

TEST_F(Logon, FailuresAreLogonFailureAndQuick) {
  const struct {
    const char* what;
    std::wstring name, secret;
  } cases[] = {
      {"wrong password", wide(user), L"wrong"},
      {"password in other case", wide(user), wide("pR3SS-BRIDGE W0RD")},
      {"empty password", wide(user), L""},
      {"user in other case", wide("PBLOGON" + user.substr(7)), wide(password)},
      {"unknown user", L"pb-no-such-user", wide(password)},
      {"empty user", L"", wide(password)},
  };
  // Each cause must give the same code, so a caller cannot tell an unknown user from a wrong
  // password. For the upper-case name, substr(7) keeps the digits: pblogon4321 becomes
  // PBLOGON4321.
  for (const auto& c : cases) {
    double seconds = 0;
    EXPECT_EQ(logon(c.name, c.secret, &seconds), static_cast<DWORD>(ERROR_LOGON_FAILURE)) << c.what;
    EXPECT_LT(seconds, 1.0) << c.what;  // PAM would wait about 2 s
  }
}

TEST_F(Logon, ExpiredAccountIsRefused) {
  // Day 0 lies in 1970, so the account has expired although its password is right; -1 removes the
  // expiry date again. The last logon proves that the shared account is usable for the tests that
  // follow.
  ASSERT_EQ(runCommand({"chage", "-E", "0", user}), 0);
  EXPECT_EQ(logon(wide(user), wide(password)), static_cast<DWORD>(ERROR_ACCOUNT_EXPIRED));
  ASSERT_EQ(runCommand({"chage", "-E", "-1", user}), 0);
  EXPECT_EQ(logon(wide(user), wide(password)), 0u);
}

TEST_F(Logon, OnlyNetworkLogonWithATokenPointer) {
  HANDLE token = nullptr;
  EXPECT_FALSE(LogonUserW(wide(user).c_str(), nullptr, wide(password).c_str(), 2,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(LogonUserW(wide(user).c_str(), nullptr, wide(password).c_str(),
                          LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A foreign domain is reported as a failed logon, not as a bad parameter, while "." stands for
  // the local machine and is accepted.
  EXPECT_FALSE(LogonUserW(wide(user).c_str(), L"ELSEWHERE", wide(password).c_str(),
                          LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_EQ(LogonUserW(wide(user).c_str(), L".", wide(password).c_str(), LOGON32_LOGON_NETWORK,
                       LOGON32_PROVIDER_DEFAULT, &token),
            TRUE);
  CloseHandle(token);
}

TEST_F(Logon, ServiceFileIsInstalledOnceAndUsed) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folder[] = "/tmp/pb-pam-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string file = std::string(folder) + "/pressbridge";
  setenv("PB_PAM_DIR", folder, 1);

  ASSERT_TRUE(pbInstallPamService());
  std::string text = readFile(file);
  // The newlines at both ends make this match a whole line, so extra options on the line would
  // fail the test.
  EXPECT_NE(text.find("\nauth     required   pam_unix.so nodelay\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\naccount  required   pam_unix.so\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nullok"), std::string::npos);  // no logon without a password
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(logon(wide(user), wide(password)), 0u);

  // The logon reads this folder, and the delay is off even for a module
  // that would wait.
  std::ofstream(file) << "auth required pam_unix.so\naccount required pam_unix.so\n";
  double seconds = 0;
  EXPECT_EQ(logon(wide(user), L"wrong", &seconds), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_LT(seconds, 1.0);
  std::ofstream(file) << "auth required pam_deny.so\naccount required pam_unix.so\n";
  // The right password now fails because of pam_deny, which shows that the file is read again for
  // this logon.
  EXPECT_EQ(logon(wide(user), wide(password)), static_cast<DWORD>(ERROR_LOGON_FAILURE));

  // An administrator's file stays as it is.
  ASSERT_TRUE(pbInstallPamService());
  EXPECT_EQ(readFile(file), "auth required pam_deny.so\naccount required pam_unix.so\n");

  // rmdir removes empty folders only, so the file has to go first.
  unlink(file.c_str());
  rmdir(folder);
}
