// Following print jobs: the status table, real CUPS jobs on a queue of the
// test's own (stopped before the job, held, canceled, renamed while it is
// read) until they end, and the watches that end at once, with their log
// lines.
#include <gtest/gtest.h>
#include <windows.h>
#include <winspool.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include "core/stderr_capture.h"
#include "reactor_support.h"
#include "service/cups_restart.h"
#include "service/PressbridgeService.h"

using pressbridge::smart_ptr;
using reactortest::openDatabase;
using reactortest::runUntil;

namespace {

// lp's output "request id is QUEUE-ID (1 file(s))" -> ID.
int submit(const std::string& queue, const std::string& options) {
  const std::string command = "lp -d " + queue + " " + options + " /usr/share/cups/data/default-testpage.pdf";
  FILE* p = popen(command.c_str(), "r");
  char line[256] = "";
  if (p) {
    if (!fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
  }
  std::string text = line;
  size_t dash = text.find(queue + "-");
  return dash == std::string::npos ? 0 : std::atoi(text.c_str() + dash + queue.size() + 1);
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A process whose image file name contains "pc-print.exe", for its lifetime.
struct printingProcess {
  printingProcess() {
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    pid = fork();
    if (pid == 0) {
      execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(200 * 1000);
  }
  ~printingProcess() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(path.c_str());
  }
  std::string path = "/tmp/pb-watch-pc-print.exe";
  pid_t pid = -1;
};

smart_ptr<pressbridge::model::job> watchedJob(PressbridgeService& service, const std::string& queue, int id) {
  smart_ptr<pressbridge::model::printer> p(new pressbridge::model::printer());
  p->setName(pressbridge::ustring(queue));
  smart_ptr<pressbridge::model::job> j(new pressbridge::model::job());
  j->platformID = id;
  j->state = 5;
  j->save();
  service.watchJob(p, j);
  return j;
}

}  // namespace

TEST(jobWatch, statusTable) {
  struct row {
    DWORD status;
    int state;
  } rows[] = {
      {0, 3},                            // queued: pending
      {JOB_STATUS_SPOOLING, 5},          // other bits only: kept
      {JOB_STATUS_BLOCKED_DEVQ | JOB_STATUS_DELETED, 6},
      {JOB_STATUS_DELETED, 7},           // canceled at the spooler
      {JOB_STATUS_ERROR | JOB_STATUS_PRINTED, 8},
      {JOB_STATUS_OFFLINE, 4},
      {JOB_STATUS_PAPEROUT, 4},
      {JOB_STATUS_PAUSED, 4},
      {JOB_STATUS_PRINTED, 9},
      {JOB_STATUS_PRINTING, 5},
      {JOB_STATUS_RESTART, 5},
  };
  for (const row& r : rows) EXPECT_EQ(PressbridgeService::jobStateForStatus(r.status, 5), r.state) << r.status;
  EXPECT_EQ(PressbridgeService::jobStateForStatus(JOB_STATUS_PRINTING, 3), 5);
  EXPECT_EQ(PressbridgeService::jobStateForStatus(0, 3), 3);
  printingProcess printing;
  EXPECT_TRUE(PressbridgeService::isProcessRunning());
  EXPECT_EQ(PressbridgeService::jobStateForStatus(JOB_STATUS_PAUSED, 5), 9);
}

TEST(jobWatch, realJobsAreFollowedToTheirEnd) {
  openDatabase();
  PressbridgeService& service = PressbridgeService::object;
  const std::string queue = "pb-watch-" + std::to_string(getpid());
  ASSERT_EQ(run("lpadmin -p " + queue + " -v ipp://localhost:18632/ipp/print -m raw -o printer-is-shared=false -E"), 0);
  ASSERT_EQ(run("cupsdisable " + queue), 0);

  const int stopped = submit(queue, "-t watch-stopped");
  const int held = submit(queue, "-H hold -t watch-held");
  const int canceled = submit(queue, "-H hold -t watch-canceled");
  ASSERT_GT(stopped, 0);
  ASSERT_GT(held, 0);
  ASSERT_GT(canceled, 0);
  auto stoppedJob = watchedJob(service, queue, stopped);
  auto heldJob = watchedJob(service, queue, held);
  auto canceledJob = watchedJob(service, queue, canceled);
  auto unknownQueue = watchedJob(service, "pb-watch-no-such-queue", stopped);

  // Held jobs are pending-held; the job on the stopped queue is pending
  // (status 0) while the polls go on.
  EXPECT_TRUE(runUntil([&] { return heldJob->state == 4 && canceledJob->state == 4 && unknownQueue->state == 8; },
                       10000));
  runUntil([] { return false; }, 2500);
  EXPECT_EQ(stoppedJob->state, 3);
  auto stored = pressbridge::model::job::findByOID(heldJob->oid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, 4);  // saved

  ASSERT_EQ(run("cancel " + queue + "-" + std::to_string(canceled)), 0);
  EXPECT_TRUE(runUntil([&] { return canceledJob->state == 7; }, 10000)) << canceledJob->state;

  ASSERT_EQ(run("cupsenable " + queue), 0);
  ASSERT_EQ(run("lp -i " + queue + "-" + std::to_string(held) + " -H resume"), 0);
  EXPECT_TRUE(runUntil([&] { return stoppedJob->state == 9 && heldJob->state == 9; }, 150000))
      << stoppedJob->state << " " << heldJob->state;
  run("cancel -a " + queue);
  run("lpadmin -x " + queue);
}

// A held job whose record keeps growing (the user name that printing gives
// it gets longer and longer), so that it grows between the watch's size
// query and its read: the job stays pending-held, never aborted.
TEST(jobWatch, aJobWhoseRecordGrowsBetweenReadsStaysHeld) {
  openDatabase();
  PressbridgeService& service = PressbridgeService::object;
  const std::string queue = "pb-grow-" + std::to_string(getpid());
  ASSERT_EQ(run("lpadmin -p " + queue + " -v ipp://localhost:18632/ipp/print -m raw -o printer-is-shared=false -E"), 0);
  const int id = submit(queue, "-H hold -t grow");
  ASSERT_GT(id, 0);
  auto held = watchedJob(service, queue, id);
  EXPECT_TRUE(runUntil([&] { return held->state == 4; }, 10000));

  std::atomic<bool> stop{false};
  std::atomic<int> renamed{0};
  std::thread renamer([&] {
    HANDLE printer = nullptr;
    const std::wstring name = pressbridge::ustring(queue).wide;
    if (!OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &printer, nullptr)) return;
    std::wstring user;
    while (!stop) {
      user = user.size() < 4000 ? user + L"u" : L"u";
      JOB_INFO_2W info{};
      info.pUserName = user.data();
      if (SetJobW(printer, DWORD(id), 2, reinterpret_cast<BYTE*>(&info), 0)) ++renamed;
    }
    ClosePrinter(printer);
  });
  // Several polls while the record grows under them.
  EXPECT_FALSE(runUntil([&] { return held->state != 4; }, 5000)) << held->state;
  stop = true;
  renamer.join();
  EXPECT_GT(renamed, 100);
  EXPECT_EQ(held->state, 4);
  run("cancel -a " + queue);
  run("lpadmin -x " + queue);
}

TEST(jobWatch, aJobCupsDoesNotKnowAndAnUnknownQueueAbort) {
  openDatabase();
  PressbridgeService& service = PressbridgeService::object;
  const int savedLevel = pressbridge::log::level();
  pressbridge::log::setLevel(pressbridge::log::verbose);
  struct row {
    const char* queue;
    int id, state;
    const char* line;
  } rows[] = {
      {"pressbridge-stopped", 0x7FFFFFF0, 8, "job(2147483632) is done"},
      {"pb-watch-no-such-queue", 7, 8, "OpenPrinter(name = 'pb-watch-no-such-queue') failed: 1801"},
  };
  std::vector<smart_ptr<pressbridge::model::job>> jobs;
  stderrCapture captured;
  for (const row& r : rows) jobs.push_back(watchedJob(service, r.queue, r.id));
  const bool ended = runUntil([&] { return jobs[0]->state != 5 && jobs[1]->state != 5; }, 10000);
  const std::string log = captured.finish();
  pressbridge::log::setLevel(savedLevel);
  EXPECT_TRUE(ended);
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(rows[i].queue);
    EXPECT_EQ(jobs[i]->state, rows[i].state);
    EXPECT_EQ(pressbridge::model::job::findByOID(jobs[i]->oid)->state, rows[i].state);  // saved
    EXPECT_NE(log.find(rows[i].line), std::string::npos) << log;
  }
}

namespace {

// The CUPS server stopped, kept down for a while, and started again as the
// test scripts start it.
bool restartCups(int downMilliseconds) {
  if (!cupstest::stopCups()) return false;
  runUntil([] { return false; }, downMilliseconds);
  return cupstest::startCups();
}

}  // namespace

// While the print server restarts, GetJobW fails with 1722: the job keeps
// its state, and after the release it ends completed as CUPS says.
TEST(jobWatch, aHeldJobOutlivesARestartOfThePrintServer) {
  openDatabase();
  PressbridgeService& service = PressbridgeService::object;
  const std::string queue = "pb-restart-" + std::to_string(getpid());
  ASSERT_EQ(run("lpadmin -p " + queue + " -v ipp://localhost:18632/ipp/print -m raw -o printer-is-shared=false -E"), 0);
  const int id = submit(queue, "-H hold -t restart");
  ASSERT_GT(id, 0);
  const int savedLevel = pressbridge::log::level();
  pressbridge::log::setLevel(pressbridge::log::warning);
  stderrCapture captured;
  auto held = watchedJob(service, queue, id);
  EXPECT_TRUE(runUntil([&] { return held->state == 4; }, 10000));

  cupstest::cupsRestored restored;
  EXPECT_TRUE(restartCups(4000));
  const std::string log = captured.finish();
  pressbridge::log::setLevel(savedLevel);
  EXPECT_EQ(held->state, 4) << log;
  EXPECT_NE(log.find("job(" + std::to_string(id) + "): the spooler does not answer, waiting"), std::string::npos)
      << log;

  ASSERT_EQ(run("lp -i " + queue + "-" + std::to_string(id) + " -H resume"), 0);
  EXPECT_TRUE(runUntil([&] { return held->state == 9; }, 150000)) << held->state;
  EXPECT_EQ(pressbridge::model::job::findByOID(held->oid)->state, 9);
  run("cancel -a " + queue);
  run("lpadmin -x " + queue);
}
