// The real program beside cups-browsed, which makes a queue of every IPP
// printer it finds by DNS-SD, the program's own included: none of those
// queues is shared again, no printer of the program is renamed, a job
// through one reaches the test printer, and what the program announces is
// the same before cups-browsed, while it runs and after it has gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "integration/colour_pdf.h"
#include "integration/observer.h"
#include "integration/service_process.h"
#include "platform/dnssd/dnssd_support.h"
#include "platform/gdi32/printed_output.h"
#include "service/cups_queues.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dnssdtest::browsed;

const std::vector<std::string> testQueues = {"pressbridge-color", "pressbridge-mono", "pressbridge-stopped"};
// Queues of the tests' own.
const std::string marked = "pressbridge-marked-" + std::to_string(getpid());
const std::string control = "pressbridge-unmarked-" + std::to_string(getpid());
const std::string gone = "pressbridge-gone-" + std::to_string(getpid());

// name -> device URI of every CUPS queue.
std::map<std::string, std::string> cupsQueues() {
  std::map<std::string, std::string> queues;
  std::string out;
  runCommand({"env", "LC_ALL=C", "lpstat", "-v"}, "", &out);
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    const std::string head = "device for ";
    const size_t colon = line.find(": ");
    if (line.rfind(head, 0) != 0 || colon == std::string::npos) continue;
    queues[line.substr(head.size(), colon - head.size())] = line.substr(colon + 2);
  }
  return queues;
}

// The queues cups-browsed made (it makes them all on its implicit-class
// backend); no other program here makes such queues.
std::vector<std::string> browsedQueues() {
  std::vector<std::string> names;
  for (const auto& [name, uri] : cupsQueues())
    if (uri.rfind("implicitclass:", 0) == 0) names.push_back(name);
  return names;
}

void removeBrowsedQueues() {
  for (const std::string& q : browsedQueues()) cupstest::removeQueue(q);
}

// The names announced on the service port ("_ipp._tcp"), as avahi-browse
// writes them.
std::multiset<std::string> announcedHere() {
  std::string out;
  runCommand({"timeout", "10", "avahi-browse", "-rpt", "_ipp._tcp"}, "", &out);
  std::multiset<std::string> names;
  std::set<std::string> seen;  // IPv4 and IPv6 lines of one service
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("=;", 0) != 0 || line.find(";6631;") == std::string::npos) continue;
    // =;lo;IPv4;name;type;...
    size_t field = 0, start = 0;
    for (int i = 0; i < 3; ++i) start = line.find(';', start) + 1;
    field = line.find(';', start);
    const std::string name = line.substr(start, field - start);
    if (seen.insert(name).second) names.insert(name);
  }
  return names;
}

// cups-browsed with a configuration of its own: DNS-SD only, a queue for
// every IPP printer, only what is announced on the service port, its cache
// in its own folder, its queues removed when it stops.
class browser {
 public:
  explicit browser(const fs::path& folder) : folder(folder) {
    fs::create_directories(folder);
    std::ofstream conf(folder / "cups-browsed.conf");
    conf << "BrowseRemoteProtocols dnssd\n"
            "BrowseLocalProtocols none\n"
            "CreateIPPPrinterQueues All\n"
            "CreateRemoteCUPSPrinterQueues No\n"
            "BrowseFilter port ^6631$\n"
            "KeepGeneratedQueuesOnShutdown No\n"
            "CacheDir "
         << folder.string() << "\nLogDir " << folder.string() << "\nDebugLogging none\n";
  }
  ~browser() { stop(); }

  bool start() {
    const std::string conf = (folder / "cups-browsed.conf").string();
    std::vector<std::string> args = {"cups-browsed", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const bool started = posix_spawnp(&pid, "cups-browsed", nullptr, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    if (!started) pid = -1;
    return started;
  }
  bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  // SIGTERM, as its service manager stops it: it removes its queues.
  // Whatever it left is removed here.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    removeBrowsedQueues();
  }

 private:
  fs::path folder;
  pid_t pid = -1;
};

class besideBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!dnssdtest::whyNotLoopbackOnly().empty()) return;
    removeBrowsedQueues();
    program = std::make_unique<integration::serviceProcess>();
    started = program->start();
  }
  static void TearDownTestSuite() {
    program.reset();
    removeBrowsedQueues();
    for (const std::string& q : {marked, control, gone}) cupstest::removeQueue(q);
  }
  void SetUp() override {
    PB_SKIP_UNLESS_LOOPBACK_AVAHI();
    ASSERT_TRUE(started) << program->logText();
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(link.call(R"({"method":"observe","params":[true],"id":1})", 1)) << program->logText();
    ASSERT_TRUE(link.waitForRows(testQueues)) << program->logText();
  }
  void TearDown() override {
    if (program) EXPECT_TRUE(program->running()) << program->logText();
  }

  // The display names of the program's printers, as avahi-browse writes them.
  std::multiset<std::string> ownNames() {
    std::multiset<std::string> names;
    for (const auto& [name, row] : rows)
      if (row["enabled"].asBool()) names.insert(browsed(row["displayName"].asString()));
    return names;
  }
  // Until every printer is announced under its own name (a program that ran
  // before may still be withdrawing its own), at most 20 s.
  std::multiset<std::string> settledAnnouncements() {
    std::multiset<std::string> names;
    for (int i = 0; i < 40; ++i) {
      names = announcedHere();
      if (names == ownNames()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return names;
  }

  static inline std::unique_ptr<integration::serviceProcess> program;
  static inline bool started = false;
  std::map<std::string, Json::Value> rows;
  integration::observer link{rows};
};

TEST_F(besideBrowser, NoLoopNoRenameAndJobsGoThrough) {
  const auto begin = std::chrono::steady_clock::now();
  const std::multiset<std::string> before = settledAnnouncements();
  ASSERT_EQ(before, ownNames()) << program->logText();

  const fs::path folder = program->box.root / "cups-browsed";
  browser cupsBrowsed(folder);
  ASSERT_TRUE(cupsBrowsed.start());
  // It makes a queue of each printer the program announces.
  std::vector<std::string> made;
  for (int i = 0; i < 120 && made.size() < before.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    made = browsedQueues();
  }
  ASSERT_EQ(made.size(), before.size()) << program->logText();
  ASSERT_TRUE(cupsBrowsed.running());

  // A job through the queue cups-browsed made of the colour printer.
  std::string colourQueue;
  for (const std::string& q : made)
    if (q.find("pressbridge_color") != std::string::npos || q.find("pressbridge-color") != std::string::npos)
      colourQueue = q;
  ASSERT_FALSE(colourQueue.empty());
  const std::string title = "browsed-" + std::to_string(getpid());
  std::string out;
  ASSERT_EQ(runCommand({"lp", "-d", colourQueue, "-t", title, colourtest::colourPDF(program->box.root)}, "", &out), 0) << out;

  // Thirty seconds beside it: nothing it made becomes a printer of the
  // program, and nothing is announced but the program's own printers under
  // their own names.
  const auto until = begin + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    link.readUntil([](const Json::Value&) { return false; }, 2);
    for (const std::string& q : browsedQueues()) EXPECT_FALSE(rows.count(q)) << q << " was shared";
    EXPECT_EQ(announcedHere(), before);
    ASSERT_TRUE(cupsBrowsed.running());
  }
  const std::string log = program->logText();
  for (const std::string& q : made)
    EXPECT_NE(log.find("not sharing '" + q + "': cups-browsed made it"), std::string::npos) << q;

  // The job reached the test printer through the program.
  std::string kept;
  for (int i = 0; i < 240 && kept.empty(); ++i) {
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(printed::printersDir() + "/pressbridge-color", e))
      if (entry.path().filename().string().find(title) != std::string::npos &&
          printed::pdfInfo(entry.path().string()).pages > 0)
        kept = entry.path().string();
    if (kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_FALSE(kept.empty()) << "the job never reached the printer\n" << program->logText();
  if (!kept.empty()) fs::remove(kept);

  // cups-browsed goes, and its queues with it: 5 s later the program
  // announces what it did before.
  cupsBrowsed.stop();
  EXPECT_EQ(browsedQueues(), std::vector<std::string>{});
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(announcedHere(), before);
}

TEST_F(besideBrowser, AQueueCupsBrowsedMarkedIsNotShared) {
  // As cups-browsed marks the queues it makes, whatever they print to.
  const std::string ppd = cupstest::sourcePath("tests/service/setup_fixtures/sizes-twice.ppd");
  std::string out;
  ASSERT_EQ(runCommand({"lpadmin", "-p", marked, "-v", "ipp://localhost:18632/ipp/print", "-P", ppd, "-o",
                        "cups-browsed-default=true", "-E"},
                       "", &out),
            0)
      << out;
  // A queue made after it shows that a pass has seen it.
  EXPECT_TRUE(cupstest::addQueue(control, ppd));
  EXPECT_TRUE(link.waitForRows({control})) << program->logText();
  EXPECT_FALSE(rows.count(marked));
  EXPECT_NE(program->logText().find("not sharing '" + marked + "': cups-browsed made it"), std::string::npos);
  cupstest::removeQueue(marked);
  cupstest::removeQueue(control);
}

TEST_F(besideBrowser, AGoneQueueIsWithdrawnWithinFiveSeconds) {
  const std::string queue = gone;
  ASSERT_TRUE(cupstest::addQueue(queue, cupstest::sourcePath("tests/service/setup_fixtures/sizes-twice.ppd")));
  ASSERT_TRUE(link.waitForRows({queue})) << program->logText();
  const std::string name = browsed(rows.at(queue)["displayName"].asString());
  ASSERT_FALSE(dnssdtest::waitFor("_ipp._tcp", name, true).empty());
  cupstest::removeQueue(queue);
  const auto removed = std::chrono::steady_clock::now();
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < removed + std::chrono::seconds(5))
    gone = announcedHere().count(name) == 0;
  EXPECT_TRUE(gone) << name << " still announced 5 s after its queue went";
}

}  // namespace
