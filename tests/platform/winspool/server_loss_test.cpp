// Change notifications on a CUPS server of the test's own: what they ask
// of it while nothing changes, how soon they see a change, a subscription
// the server forgot, and the server going away.
#include <windows.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include "platform/winspool/private_cups.h"

using cups_test::PrivateCups;

namespace {

DWORD waitMs(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms); }

}  // namespace

class ServerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/cupsd", X_OK) != 0) GTEST_SKIP() << "cupsd is not installed";
    // libcups keeps its server per thread; the layer's calls on this thread
    // go to our server.
    cupsSetServer(cups.server().c_str());
    ASSERT_TRUE(cups.start()) << "private cupsd did not start";
    ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
    change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
    ASSERT_NE(change, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (change != INVALID_HANDLE_VALUE) FindClosePrinterChangeNotification(change);
    if (server) ClosePrinter(server);
    cupsSetServer(nullptr);
  }
  PrivateCups cups;
  HANDLE server = nullptr;
  HANDLE change = INVALID_HANDLE_VALUE;
};

TEST_F(ServerLoss, NotificationFailsAndStaysSignalledWhenTheServerStops) {
  EXPECT_EQ(waitMs(change, 700), (DWORD)WAIT_TIMEOUT);
  cups.stop();
  ASSERT_EQ(waitMs(change, 5000), (DWORD)WAIT_OBJECT_0);
  DWORD bits = 0;
  EXPECT_FALSE(FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(waitMs(change, 0), (DWORD)WAIT_OBJECT_0);

  // The print server does not open until the server is back.
  HANDLE again = nullptr;
  EXPECT_FALSE(OpenPrinterW(nullptr, &again, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
  ASSERT_TRUE(cups.start());
  ASSERT_TRUE(OpenPrinterW(nullptr, &again, nullptr));
  HANDLE fresh = FindFirstPrinterChangeNotification(again, PRINTER_CHANGE_ALL, 0, nullptr);
  EXPECT_NE(fresh, INVALID_HANDLE_VALUE);
  FindClosePrinterChangeNotification(fresh);
  ClosePrinter(again);
}

TEST_F(ServerLoss, AQuickRestartIsSeenToo) {
  cups.stop();
  ASSERT_TRUE(cups.start());
  ASSERT_EQ(waitMs(change, 5000), (DWORD)WAIT_OBJECT_0);
  DWORD bits = 0;
  EXPECT_FALSE(FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr));
}

// The tests below need cupsd's push over the system bus.
class Notification : public ServerLoss {
 protected:
  void SetUp() override {
    if (access("/run/dbus/system_bus_socket", F_OK) != 0) GTEST_SKIP() << "no system bus";
    ServerLoss::SetUp();
  }

  // Pull subscriptions on the server (ours and any made again).
  std::vector<int> pullSubscriptions() {
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::vector<int> ids;
    int id = 0;
    bool pull = false;
    auto endGroup = [&] {
      if (pull && id > 0) ids.push_back(id);
      id = 0;
      pull = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
      const char* name = ippGetName(a);
      if (!name || ippGetGroupTag(a) != IPP_TAG_SUBSCRIPTION) {
        endGroup();
        continue;
      }
      if (!strcmp(name, "notify-subscription-id")) id = ippGetInteger(a, 0);
      if (!strcmp(name, "notify-pull-method")) pull = true;
    }
    endGroup();
    ippDelete(response);
    return ids;
  }

  // Milliseconds until the handle shows `wanted`; -1 after 5 s.
  long long msUntil(DWORD wanted) {
    const auto start = std::chrono::steady_clock::now();
    DWORD seen = 0;
    while (!(seen & wanted) && waitMs(change, 5000) == WAIT_OBJECT_0) {
      DWORD bits = 0;
      if (!FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr)) break;
      seen |= bits;
    }
    if (!(seen & wanted)) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
};

// The system's server (and other tests) may push events meanwhile, and
// each one wakes the notification for one look (two requests): those are
// counted on the bus alongside.
TEST_F(Notification, AsksTheServerNothingWhileNothingChanges) {
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_open_system(&bus), 0);
  int pushed = 0;
  auto count = [](sd_bus_message*, void* n, sd_bus_error*) {
    ++*static_cast<int*>(n);
    return 0;
  };
  ASSERT_GE(sd_bus_add_match(bus, nullptr, "type='signal',interface='org.cups.cupsd.Notifier'", count, &pushed), 0);
  Sleep(500);
  while (sd_bus_process(bus, nullptr) > 0) {
  }
  pushed = 0;
  const int before = cups.requestsLogged("Get-Notifications") + cups.requestsLogged("CUPS-Get-Printers");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    sd_bus_wait(bus, 50000);
  }
  const int after = cups.requestsLogged("Get-Notifications") + cups.requestsLogged("CUPS-Get-Printers");
  sd_bus_flush_close_unref(bus);
  // Twice a second would be 12.
  // One event may fall on the edge of the interval.
  EXPECT_LE(after - before, 2 * pushed + 2) << "requests while idle, with " << pushed << " events pushed";
}

TEST_F(Notification, SignalsAChangePromptly) {
  ASSERT_TRUE(cups.addQueue("pb-prompt"));
  const long long added = msUntil(PRINTER_CHANGE_ADD_PRINTER);
  EXPECT_GE(added, 0) << "addition not signalled";
  EXPECT_LT(added, 2000);
  ASSERT_EQ(cups.command("cupsdisable pb-prompt"), 0);
  const long long stopped = msUntil(PRINTER_CHANGE_SET_PRINTER);
  EXPECT_GE(stopped, 0) << "stop not signalled";
  EXPECT_LT(stopped, 2000);
}

TEST_F(Notification, ASubscriptionTheServerForgotIsMadeAgain) {
  const std::vector<int> ours = pullSubscriptions();
  ASSERT_EQ(ours.size(), 1u);
  // As when its lease ended.
  ipp_t* request = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", ours[0]);
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  ASSERT_TRUE(pullSubscriptions().empty());

  ASSERT_TRUE(cups.addQueue("pb-forgotten"));
  EXPECT_GE(msUntil(PRINTER_CHANGE_ADD_PRINTER), 0);
  const std::vector<int> again = pullSubscriptions();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], ours[0]);
  // And it delivers.
  ASSERT_EQ(cups.command("cupsdisable pb-forgotten"), 0);
  EXPECT_GE(msUntil(PRINTER_CHANGE_SET_PRINTER), 0);
}
