// The console run: the program without arguments serves until Ctrl+C,
// Ctrl+Break, the console's closing or a shutdown, and then ends cleanly;
// without the Avahi daemon it does not start.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "main_support.h"

namespace {

using namespace maintest;

const std::string program = PB_SERVICE_PROGRAM;

struct signalCase {
  const char* name;
  int sig;
};

class consoleRun : public ::testing::TestWithParam<signalCase> {};

TEST_P(consoleRun, endsCleanlyOnTheSignal) {
  sandbox box;
  ASSERT_TRUE(waitForFreePort(6631, 120000)) << "port 6631 stays taken";
  process service(box, program, {});
  ASSERT_TRUE(service.started());
  // Start-up includes up to ten seconds of DNS-SD tries.
  ASSERT_TRUE(service.waitForLog("Starting run loop", 30000)) << service.log();

  service.signal(GetParam().sig);
  outcome o = service.finish(10000);

  ASSERT_TRUE(o.exited) << "still running 10 s after the signal\n" << o.log;
  EXPECT_TRUE(WIFEXITED(o.status)) << "ended by signal " << (WIFSIGNALED(o.status) ? WTERMSIG(o.status) : 0) << "\n"
                                   << o.log;
  EXPECT_EQ(WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1, 0) << o.log;
  ASSERT_TRUE(inOrder(o.log, {"Service initializing", "Service initialized", "Running service directly",
                              "Starting run loop", "Received stop notification", "Finished run loop"}));
  EXPECT_EQ(o.log.find("run failed"), std::string::npos) << o.log;
}

INSTANTIATE_TEST_SUITE_P(signals, consoleRun,
                         ::testing::Values(signalCase{"interrupt", SIGINT}, signalCase{"hangUp", SIGHUP},
                                           signalCase{"quit", SIGQUIT}, signalCase{"terminate", SIGTERM}),
                         [](const ::testing::TestParamInfo<signalCase>& info) { return info.param.name; });

// Without the Avahi daemon the service does not start: ten tries one second
// apart, then the program ends.
TEST(consoleRunWithoutAvahi, givesUpAfterTenTriesAndEnds) {
  sandbox box;
  ASSERT_TRUE(waitForFreePort(6631, 120000)) << "port 6631 stays taken";
  const auto started = std::chrono::steady_clock::now();
  process service(box, program, {}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (box.root / "no-bus").string()});
  ASSERT_TRUE(service.started());
  outcome o = service.finish(60000);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_TRUE(exitedWithZero(o)) << "status " << o.status << "\n" << o.log;
  EXPECT_GE(seconds, 9.5) << o.log;
  ASSERT_TRUE(inOrder(o.log, {"unable to create connection to Bonjour service", "unable to setup sockets",
                              "initialization failed"}));
  EXPECT_EQ(o.log.find("Starting run loop"), std::string::npos) << o.log;
}

}  // namespace
