// The program's command line: "-install", "-remove" and "-start" handled in
// order, anything else ending the run, and the unit that "-install" writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main_support.h"

namespace {

using namespace maintest;

const std::string program = PB_SERVICE_PROGRAM;

struct argumentCase {
  const char* name;
  bool installedBefore;
  std::vector<std::string> args;
  bool unitAfter;
  std::vector<std::string> logInOrder;  // empty: nothing at all is logged
  size_t removals;                      // "Removed service" lines
};

class programArguments : public ::testing::TestWithParam<argumentCase> {};

TEST_P(programArguments, handledInOrderAndEndWithZero) {
  const argumentCase& c = GetParam();
  sandbox box;
  if (c.installedBefore) {
    outcome installed = run(box, program, {"-install"});
    ASSERT_TRUE(exitedWithZero(installed)) << installed.log;
    ASSERT_TRUE(fs::exists(box.unitFile())) << installed.log;
  }

  outcome o = run(box, program, c.args);

  EXPECT_TRUE(exitedWithZero(o)) << "status " << o.status << "\n" << o.log;
  EXPECT_EQ(fs::exists(box.unitFile()), c.unitAfter) << o.log;
  if (c.logInOrder.empty()) {
    EXPECT_EQ(o.log, "");
  } else {
    ASSERT_TRUE(inOrder(o.log, c.logInOrder));
  }
  EXPECT_EQ(count(o.log, "Removed service"), c.removals) << o.log;
}

const argumentCase argumentCases[] = {
    // Without a service manager behind it the dispatcher fails as on a
    // computer where the program was started by hand.
    {"startByHand", false, {"-start"}, false, {"start service dispatcher failed (1063)"}, 0},
    {"caseDiffers", false, {"-Install"}, false, {}, 0},
    {"unknownFirst", false, {"-bogus", "-install"}, false, {}, 0},
    {"install", false, {"-install"}, true, {"installed service"}, 0},
    {"installReplaces", true, {"-install"}, true, {"Removed service", "installed service"}, 1},
    {"remove", true, {"-remove"}, false, {"Removed service"}, 1},
    {"removeThenInstall", true, {"-remove", "-install"}, true, {"Removed service", "installed service"}, 1},
    {"unknownEndsTheRest", true, {"-remove", "-nope", "-install"}, false, {"Removed service"}, 1},
    {"installThenUnknown", false, {"-install", "install", "-remove"}, true, {"installed service"}, 0},
    {"removeMissingFails", false, {"-remove", "-install"}, false, {"remove service failed (1060)"}, 0},
};

INSTANTIATE_TEST_SUITE_P(cases, programArguments, ::testing::ValuesIn(argumentCases),
                         [](const ::testing::TestParamInfo<argumentCase>& info) { return info.param.name; });

// The unit starts the program where it lies, path quoted, after the DNS-SD
// and print daemons, restarts it after a failure, and passes systemd's check.
TEST(programInstall, writesAUnitThatStartsTheProgramFromAFolderWithSpaces) {
  sandbox box;
  const fs::path folder = box.root / "Program Files" / "Pressbridge";
  fs::create_directories(folder);
  const fs::path installed = folder / "PressbridgeService";
  std::error_code linkError;
  fs::create_hard_link(program, installed, linkError);
  if (linkError) fs::copy_file(program, installed);

  outcome o = run(box, installed.string(), {"-install"});
  ASSERT_TRUE(exitedWithZero(o)) << o.log;
  ASSERT_NE(o.log.find("installed service"), std::string::npos) << o.log;

  const std::string unit = readText(box.unitFile());
  for (const std::string& line :
       {std::string("Description=Enables printer sharing with mobile devices without any unnecessary manual setup "
                    "or administration.\n"),
        "ExecStart=\"" + installed.string() + "\" -start\n", std::string("After=avahi-daemon.service cups.service\n"),
        std::string("Wants=avahi-daemon.service cups.service\n"), std::string("Type=notify\n"),
        std::string("Restart=on-failure\n"), std::string("RestartSec=500ms\n"),
        std::string("WantedBy=multi-user.target\n")})
    EXPECT_NE(unit.find(line), std::string::npos) << "missing " << line << "in\n" << unit;

  // Reloaded, enabled (automatic start), then started.
  const std::string calls = readText(box.systemctlCalls);
  const size_t reload = calls.find("daemon-reload");
  const size_t enable = calls.find("enable -- Pressbridge.service");
  const size_t start = calls.find("start -- Pressbridge.service");
  ASSERT_NE(reload, std::string::npos) << calls;
  ASSERT_NE(enable, std::string::npos) << calls;
  ASSERT_NE(start, std::string::npos) << calls;
  EXPECT_LT(reload, enable);
  EXPECT_LT(enable, start);

  // Passwords of printers with an access list are checked through it.
  EXPECT_TRUE(fs::exists(box.pam / "pressbridge"));

  for (const char* analyzer : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (!fs::exists(analyzer)) continue;
    process verify(box, analyzer, {"verify", box.unitFile().string()});
    outcome checked = verify.finish(60000);
    EXPECT_TRUE(exitedWithZero(checked)) << checked.log << "\n" << unit;
    break;
  }
}

}  // namespace
