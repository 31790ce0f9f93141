// The real program on the service port for IPP clients: its printers'
// rows as a desktop program hears of them, ipptool run against them over
// IPv4 and IPv6, jobs stored through the model, and its spool folder.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>
#include <winsvc.h>
#include "data/job.h"
#include "data/model.h"
#include "integration/observer.h"
#include "integration/service_process.h"
#include "service/cups_queues.h"
#include "service/local_accounts.h"

namespace ipptest {

namespace fs = std::filesystem;
inline constexpr int port = integration::servicePort;
inline const std::vector<std::string> testQueues = {"pressbridge-color", "pressbridge-mono", "pressbridge-stopped"};
inline const std::string clientQueue = "pb-client";
inline const std::string ipptoolFiles = "/usr/share/cups/ipptool/";
// Milliseconds a well-behaved client's answer may take while other peers
// attack or a hostile document is drawn. The sanitizer build runs several
// times slower, and CI runs two tests at once on two cores; a run loop held
// by the attack or the document still takes seconds.
#ifdef NDEBUG
inline constexpr double answerBoundMs = 100.0;
#else
inline constexpr double answerBoundMs = 1000.0;
#endif

inline std::string ourFile(const std::string& name) { return cupstest::sourcePath("tests/integration/ipp/" + name); }

class ippService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    waitForIdleQueues();
    cupstest::removeQueue(clientQueue);
    program = std::make_unique<integration::serviceProcess>();
    started = program->start();
    if (!started) return;
    // ipptool's own home and server root: the certificates it trusts start
    // empty, so the one the service makes at each start is taken.
    clientRoot = program->box.root / "ipptool";
    fs::create_directories(clientRoot / "ssl");
    // Jobs are stored through the model, in the program's own database.
    setenv("PB_COMMON_APPDATA", (program->box.root / "common").c_str(), 1);
    setenv("PB_LOCAL_APPDATA", (program->box.root / "local").c_str(), 1);
    // The program checks passwords with the PAM service file of its sandbox.
    setenv("PB_PAM_DIR", program->box.pam.c_str(), 1);
    const bool pamInstalled = pbInstallPamService();
    unsetenv("PB_PAM_DIR");
    user = "pbipp" + std::to_string(getpid());
    accountMade =
        pamInstalled && accounts::make(user) && runCommand({"chpasswd"}, user + ":" + password + "\n") == 0;
  }
  // The printing queues may still hold an earlier suite's last jobs (a job
  // of many copies takes a while), which would keep this suite's first job
  // waiting past its client's patience. At most three minutes.
  static void waitForIdleQueues() {
    for (int i = 0; i < 1800; ++i) {
      std::string jobs, out;
      for (const char* queue : {"pressbridge-color", "pressbridge-mono"}) {
        runCommand({"lpstat", "-o", queue}, "", &out);
        jobs += out;
      }
      if (jobs.find_first_not_of(" \n") == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static void TearDownTestSuite() {
    link.reset();
    program.reset();
    cupstest::removeQueue(clientQueue);
    if (accountMade) accounts::remove(user);
  }
  void SetUp() override {
    ASSERT_TRUE(started) << program->logText();
    if (!link) {
      link = std::make_unique<integration::observer>(rows);
      ASSERT_TRUE(link->connect());
      ASSERT_TRUE(call(R"({"method":"observe","params":[true],"id":1})", 1)) << program->logText();
    }
    ASSERT_TRUE(waitForRows(testQueues)) << program->logText();
  }
  void TearDown() override {
    EXPECT_TRUE(program->running()) << program->logText();
    EXPECT_EQ(spoolFiles(), std::vector<std::string>{});
  }

  static bool call(const std::string& request, int id) { return link->call(request, id); }
  static bool readUntil(const std::function<bool(const Json::Value&)>& done, int seconds = 30) {
    return link->readUntil(done, seconds);
  }
  static bool waitForRows(const std::vector<std::string>& names) { return link->waitForRows(names); }
  static bool updatePrinter(const Json::Value& row, int id) { return link->updatePrinter(row, id); }

  static std::string uriOf(const std::string& queue, const std::string& host = "127.0.0.1") {
    return "ipp://" + host + ":" + std::to_string(port) + "/printer/" + rows.at(queue)["uuid"].asString();
  }

  // ipptool's exit code; its output in `out`.
  static int ipptool(const std::vector<std::string>& args, std::string* out, int seconds = 60) {
    // A client that loops on a failed handshake must not hold the suite.
    std::vector<std::string> command = {"timeout", std::to_string(seconds), "env",
                                        "HOME=" + clientRoot.string(),
                                        "CUPS_SERVERROOT=" + clientRoot.string(),
                                        "ipptool",
                                        "-T",
                                        "20"};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(command, "", out);
  }

  static std::vector<std::string> spoolFiles() {
    std::vector<std::string> names;
    std::error_code e;
    for (auto& entry : fs::directory_iterator(spoolFolder(), e)) names.push_back(entry.path().string());
    return names;
  }
  static fs::path spoolFolder() {
    return program->box.root / "common" / "PressbridgeService" / "{501201E7-E925-4623-9F70-3F944DA46F7B}";
  }

  // A job row of the queue's printer, written by this process.
  static pressbridge::model::job_ptr storeJob(const std::string& queue, int state, const std::string& owner,
                                              const std::string& address = "192.0.2.9") {
    pressbridge::model::manager::instance();
    pressbridge::model::job_ptr j(new pressbridge::model::job());
    j->uuid = "ipp-test-" + std::to_string(++jobsStored);
    j->setPrinterID(rows.at(queue)["uuid"].asString());
    j->setUser(pressbridge::ustring(owner));
    j->setName(pressbridge::ustring("Boarding pass"));
    j->setDeviceAddress(address);
    j->state = state;
    j->modified = true;
    EXPECT_TRUE(j->save());
    return j;
  }

  void needAccount() {
    if (!accountMade) GTEST_SKIP() << "needs root to make a local account";
  }

  static inline std::unique_ptr<integration::serviceProcess> program;
  static inline bool started = false;
  static inline std::unique_ptr<integration::observer> link;
  static inline std::map<std::string, Json::Value> rows;
  static inline fs::path clientRoot;
  static inline std::string user;
  static inline const std::string password = "Ipp-pass-7";
  static inline bool accountMade = false;
  static inline int jobsStored = 0;
};

}  // namespace ipptest
