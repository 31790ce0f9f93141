// The real PressbridgeService program in the console, in a sandbox of the
// test's own (data, registry and temporary folders, no syslog), serving
// 127.0.0.1:6631; stopped with Ctrl+C. The sandbox stays for the next start,
// so what the program stored survives a restart.
#pragma once
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/main_support.h"
#include "service/rpc_client.h"

namespace integration {

constexpr int servicePort = 6631;

class serviceProcess {
 public:
  // `extra` variables ("NAME=value") replace the test's and the sandbox's.
  explicit serviceProcess(std::vector<std::string> extra = {}) : extra(std::move(extra)) {}
  ~serviceProcess() { stop(); }
  serviceProcess(const serviceProcess&) = delete;
  serviceProcess& operator=(const serviceProcess&) = delete;

  // True once this program (not another one on the port) answers.
  bool start() {
    stop();
    if (!maintest::waitForFreePort(servicePort, 120000)) {
      note = "port 6631 stays taken by another program\n";
      return false;
    }
    note.clear();
    program = std::make_unique<maintest::process>(box, PB_SERVICE_PROGRAM, std::vector<std::string>{}, extra);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!program->running()) return false;
      rpctest::client probe;
      if (probe.connect("127.0.0.1", servicePort)) {
        probe.send(std::string(R"({"method":"attributes","id":0})"));
        if (probe.next(2000) && program->running()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool running() { return program && program->running(); }
  pid_t pid() const { return program ? program->id() : -1; }
  bool waitForLog(const std::string& text, int milliseconds) {
    return program && program->waitForLog(text, milliseconds);
  }

  // Ends the program with SIGKILL, as a crash would.
  void kill() {
    if (!program) return;
    program->signal(SIGKILL);
    lastLog = program->finish(20000).log;
    program.reset();
    stoppedCleanly = false;
  }

  // Ctrl+C; true when the program ended by itself within 20 s with exit
  // code 0 (it is killed otherwise).
  bool stop() {
    if (!program) return stoppedCleanly;
    program->signal(SIGINT);
    const maintest::outcome ended = program->finish(20000);
    lastLog = ended.log;
    program.reset();
    stoppedCleanly = maintest::exitedWithZero(ended);
    return stoppedCleanly;
  }

  // What the current (or last) run wrote.
  std::string logText() const { return note + (program ? program->log() : lastLog); }

  maintest::sandbox box;
  // Given to each start from here on.
  std::vector<std::string> extra;

 private:
  std::unique_ptr<maintest::process> program;
  std::string lastLog, note;
  bool stoppedCleanly = false;
};

// One program for a whole suite of GoogleTest tests, without a print
// server: the set-up of the computer's printers would send its
// notifications at any moment, and these suites are about the service port.
class linkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program = std::make_unique<serviceProcess>(
        std::vector<std::string>{"CUPS_SERVER=/nonexistent/pb-no-print-server.sock"});
    started = program->start();
  }
  static void TearDownTestSuite() { program.reset(); }
  void SetUp() override { ASSERT_TRUE(started) << program->logText(); }
  void TearDown() override { EXPECT_TRUE(program->running()) << program->logText(); }

  static inline std::unique_ptr<serviceProcess> program;
  static inline bool started = false;
};

}  // namespace integration
