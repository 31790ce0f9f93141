// The console run: the program without arguments serves until Ctrl+C,
// Ctrl+Break, the console's closing or a shutdown, and then ends cleanly.
#include <gtest/gtest.h>

#include <signal.h>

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
  const size_t stop = o.log.find("Received stop notification");
  ASSERT_NE(stop, std::string::npos) << o.log;
  EXPECT_NE(o.log.find("Finished run loop", stop), std::string::npos) << o.log;
  EXPECT_EQ(o.log.find("run failed"), std::string::npos) << o.log;
}

INSTANTIATE_TEST_SUITE_P(signals, consoleRun,
                         ::testing::Values(signalCase{"interrupt", SIGINT}, signalCase{"hangUp", SIGHUP},
                                           signalCase{"quit", SIGQUIT}, signalCase{"terminate", SIGTERM}),
                         [](const ::testing::TestParamInfo<signalCase>& info) { return info.param.name; });

}  // namespace
