// A job at CUPS while the CUPS server is away for longer than a restart
// takes: the watch keeps the job as it was and ends it as CUPS says once
// it answers again.
#include <gtest/gtest.h>
#include <windows.h>
#include <dirent.h>
#include <csignal>
#include <string>
#include <unistd.h>
#include "airprint/spooler/spooler_win32.h"
#include "reactor_support.h"
#include "service/cups_restart.h"
#include "service/PressbridgeService.h"

using pressbridge::smart_ptr;
using reactortest::openDatabase;
using reactortest::runUntil;

namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

int submit(const std::string& queue) {
  FILE* p = popen(("lp -d " + queue + " /usr/share/cups/data/default-testpage.pdf").c_str(), "r");
  char line[256] = "";
  if (p) {
    if (!fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
  }
  const std::string text = line;
  const size_t dash = text.find(queue + "-");
  return dash == std::string::npos ? 0 : std::atoi(text.c_str() + dash + queue.size() + 1);
}

// The test backend's process for a job.
pid_t backendOf(int jobId) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string line = cupstest::commandLine(pid);
    // "/bin/sh", the script's path, then the job id.
    const size_t script = line.find("backend/pressbridge-hold");
    const size_t next = script == std::string::npos ? script : line.find('\0', script);
    if (next != std::string::npos && std::atoi(line.c_str() + next + 1) == jobId) found = pid;
  }
  closedir(proc);
  return found;
}

}  // namespace

// Longer than the two minutes after which a watch once gave up.
TEST(jobWatchAway, aProcessingJobEndsAsCupsSaysAfterCupsWasAwayForMinutes) {
  constexpr int awayMilliseconds = 135 * 1000;
  openDatabase();
  PressbridgeService& service = PressbridgeService::object;
  const std::string queue = "pb-away-" + std::to_string(getpid());
  ASSERT_EQ(run("lpadmin -p " + queue + " -v pressbridge-hold:/none -m raw -o printer-is-shared=false -E"), 0);
  // The queue goes however the test ends.
  struct queueRemoved {
    std::string name;
    ~queueRemoved() {
      run("cancel -a " + name);
      run("lpadmin -x " + name);
    }
  } removed{queue};
  const int id = submit(queue);
  ASSERT_GT(id, 0);
  smart_ptr<pressbridge::model::printer> p(new pressbridge::model::printer());
  p->setName(pressbridge::ustring(queue));
  smart_ptr<pressbridge::model::job> j(new pressbridge::model::job());
  j->platformID = id;
  j->state = 3;
  j->save();
  service.watchJob(p, j);
  EXPECT_TRUE(runUntil([&] { return j->state == 5; }, 20000)) << j->state;

  cupstest::cupsRestored restored;
  ASSERT_TRUE(cupstest::stopCups());
  // Meanwhile a cancel cannot reach CUPS, and says so.
  smart_ptr<pressbridge::model::printer> printing(new pressbridge::model::printer());
  printing->setName(pressbridge::ustring(queue));
  printing->action = pressbridge::model::actionPrint;
  int canceled = -1;
  pressbridge::spooler_impl::instance().cancel(printing, j, [&](int error) { canceled = error; });
  EXPECT_TRUE(runUntil([&] { return canceled != -1; }, 20000));
  EXPECT_EQ(canceled, int(RPC_S_SERVER_UNAVAILABLE));
  bool ended = false;
  runUntil([&] { return (ended = ended || j->state >= 7); }, awayMilliseconds);
  const int whileAway = j->state;
  ASSERT_TRUE(cupstest::startCups());
  EXPECT_FALSE(ended) << whileAway;
  EXPECT_LT(whileAway, 7);

  // CUPS runs the job again (or already ended it); its backend is let go.
  EXPECT_TRUE(runUntil(
      [&] {
        if (const pid_t backend = backendOf(id)) kill(backend, SIGTERM);
        return j->state >= 7;
      },
      90000));
  EXPECT_EQ(j->state, 9);
  EXPECT_EQ(pressbridge::model::job::findByOID(j->oid)->state, 9);
}
