// Printer change notifications against the local CUPS server.
#include <windows.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include "platform/winspool/cups_test_util.h"
#include "service/cups_queues.h"

using namespace cups_test;

namespace {

// Waits until the changes seen include 'wanted'; returns all seen.
DWORD waitForChange(HANDLE change, DWORD wanted, DWORD timeoutMs = 8000) {
  // Collects the bits of all wakes, because a wake may bring other changes than the wanted one.
  // The end time is fixed once, so unrelated changes cannot prolong the wait.
  DWORD seen = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!(seen & wanted)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // The sign is tested before the cast: a negative rest turned into a DWORD would become a very
    // long timeout.
    if (left <= 0 || WaitForSingleObject(change, static_cast<DWORD>(left)) != WAIT_OBJECT_0) break;
    DWORD bits = 0;
    // Fetching the change also resets the handle; without it the next wait would return at once
    // for the same change.
    if (!FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr)) break;
    seen |= bits;
  }
  return seen;
}

// Takes whatever is pending (another program's changes, our own earlier).
void drain(HANDLE change) {
  // Gives late events time to arrive. The wait below has a timeout of 0, so a drain with nothing
  // pending does not block.
  Sleep(700);
  DWORD bits;
  if (WaitForSingleObject(change, 0) == WAIT_OBJECT_0) FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr);
}

// The lock file of cupsd's bus notifier, in the scheduler's TempDir: made by
// us unless a notifier already holds it (then no later subscriber rings
// either), and removed only when we made it.
struct BusNotifierLock {
  // Starts from a default folder and lets a TempDir line in the configuration replace it;
  // substr(8) skips the eight characters of "TempDir ", and the last such line counts. O_EXCL
  // makes the open fail if the file exists, so made is true only for a file created here, while
  // held also covers one that was already there.
  BusNotifierLock() {
    std::string dir = "/var/spool/cups/tmp";
    std::ifstream conf("/etc/cups/cups-files.conf");
    for (std::string line; std::getline(conf, line);)
      if (line.rfind("TempDir ", 0) == 0) dir = line.substr(8);
    path = dir + "/cups-dbus-notifier-lockfile";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    made = fd >= 0;
    if (fd >= 0) ::close(fd);
    // errno is looked at only when the open failed, with no call in between that could change it.
    held = made || errno == EEXIST;
  }
  ~BusNotifierLock() {
    if (made) ::unlink(path.c_str());
  }
  std::string path;
  bool made = false, held = false;
};

}  // namespace

// Subscribes in SetUp, before a test body makes its queue, so the addition itself is reported.
// GoogleTest calls TearDown even when SetUp failed, hence the checks on both handles there.
class ChangeNotification : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr)) << GetLastError();
    change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
    ASSERT_NE(change, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (change != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(FindClosePrinterChangeNotification(change));
    }
    if (server) ClosePrinter(server);
  }
  HANDLE server = nullptr;
  HANDLE change = INVALID_HANDLE_VALUE;
};

// The steps build on each other. The queue is stopped before the job is sent, so the job stays
// waiting and can be cancelled, and the removal comes last. The first step has no command because
// creating q already added the queue.
TEST_F(ChangeNotification, QueueChangesSignalTheHandle) {
  drain(change);
  TempQueue q;
  ASSERT_TRUE(q.created);
  struct Step {
    const char* what;
    std::string command;
    DWORD wanted;
  } steps[] = {
      {"added", "", PRINTER_CHANGE_ADD_PRINTER},
      {"stopped", "cupsdisable " + q.name, PRINTER_CHANGE_SET_PRINTER},
      {"job queued", "lp -d " + q.name + " /etc/hostname", PRINTER_CHANGE_ADD_JOB},
      {"job cancelled", "cancel -a " + q.name, PRINTER_CHANGE_SET_JOB},
      {"started", "cupsenable " + q.name, PRINTER_CHANGE_SET_PRINTER},
      {"removed", "lpadmin -x " + q.name, PRINTER_CHANGE_DELETE_PRINTER},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.command.empty()) {
      ASSERT_EQ(run(s.command), 0) << s.command;
    }
    DWORD seen = waitForChange(change, s.wanted);
    EXPECT_TRUE(seen & s.wanted) << std::hex << seen;
  }
  // The last step has already deleted the queue, so the flag must no longer say that it exists.
  q.created = false;
}

TEST_F(ChangeNotification, FindNextResetsTheHandle) {
  TempQueue q;
  ASSERT_TRUE(q.created);
  // Waits for the queue's own addition first; otherwise that event could arrive after the drain
  // and signal the handle again.
  ASSERT_TRUE(waitForChange(change, PRINTER_CHANGE_ADD_PRINTER) & PRINTER_CHANGE_ADD_PRINTER);
  drain(change);
  EXPECT_EQ(WaitForSingleObject(change, 0), (DWORD)WAIT_TIMEOUT);
}

TEST_F(ChangeNotification, WaitsAmongOtherHandles) {
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  drain(change);
  TempQueue q;
  ASSERT_TRUE(q.created);
  HANDLE handles[] = {other, change};
  // Waits for either handle. The event is never set, so the result must be index 1, the change
  // handle, which shows that it works in a mixed wait.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 8000), WAIT_OBJECT_0 + 1);
  CloseHandle(other);
}

TEST_F(ChangeNotification, RenamingIsARemovalAndAnAddition) {
  TempQueue before;
  ASSERT_TRUE(before.created);
  ASSERT_TRUE(waitForChange(change, PRINTER_CHANGE_ADD_PRINTER) & PRINTER_CHANGE_ADD_PRINTER);
  // Clears the addition of the first queue, so the one counted below has to come from the second.
  drain(change);
  before.remove();
  TempQueue after;
  ASSERT_TRUE(after.created);
  DWORD both = PRINTER_CHANGE_ADD_PRINTER | PRINTER_CHANGE_DELETE_PRINTER;
  DWORD seen = 0;
  // waitForChange returns at the first of the two bits, and the removal and the addition may come
  // in separate wakes; a second round picks up the missing one.
  for (int i = 0; i < 2 && (seen & both) != both; ++i) seen |= waitForChange(change, both);
  EXPECT_EQ(seen & both, both) << std::hex << seen;
}

// cupsd's bus notifier speaks for one subscriber only, the first whose
// notifier made its lock file; the others' events never ring. With that file
// taken before we subscribe, a queue added is still seen within seconds.
TEST(ChangeNotificationWithoutTheBell, AQueueAddedIsSeenAllTheSame) {
  // Declared first, so it is destroyed last and the lock file stays in place for the whole life of
  // the subscription.
  BusNotifierLock taken;
  if (!taken.held) GTEST_SKIP() << "cannot take the bus notifier's lock file (not root?)";
  HANDLE server = nullptr;
  ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
  HANDLE change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
  ASSERT_NE(change, INVALID_HANDLE_VALUE);
  drain(change);
  TempQueue q;
  // Not fatal, so the handles below are still closed if the queue could not be made.
  EXPECT_TRUE(q.created);
  EXPECT_TRUE(waitForChange(change, PRINTER_CHANGE_ADD_PRINTER, 5000) & PRINTER_CHANGE_ADD_PRINTER);
  EXPECT_TRUE(FindClosePrinterChangeNotification(change));
  ClosePrinter(server);
}

// cupsd holds a limited number of subscriptions; those of a closed handle
// must not wait out their lease, or a program started often is refused.
TEST(ChangeNotificationHandles, ClosingEndsTheSubscriptions) {
  HANDLE server = nullptr;
  ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
  // The ids present beforehand are set aside, so subscriptions of other programs are not taken for
  // those of this handle.
  const std::set<int> before = cupstest::subscriptionIds();
  HANDLE change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
  ASSERT_NE(change, INVALID_HANDLE_VALUE) << GetLastError();
  const std::set<int> ours = cupstest::subscriptionsSince(before);
  EXPECT_FALSE(ours.empty());
  EXPECT_TRUE(FindClosePrinterChangeNotification(change));
  // Reads the list again straight after the close, without waiting: an id of ours that is still
  // there fails the test.
  for (int id : cupstest::subscriptionIds())
    EXPECT_FALSE(ours.count(id)) << "subscription " << id << " outlived its handle";
  ClosePrinter(server);
}

TEST(ChangeNotificationHandles, BadHandles) {
  EXPECT_EQ(FindFirstPrinterChangeNotification(nullptr, PRINTER_CHANGE_ALL, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  // A valid handle of the wrong kind: it must be refused by its type, not only for being null or
  // closed.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bits;
  EXPECT_FALSE(FindNextPrinterChangeNotification(event, &bits, nullptr, nullptr));  // not a notification
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindClosePrinterChangeNotification(event));
  CloseHandle(event);

  HANDLE server = nullptr;
  ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
  HANDLE change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
  ASSERT_NE(change, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FindClosePrinterChangeNotification(change));
  // The value of a handle that has just been closed must be recognised as invalid and not be used
  // as a live notification.
  EXPECT_FALSE(FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  ClosePrinter(server);
}
