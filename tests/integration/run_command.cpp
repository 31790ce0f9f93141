// scripts/run with this build's program, against a print server of the
// test's own (a cupsd with its own configuration, domain socket and
// loopback port): a server with a queue of the user's gets no queue added,
// an empty one gets a demo queue that prints and is gone at the end, and
// after Ctrl+C (SIGINT to the command's process group) nothing it started
// is left running.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "airprint/spooler/fixtures.h"
#include "integration/observer.h"
#include "integration/service_process.h"
#include "platform/advapi32/run_command.h"
#include "service/cups_queues.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string demoQueue = "pressbridge-demo";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

// Spawns a program with its output in a file; `group` makes it the leader
// of a process group of its own.
pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& environment, const fs::path& log,
            bool group) {
  std::vector<std::string> w = words, e = environment;
  std::vector<char*> argv, envp;
  for (auto& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  maintest::defaultSignals signals;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&signals.attributes, 0);
  }
  posix_spawnattr_setflags(&signals.attributes, flags);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &signals.attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the end of a child; SIGKILL (to its group when `group`) after
// the time. True when it ended by itself with exit code 0.
bool finish(pid_t pid, std::chrono::milliseconds patience, bool group = false) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(group ? -pid : pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The processes whose parent is this one, as "pid command line"; this test
// is their subreaper, so whatever a child left behind comes here.
std::map<pid_t, std::string> ourChildren(pid_t except) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {}
  std::map<pid_t, std::string> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == except) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    std::string command = maintest::readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    found[pid] = command;
  }
  if (proc) closedir(proc);
  return found;
}

// A cupsd of the test's own: configuration, spool, state and logs in its
// folder, listening on a domain socket there and a loopback port, open to
// every local client, announcing nothing.
class ownCups {
 public:
  explicit ownCups(const fs::path& root) : root(root), socket((root / "cups.sock").string()), port(freePort()) {
    for (const char* d : {"etc/ppd", "spool/tmp", "cache", "state", "log"}) fs::create_directories(root / d);
    std::ofstream(root / "etc/cupsd.conf") << "LogLevel warn\n"
                                           << "Listen " << socket << "\n"
                                           << "Listen 127.0.0.1:" << port << "\n"
                                           << "Browsing No\nBrowseLocalProtocols none\nWebInterface No\n"
                                           << "DefaultShared No\nDefaultAuthType None\n"
                                           << "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                                           << "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                           << "  </Limit>\n</Policy>\n";
    std::ofstream(root / "etc/cups-files.conf")
        << "ServerRoot " << (root / "etc").string() << "\nRequestRoot " << (root / "spool").string()
        << "\nTempDir " << (root / "spool/tmp").string() << "\nCacheDir " << (root / "cache").string()
        << "\nStateDir " << (root / "state").string() << "\nErrorLog " << (root / "log/error_log").string()
        << "\nAccessLog " << (root / "log/access_log").string() << "\nPageLog " << (root / "log/page_log").string()
        << "\nUser lp\nGroup lp\nSystemGroup root\nFileDevice No\n";
  }
  ~ownCups() { stop(); }

  bool start() {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    pid = spawn({"/usr/sbin/cupsd", "-f", "-c", (root / "etc/cupsd.conf").string(), "-s",
                 (root / "etc/cups-files.conf").string()},
                environment, root / "log/cupsd.out", true);
    for (int i = 0; i < 100 && pid > 0; ++i) {
      std::string out;
      if (lpstat({"-r"}, &out) == 0 && out.find("scheduler is running") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    finish(pid, 20s, true);
    pid = -1;
  }

  int lpstat(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> command = {"env", "LC_ALL=C", "CUPS_SERVER=" + socket, "lpstat"};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(command, "", out);
  }
  int run(const std::vector<std::string>& program) const {
    std::vector<std::string> command = {"env", "CUPS_SERVER=" + socket};
    command.insert(command.end(), program.begin(), program.end());
    std::string ignored;
    return runCommand(command, "", &ignored);
  }
  // Queue name to device URI.
  std::map<std::string, std::string> queues() const {
    std::string out;
    lpstat({"-v"}, &out);
    std::map<std::string, std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("device for ", 0) == 0) {
        const size_t colon = line.find(": ");
        found[line.substr(11, colon - 11)] = line.substr(colon + 2);
      }
    return found;
  }
  std::string errorLog() const { return maintest::readText(root / "log/error_log"); }

  fs::path root;
  std::string socket;
  int port;
  pid_t pid = -1;
};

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

  void startRun() {
    ASSERT_TRUE(maintest::waitForFreePort(integration::servicePort, 120000)) << "port 6631 stays taken";
    std::vector<std::string> environment = box.environment();
    for (const std::string& e :
         {"CUPS_SERVER=" + cups->socket, std::string("PB_SERVICE_PROGRAM=") + PB_SERVICE_PROGRAM,
          "PB_DEMO_PORT=" + std::to_string(demoPort), "PB_DEMO_DIR=" + (box.root / "demo").string(),
          std::string("PB_USERADD=/bin/true")})
      environment.push_back(e);
    const std::string script = cupstest::sourcePath("scripts/run");
    command = spawn({"/bin/bash", script}, environment, log(), true);
    ASSERT_GT(command, 0);
    // The service answers its link once it has started.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(waitpid(command, nullptr, WNOHANG), 0) << "the run ended early\n" << logText();
      if (logText().find("Ctrl+C stops the service") != std::string::npos) {
        rpctest::client probe;
        if (probe.connect("127.0.0.1", integration::servicePort)) {
          probe.send(std::string(R"({"method":"attributes","id":0})"));
          if (probe.next(2000)) return;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the service did not answer\n" << logText();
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

  startRun();
  EXPECT_EQ(cups->queues(), before);
  // The service reads the server CUPS_SERVER names, not the computer's.
  const auto rows = sharedRows({queue});
  EXPECT_TRUE(rows.count(queue)) << logText();
  EXPECT_FALSE(rows.count("pressbridge-color")) << "a queue of the computer's own print server was shared";
  EXPECT_NE(logText().find("adds none"), std::string::npos) << logText();
  EXPECT_FALSE(portAnswers(demoPort)) << "a demo printer runs";

  interruptRun();
  EXPECT_EQ(cups->queues(), before);
}

TEST_F(runScript, OnAnEmptyServerAddsADemoQueueThatPrintsAndRemovesIt) {
  ASSERT_EQ(cups->queues().size(), 0u);

  startRun();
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

  interruptRun();
  EXPECT_EQ(cups->queues(), (std::map<std::string, std::string>{})) << logText();
  EXPECT_NE(logText().find("removed the demo queue " + demoQueue), std::string::npos) << logText();
  EXPECT_FALSE(portAnswers(demoPort)) << "the demo printer still runs";
}

}  // namespace
