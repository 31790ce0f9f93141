// scripts/run with this build's program, against a print server of the
// test's own (a cupsd with its own configuration, domain socket and
// loopback port): a server with a queue of the user's gets no queue added,
// an empty one gets a demo queue that prints and is gone at the end, and
// after Ctrl+C (SIGINT to the command's process group) nothing it started
// is left running.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "airprint/spooler/fixtures.h"
#include "integration/observer.h"
#include "integration/own_cups.h"
#include "integration/service_process.h"
#include "service/cups_queues.h"

namespace {

using namespace owncups;

const std::string demoQueue = "pressbridge-demo";

class runScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the run command starts CUPS queues and the service as root";
    // Whatever the command leaves behind is reparented here, where the test
    // finds it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::permissions(box.root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    cups = std::make_unique<ownCups>(box.root / "cups");
    ASSERT_TRUE(cups->start()) << cups->errorLog();
    demoPort = freePort();
  }
  void TearDown() override {
    if (command > 0) {
      kill(-command, SIGKILL);
      waitpid(command, nullptr, 0);
    }
    if (cups) {
      const pid_t server = cups->pid;
      for (const auto& [pid, line] : ourChildren(server)) kill(pid, SIGKILL);
      cups.reset();
    }
  }

  fs::path log() const { return box.root / "run.log"; }
  std::string logText() const { return maintest::readText(log()); }

  // `isolated`: in a network and mount namespace of its own, without the
  // journal, D-Bus, Avahi or CUPS of the computer (empty runtime folders),
  // so that the run finds none running; its service is then known to run
  // from its log only.
  void startRun(bool isolated = false) {
    if (!isolated)
      ASSERT_TRUE(maintest::waitForFreePort(integration::servicePort, 120000)) << "port 6631 stays taken";
    std::vector<std::string> environment = box.environment();
    for (const std::string& e :
         {"CUPS_SERVER=" + cups->socket, std::string("PB_SERVICE_PROGRAM=") + PB_SERVICE_PROGRAM,
          "PB_DEMO_PORT=" + std::to_string(demoPort), "PB_DEMO_DIR=" + (box.root / "demo").string(),
          std::string("PB_USERADD=/bin/true")})
      environment.push_back(e);
    const std::string script = cupstest::sourcePath("scripts/run");
    std::vector<std::string> words = {"/bin/bash", script};
    if (isolated) {
      // The journal's folders are hidden too, so that a journal daemon the
      // run starts writes nothing the computer's own one writes.
      const std::string hide =
          "ip link set lo up || exit 1; mkdir -p /run/dbus /run/avahi-daemon /run/systemd/journal /run/log /run/cups "
          "/run/pressbridge-services; for d in /run/dbus /run/avahi-daemon /run/systemd/journal /run/log /run/cups "
          "/run/pressbridge-services /var/log/journal; do [ ! -d $d ] || mount -t tmpfs tmpfs $d || exit 1; done; "
          "exec /bin/bash \"$0\"";
      words = {"/usr/bin/unshare", "-m", "-n", "--propagation", "private", "/bin/bash", "-c", hide, script};
    }
    command = spawn(words, environment, log(), true);
    ASSERT_GT(command, 0);
    // The service answers its link once it has started.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(waitpid(command, nullptr, WNOHANG), 0) << "the run ended early\n" << logText();
      const std::string text = logText();
      const size_t banner = text.find("Ctrl+C stops the service");
      if (banner != std::string::npos) {
        if (isolated) {
          if (text.find("Starting run loop", banner) != std::string::npos) return;
        } else {
          rpctest::client probe;
          if (probe.connect("127.0.0.1", integration::servicePort)) {
            probe.send(std::string(R"({"method":"attributes","id":0})"));
            if (probe.next(2000)) return;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the service did not start\n" << logText();
  }

  // Ctrl+C in the terminal: SIGINT to the command's process group. The run
  // ends by itself, and nothing it started outlives it.
  void interruptRun() {
    ASSERT_EQ(kill(-command, SIGINT), 0);
    EXPECT_TRUE(finish(command, 60s, true)) << logText();
    command = -1;
    std::map<pid_t, std::string> left;
    for (int i = 0; i < 30; ++i) {
      left = ourChildren(cups->pid);
      if (left.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    std::string listed;
    for (const auto& [pid, line] : left) listed += std::to_string(pid) + " " + line + "\n";
    EXPECT_EQ(listed, "") << logText();
  }

  // The printer rows the service reports over its link, by name.
  std::map<std::string, Json::Value> sharedRows(const std::vector<std::string>& awaited) {
    std::map<std::string, Json::Value> rows;
    integration::observer link(rows);
    EXPECT_TRUE(link.connect());
    EXPECT_TRUE(link.call(R"({"method":"observe","params":[true],"id":1})", 1));
    EXPECT_TRUE(link.waitForRows(awaited)) << logText();
    return rows;
  }

  maintest::sandbox box;
  std::unique_ptr<ownCups> cups;
  int demoPort = 0;
  pid_t command = -1;
};

TEST_F(runScript, OnAServerWithQueuesAddsNoneAndLeavesNothingRunning) {
  const std::string queue = "users-printer";
  ASSERT_EQ(cups->run({"lpadmin", "-p", queue, "-v", "socket://127.0.0.1:9", "-m", "drv:///sample.drv/generic.ppd",
                       "-E"}),
            0)
      << cups->errorLog();
  const std::map<std::string, std::string> before = cups->queues();
  ASSERT_EQ(before.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(startRun());
  EXPECT_EQ(cups->queues(), before) << cups->listing();
  // The service reads the server CUPS_SERVER names, not the computer's.
  const auto rows = sharedRows({queue});
  EXPECT_TRUE(rows.count(queue)) << logText();
  EXPECT_FALSE(rows.count("pressbridge-color")) << "a queue of the computer's own print server was shared";
  EXPECT_NE(logText().find("adds none"), std::string::npos) << logText();
  EXPECT_FALSE(portAnswers(demoPort)) << "a demo printer runs";

  ASSERT_NO_FATAL_FAILURE(interruptRun());
  EXPECT_EQ(cups->queues(), before) << cups->listing() << logText();
}

TEST_F(runScript, OnAnEmptyServerAddsADemoQueueThatPrintsAndRemovesIt) {
  ASSERT_EQ(cups->queues().size(), 0u);

  ASSERT_NO_FATAL_FAILURE(startRun());
  const auto queues = cups->queues();
  ASSERT_EQ(queues.size(), 1u) << logText();
  EXPECT_EQ(queues.begin()->first, demoQueue);
  EXPECT_EQ(queues.begin()->second, "ipp://localhost:" + std::to_string(demoPort) + "/ipp/print");
  EXPECT_NE(logText().find("added the demo queue " + demoQueue), std::string::npos) << logText();
  EXPECT_TRUE(sharedRows({demoQueue}).count(demoQueue));
  // A document printed on the demo queue arrives at the demo printer.
  const fs::path document = box.root / "page.pdf";
  fixtures::makePdf(document.string(), 1, 612, 792);
  EXPECT_EQ(cups->run({"lp", "-d", demoQueue, document.string()}), 0);
  bool arrived = false;
  for (int i = 0; i < 600 && !arrived; ++i) {
    std::error_code e;
    for (const auto& entry : fs::recursive_directory_iterator(box.root / "demo", e))
      arrived = arrived || (entry.is_regular_file() && entry.file_size() > 0);
    if (!arrived) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(arrived) << cups->errorLog();

  ASSERT_NO_FATAL_FAILURE(interruptRun());
  EXPECT_EQ(cups->queues(), (std::map<std::string, std::string>{})) << cups->listing() << logText();
  EXPECT_NE(logText().find("removed the demo queue " + demoQueue), std::string::npos) << logText();
  EXPECT_FALSE(portAnswers(demoPort)) << "the demo printer still runs";
}

// Where no daemon runs (a container without systemd), the run starts the
// journal, D-Bus and Avahi daemons, says that phones will not see the
// printers, and stops all three at its end.
TEST_F(runScript, WithoutDaemonsStartsThemSaysSoAndStopsThemAtTheEnd) {
  std::string out;
  if (runCommand({"unshare", "-m", "-n", "true"}, "", &out) != 0) GTEST_SKIP() << "no namespaces here: " << out;
  ASSERT_EQ(cups->run({"lpadmin", "-p", "users-printer", "-v", "socket://127.0.0.1:9", "-m",
                       "drv:///sample.drv/generic.ppd", "-E"}),
            0)
      << cups->errorLog();

  ASSERT_NO_FATAL_FAILURE(startRun(true));
  const std::string started = logText();
  EXPECT_NE(started.find("started for this run, and stops at its end: the journal daemon, the system D-Bus daemon, "
                         "an Avahi daemon limited to the loopback interface\n"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("phones on the network will not see the printers"), std::string::npos) << started;
  EXPECT_NE(started.find("sudo systemctl start avahi-daemon"), std::string::npos) << started;

  ASSERT_NO_FATAL_FAILURE(interruptRun());
  EXPECT_NE(logText().find("stopped what it had started: an Avahi daemon limited to the loopback interface, the "
                           "system D-Bus daemon, the journal daemon\n"),
            std::string::npos)
      << logText();
}

}  // namespace
