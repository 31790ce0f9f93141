// The real program keeps hearing of queue changes: a printer change
// subscription that CUPS refused is asked for again until CUPS gives it,
// and a restart of the CUPS server under the program is followed.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "integration/service_process.h"
#include "service/cups_restart.h"

namespace {

// Both tests start the program, wait until an observing link hears of a queue that already exists,
// disturb the program's subscription, and then add a queue that the same link must hear of. The
// first disturbs it by using up the subscriptions CUPS grants before the program starts, the
// second by restarting CUPS while it runs.
constexpr int port = integration::servicePort;

bool addQueue(const std::string& name) {
  return cupstest::addQueue(name, cupstest::sourcePath("tests/service/setup_fixtures/sizes-twice.ppd"));
}

// Subscriptions of the test's own, until CUPS takes no more; cancelled with
// the object.
struct subscriptionFiller {
  subscriptionFiller() {
    // The bound ends the loop on a server that never refuses; full then stays false and the test
    // stops at its first assertion.
    for (int i = 0; i < 400; ++i) {
      ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
      ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
      ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr, "printer-added");
      // The lease is in seconds, so subscriptions left by a killed test run out by themselves
      // after five minutes.
      ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 300);
      ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
      ipp_attribute_t* id = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER);
      // Success needs an id as well as a good status, since release() can cancel only what it has
      // an id for.
      const bool made = response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE && id;
      if (made) ids.push_back(ippGetInteger(id, 0));
      ippDelete(response);
      if (!made) {
        full = true;
        return;
      }
    }
  }
  ~subscriptionFiller() { release(); }
  void release() {
    for (int id : ids) {
      ipp_t* request = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
      ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    }
    // Emptying the list lets the destructor run after an explicit release() without cancelling
    // anything twice.
    ids.clear();
  }
  std::vector<int> ids;
  bool full = false;
};

// An observing link; true once a printersWereUpdated names the queue.
struct observing {
  bool start() {
    if (!link.connect("127.0.0.1", port)) return false;
    return link.send(std::string(R"({"method":"observe","params":[true],"id":1})"));
  }
  // Messages read while waiting are used up, including those naming other queues, so a later call
  // finds only what arrives after them. An empty read just means another try until the time is up.
  bool heard(const std::string& name, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      auto m = link.next(200);
      if (!m || (*m)["method"] != "printersWereUpdated") continue;
      for (const auto& p : (*m)["params"][0])
        if (p["name"].asString() == name) return true;
    }
    return false;
  }
  rpctest::client link;
};

bool restartCups() { return cupstest::stopCups() && cupstest::startCups(); }

}  // namespace

TEST(printerSubscriptions, ARefusedSubscriptionIsAskedForAgain) {
  const std::string queue = "pb-sub-" + std::to_string(getpid());
  cupstest::removeQueue(queue);
  // The filler comes before the program, so that the program's own first request meets a full
  // server.
  subscriptionFiller filler;
  ASSERT_TRUE(filler.full) << filler.ids.size();
  integration::serviceProcess program;
  ASSERT_TRUE(program.start()) << program.logText();
  // The refusal must be in the log before the filler lets go, or the program might get its
  // subscription at the first attempt.
  EXPECT_TRUE(program.waitForLog("FindFirstPrinterChangeNotification() failed", 20000)) << program.logText();
  observing link;
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(link.heard("pressbridge-mono", 15)) << program.logText();

  filler.release();
  // The queue is added only after this message, so its announcement tests the regained
  // subscription.
  EXPECT_TRUE(program.waitForLog("printer change notifications are back", 45000)) << program.logText();
  ASSERT_TRUE(addQueue(queue));
  EXPECT_TRUE(link.heard(queue, 10)) << program.logText();
  cupstest::removeQueue(queue);
}

TEST(printerSubscriptions, ACupsRestartIsFollowed) {
  const std::string queue = "pb-after-" + std::to_string(getpid());
  cupstest::removeQueue(queue);
  integration::serviceProcess program;
  ASSERT_TRUE(program.start()) << program.logText();
  observing link;
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(link.heard("pressbridge-mono", 15)) << program.logText();
  // Declared before the restart, so that its destructor runs even if a failed assertion below ends
  // the test early.
  cupstest::cupsRestored restored;
  ASSERT_TRUE(restartCups());
  ASSERT_TRUE(addQueue(queue));
  EXPECT_TRUE(link.heard(queue, 10)) << program.logText();
  cupstest::removeQueue(queue);
  // The queue may be heard of just before the program dies, so survival is checked separately.
  EXPECT_TRUE(program.running()) << program.logText();
}
