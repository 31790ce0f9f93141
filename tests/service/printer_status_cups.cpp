// The state a phone sees for a CUPS queue that holds a job while its backend
// reports a fault: queues of the test's own on the test backend
// pressbridge-hold (installed by scripts/test-services).
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <winspool.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "data/printer.h"
#include "platform/advapi32/run_command.h"
#include "service/PressbridgeService.h"
#include "service/printer_status.h"

namespace {

using pressbridge::smart_ptr;
using pressbridge::model::printer;

// A raw queue on the hold backend, its jobs cancelled and the queue removed
// at the end.
class holdQueue {
 public:
  explicit holdQueue(const std::string& reason) {
    static int counter = 0;
    name = "pb-status-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    created = runCommand({"lpadmin", "-p", name, "-v", "pressbridge-hold:/" + reason, "-m", "raw", "-o",
                          "printer-is-shared=false", "-E"}) == 0;
  }
  ~holdQueue() {
    if (!created) return;
    runCommand({"cancel", "-a", name});
    runCommand({"lpadmin", "-x", name});
  }
  bool print() { return runCommand({"lp", "-d", name, "/etc/passwd"}) == 0; }
  std::string name;
  bool created = false;
};

// The queue's record as EnumPrintersW gives it, passed through
// updatePrinterState into a new printer.
bool stateOf(const std::string& queue, smart_ptr<printer>& out, DWORD& status) {
  DWORD needed = 0, count = 0;
  EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count);
  if (needed == 0) return false;
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, buffer.data(), needed, &needed,
                     &count))
    return false;
  const auto* records = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  const std::wstring wanted(queue.begin(), queue.end());
  for (DWORD i = 0; i < count; ++i) {
    if (wanted != records[i].pPrinterName) continue;
    status = records[i].Status;
    out = new printer();
    PressbridgeService::object.updatePrinterState(records[i], out);
    return true;
  }
  return false;
}

struct faultCase {
  const char* what;
  const char* reason;  // what the backend reports while it holds the job
  std::vector<std::string> reasons;
};

class heldJob : public ::testing::TestWithParam<faultCase> {};

TEST_P(heldJob, givesProcessingWithTheBackendsReason) {
  if (access("/usr/lib/cups/backend/pressbridge-hold", X_OK) != 0)
    GTEST_FAIL() << "no pressbridge-hold backend: source scripts/test-services as root first";
  const faultCase& c = GetParam();
  holdQueue queue(c.reason);
  ASSERT_TRUE(queue.created) << "lpadmin failed";
  ASSERT_TRUE(queue.print()) << "lp failed";

  // The backend reports its reason soon after it starts; until then the
  // queue is merely printing.
  smart_ptr<printer> p;
  DWORD status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    const bool found = stateOf(queue.name, p, status);
    if (found && p->state == 4 && pressbridge::model::printerReasonNames(p->reasons) == c.reasons) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(p) << "queue not listed";
  EXPECT_EQ(p->state, 4) << std::hex << status;
  EXPECT_EQ(pressbridge::model::printerReasonNames(p->reasons), c.reasons) << std::hex << status;
}

INSTANTIATE_TEST_SUITE_P(backend, heldJob,
                         ::testing::Values(faultCase{"outOfPaper", "media-empty-error", {"media-empty-warning"}},
                                           faultCase{"offline", "offline-report", {"offline"}},
                                           faultCase{"onlyPrinting", "none", {"none"}}),
                         [](const ::testing::TestParamInfo<faultCase>& info) { return info.param.what; });

}  // namespace
