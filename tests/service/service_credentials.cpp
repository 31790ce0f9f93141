// A printer user's name and password: the access list first, byte for
// byte, then a logon of the local account through PAM.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "data/printer.h"
#include "platform/advapi32/run_command.h"
#include "core/runloop.h"
#include "core/runloop_support.h"
#include "service/PressbridgeService.h"

namespace {

namespace fs = std::filesystem;
using pressbridge::smart_ptr;
using pressbridge::model::printer;

smart_ptr<printer> printerFor(const std::list<std::string>& acl) {
  smart_ptr<printer> p(new printer);
  p->acl = acl;
  return p;
}

// A local account made for the test program (root only), removed at the end.
class credentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pb-pam-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    folder = mkdtemp(buffer.data());
    setenv("PB_PAM_DIR", folder.c_str(), 1);
    ASSERT_TRUE(pbInstallPamService());

    user = "pbcred" + std::to_string(getpid());
    if (geteuid() != 0) return;
    removeAccountsOfEndedRuns();
    // A person, as the Add User dialog lists them: a login shell.
    if (runCommand({"/usr/sbin/useradd", "--no-create-home", "--shell", "/bin/bash", user}) != 0) return;
    accountMade = runCommand({"/usr/sbin/chpasswd"}, user + ":" + password + "\n") == 0;
  }
  static void TearDownTestSuite() {
    if (geteuid() == 0) runCommand({"/usr/sbin/userdel", user});
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Accounts that a run which crashed left behind: its process is gone.
  static void removeAccountsOfEndedRuns() {
    std::vector<std::string> stale;
    setpwent();
    while (passwd* entry = getpwent()) {
      std::string name = entry->pw_name;
      if (name.rfind("pbcred", 0) != 0 || name.size() == 6) continue;
      if (name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
      pid_t owner = static_cast<pid_t>(std::stol(name.substr(6)));
      if (kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    endpwent();
    for (const std::string& name : stale) runCommand({"/usr/sbin/userdel", name});
  }

  static void needAccount() {
    if (!accountMade) GTEST_SKIP() << "needs root to create a local account";
  }

  PressbridgeService& service = PressbridgeService::object;

  static inline fs::path folder;
  static inline std::string user;
  static inline const std::string password = "Right-pass-1";
  static inline bool accountMade = false;
};

TEST_F(credentials, aUserNotOnTheListIsRefusedWithoutALogon) {
  std::string upper = user;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Each would log on if it got that far (when the account exists).
  EXPECT_FALSE(service.checkCredentials(user, password, printerFor({})));
  EXPECT_FALSE(service.checkCredentials(user, password, printerFor({upper})));
  EXPECT_FALSE(service.checkCredentials(user, password, printerFor({user + "x", user.substr(1)})));
  EXPECT_FALSE(service.checkCredentials(upper, password, printerFor({user})));
  EXPECT_FALSE(service.checkCredentials(user, password, smart_ptr<printer>()));
}

TEST_F(credentials, aListedUserLogsOnWithTheAccountsPassword) {
  needAccount();
  EXPECT_TRUE(service.checkCredentials(user, password, printerFor({user})));
  EXPECT_TRUE(service.checkCredentials(user, password, printerFor({"someone", user})));
}

TEST_F(credentials, aWrongPasswordIsRefusedAtOnce) {
  needAccount();
  struct {
    const char* name;
    std::string password;
  } wrong[] = {{"wrong", "wrong-pass"}, {"prefix", password.substr(0, 5)}, {"longer", password + "x"}, {"empty", ""}};
  for (const auto& w : wrong) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.checkCredentials(user, w.password, printerFor({user}))) << w.name;
    // The check runs on the service's run-loop thread: no delay after a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << w.name;
  }
  // Still fine afterwards: failures do not lock the account.
  EXPECT_TRUE(service.checkCredentials(user, password, printerFor({user})));
}

// Root and system accounts are never asked for, whatever the list says.
TEST_F(credentials, onlyPeopleAreChecked) {
  struct {
    std::string name;
    bool person;
  } cases[] = {{"root", false}, {"daemon", false}, {"nobody", false}, {"", false}, {"pb-no-such-account", false},
               {user, accountMade}};
  for (const auto& c : cases) {
    EXPECT_EQ(service.isPerson(c.name), c.person) << c.name;
    if (c.person) continue;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.checkCredentials(c.name, password, printerFor({c.name}))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.name;
  }
}

// The check on a worker thread: the call returns at once, the answers come
// through the run loop, one for each check, in order.
TEST_F(credentials, theCheckOffTheRunLoopAnswersThroughIt) {
  needAccount();
  using pressbridge::logon_outcome;
  pressbridge::runloop* loop = pressbridge::runloop::instance();
  std::vector<std::pair<int, logon_outcome>> answers;
  const std::string passwords[] = {password, "wrong-pass", password};
  for (int i = 0; i < 3; ++i)
    service.checkCredentialsLater(user, passwords[i], printerFor({user}),
                                  [&answers, i](logon_outcome outcome) { answers.push_back({i, outcome}); });
  // Not on the list (any more): answered at once, without a worker, and no
  // word about the password.
  service.checkCredentialsLater(user, password, printerFor({"someone"}),
                                [&answers](logon_outcome outcome) { answers.push_back({9, outcome}); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(9, logon_outcome::unavailable));
  ASSERT_TRUE(runloop_support::runUntil(loop, [&] { return answers.size() == 4; }, 20000));
  EXPECT_EQ(answers[1], std::make_pair(0, logon_outcome::allowed));
  EXPECT_EQ(answers[2], std::make_pair(1, logon_outcome::refused));
  EXPECT_EQ(answers[3], std::make_pair(2, logon_outcome::allowed));
}

// A full queue turns the newcomer away unchecked, after making room from
// the checks nobody waits for; those are dropped before PAM is asked.
TEST_F(credentials, aFullQueueIsUnavailableAndUnwantedChecksAreDropped) {
  needAccount();
  using pressbridge::logon_outcome;
  pressbridge::runloop* loop = pressbridge::runloop::instance();
  const size_t limit = PressbridgeService::maxQueuedLogons();
  std::vector<logon_outcome> outcomes(limit + 3, logon_outcome::unavailable);
  std::vector<bool> answered(limit + 3, false);
  auto record = [&](size_t i) {
    return [&, i](logon_outcome outcome) {
      outcomes[i] = outcome;
      answered[i] = true;
    };
  };
  bool lastWanted = true;
  // The first runs at once; the next `limit` fill the queue, the last of
  // them wanted only while lastWanted holds.
  for (size_t i = 0; i <= limit; ++i)
    service.checkCredentialsLater(user, "wrong-pass", printerFor({user}), record(i),
                                  i == limit ? std::function<bool()>([&] { return lastWanted; }) : nullptr);
  EXPECT_EQ(service.queuedLogons(), limit);
  service.checkCredentialsLater(user, password, printerFor({user}), record(limit + 1));
  ASSERT_TRUE(answered[limit + 1]) << "answered at once";
  EXPECT_EQ(outcomes[limit + 1], logon_outcome::unavailable);
  // Once the unwanted one goes, there is room.
  lastWanted = false;
  service.checkCredentialsLater(user, password, printerFor({user}), record(limit + 2));
  ASSERT_TRUE(answered[limit]);
  EXPECT_EQ(outcomes[limit], logon_outcome::dropped);
  EXPECT_FALSE(answered[limit + 2]) << "queued";
  ASSERT_TRUE(runloop_support::runUntil(loop, [&] { return answered[limit + 2]; }, 120000));
  for (size_t i = 0; i < limit; ++i) EXPECT_EQ(outcomes[i], logon_outcome::refused) << i;
  EXPECT_EQ(outcomes[limit + 2], logon_outcome::allowed);
}

}  // namespace
