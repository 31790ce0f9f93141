#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "core/log.h"
#include "core/runloop.h"
#include "core/win32/win32runloop.h"
#include "core/runloop_support.h"

using namespace runloop_support;
using pressbridge::smart_ptr;

namespace {

// What a source's callback saw.
struct probe {
  int calls = 0;
  std::vector<int> events;
  std::vector<DWORD> threads;
  std::vector<std::string>* order = nullptr;
  const char* name = "";
  win32runloop* unregisterFrom = nullptr;  // the callback removes its own socket
  bool consume = true;                     // read what is there, ending the readiness
};

void socketCallback(smart_ptr<pressbridge::socket> source, int events, void* context) {
  auto* p = static_cast<probe*>(context);
  ++p->calls;
  p->events.push_back(events);
  p->threads.push_back(GetCurrentThreadId());
  if (p->order) p->order->push_back(p->name);
  if (p->consume) {
    char buffer[256];
    while (::recv(source->sock, buffer, sizeof buffer, 0) > 0) {
    }
  }
  if (p->unregisterFrom) p->unregisterFrom->unregisterSource(source);
}

void handleCallback(HANDLE handle, void* context) {
  auto* p = static_cast<probe*>(context);
  ++p->calls;
  p->threads.push_back(GetCurrentThreadId());
  ResetEvent(handle);
}

// A loop of its own with N registered loopback connections, all removed again
// at the end so that no worker is left waiting on closed sockets.
class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override { loop = freshLoop(); }
  void TearDown() override {
    for (auto& c : connections)
      if (c->local) loop->unregisterSource(c->local);
    pressbridge::log::setLevel(3);
  }

  // Registers `count` more connections, each with a probe of its own.
  void addConnections(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto c = connect(server);
      ASSERT_TRUE(c);
      probes.push_back(std::make_unique<probe>());
      ASSERT_TRUE(loop->registerSource(c->local, pressbridge::runloop::event_read, socketCallback, probes.back().get()));
      connections.push_back(std::move(c));
    }
  }

  // Writes to connection i and runs the loop until its callback has run.
  void expectDelivered(size_t i) {
    int before = probes[i]->calls;
    connections[i]->writeFromPeer();
    ASSERT_TRUE(runUntil(loop, [&] { return probes[i]->calls > before; })) << "connection " << i;
    EXPECT_EQ(probes[i]->events.back(), pressbridge::runloop::event_read);
    EXPECT_EQ(probes[i]->threads.back(), GetCurrentThreadId()) << "connection " << i;
  }

  win32runloop* loop = nullptr;
  listener server;
  std::vector<std::unique_ptr<connection>> connections;
  std::vector<std::unique_ptr<probe>> probes;
};

// The main worker holds its wake event and 63 sources; each extra worker 63 more.
TEST_F(RunLoop, ExtraWorkersStartAtTheSixtyFourthAndTheHundredTwentySeventhSource) {
  struct step {
    size_t total;
    size_t extraWorkers;
  };
  const step steps[] = {{63, 0}, {64, 1}, {126, 1}, {127, 2}};
  for (const step& s : steps) {
    addConnections(s.total - connections.size());
    EXPECT_EQ(loop->extraWorkers(), s.extraWorkers) << s.total << " sources";
  }
  // Sources of the main worker, of the first and of the second extra worker:
  // every event arrives, and on the run-loop thread.
  for (size_t i : {size_t(0), size_t(62), size_t(63), size_t(125), size_t(126)}) expectDelivered(i);
}

TEST_F(RunLoop, SourcesGoToTheMainWorkerAgainOnceTheTotalFallsBelowSixtyFour) {
  addConnections(64);
  ASSERT_EQ(loop->extraWorkers(), 1u);
  loop->unregisterSource(connections[0]->local);
  loop->unregisterSource(connections[63]->local);
  connections[0]->local = nullptr;
  connections[63]->local = nullptr;
  addConnections(1);   // 63 in all: the main worker's
  addConnections(63);  // the extra worker's: had the 63rd gone there, the last would need a second one
  EXPECT_EQ(loop->extraWorkers(), 1u);
  expectDelivered(64);
  expectDelivered(127);
}

// An extra worker takes a forwarded entry out of its wait until the run-loop
// thread has dispatched it, so readiness that waits for the loop is sent once.
TEST_F(RunLoop, ReadinessOfAnExtraWorkersSourceIsForwardedOnce) {
  addConnections(64);
  connections[63]->writeFromPeer();
  Sleep(200);  // the loop does not run: the worker has all this time to forward
  loop->run(0);
  EXPECT_EQ(probes[63]->calls, 1);
  runFor(loop, 100);
  EXPECT_EQ(probes[63]->calls, 1);
  expectDelivered(63);  // and it is watched again afterwards
}

// Table: with the forwarded event queued, removing the source means its
// callback never runs; without removal it runs once.
TEST_F(RunLoop, ASourceRemovedWhileItsForwardedEventIsQueuedNeverSeesIt) {
  addConnections(64);
  for (bool removeFirst : {false, true}) {
    SCOPED_TRACE(removeFirst ? "removed" : "kept");
    probes[63]->calls = 0;
    connections[63]->writeFromPeer();
    Sleep(200);  // forwarded by the extra worker, not yet dispatched
    if (removeFirst) {
      loop->unregisterSource(connections[63]->local);
      connections[63]->local = nullptr;
    }
    runFor(loop, 200);
    EXPECT_EQ(probes[63]->calls, removeFirst ? 0 : 1);
  }
  // The extra worker serves a new source as before.
  addConnections(1);
  expectDelivered(64);
}

// The common close: a callback that removes its own socket while its
// forwarded event is being dispatched. Nothing is put back or reported missing.
TEST_F(RunLoop, ACallbackMayRemoveItsOwnExtraWorkerSource) {
  addConnections(64);
  probes[63]->unregisterFrom = loop;
  pressbridge::log::setLevel(3);
  testing::internal::CaptureStderr();
  connections[63]->closePeer();
  bool delivered = runUntil(loop, [&] { return probes[63]->calls == 1; });
  runFor(loop, 100);
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(probes[63]->events[0], pressbridge::runloop::event_read);  // the close reads as readable
  EXPECT_EQ(logged, "");
  connections[63]->local = nullptr;
  addConnections(1);
  expectDelivered(64);
}

// Whatever the socket has signalled, a posted task is served first.
TEST_F(RunLoop, APostedTaskWakesAnInfiniteWaitBeforeASocketEvent) {
  std::vector<std::string> order;
  addConnections(1);
  probes[0]->order = &order;
  probes[0]->name = "socket";
  DWORD taskThread = 0;

  // Both ready before the loop waits.
  connections[0]->writeFromPeer();
  Sleep(50);
  std::thread([&] { loop->dispatch([&] { order.push_back("task"); }); }).join();
  EXPECT_TRUE(loop->run(static_cast<int>(INFINITE)));
  ASSERT_EQ(order, std::vector<std::string>({"task"}));
  EXPECT_TRUE(loop->run(static_cast<int>(INFINITE)));
  EXPECT_EQ(order, std::vector<std::string>({"task", "socket"}));

  // Posted while the loop already waits without a time-out, data right after.
  order.clear();
  std::thread poster([&] {
    Sleep(50);
    loop->dispatch([&] {
      order.push_back("task");
      taskThread = GetCurrentThreadId();
    });
    connections[0]->writeFromPeer();
  });
  EXPECT_TRUE(loop->run(static_cast<int>(INFINITE)));
  poster.join();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order[0], "task");
  EXPECT_EQ(taskThread, GetCurrentThreadId());
  EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 2; }));
}

// Tasks posted while the queue drains run in the same drain, in order.
TEST_F(RunLoop, TasksRunInOrderIncludingThosePostedWhileDraining) {
  std::vector<int> ran;
  loop->dispatch([&] {
    ran.push_back(1);
    loop->dispatch([&] { ran.push_back(3); });
  });
  loop->dispatch([&] { ran.push_back(2); });
  EXPECT_TRUE(loop->run(0));
  EXPECT_EQ(ran, std::vector<int>({1, 2, 3}));
}

TEST_F(RunLoop, EventBitsReportedForEachKindOfReadiness) {
  struct row {
    const char* name;
    int selected;
    int expected;
  };
  const row rows[] = {
      {"data arrives", pressbridge::runloop::event_read, pressbridge::runloop::event_read},
      {"peer closes", pressbridge::runloop::event_read, pressbridge::runloop::event_read},
      {"connected, writable", pressbridge::runloop::event_write, pressbridge::runloop::event_write},
      {"connection to accept", pressbridge::runloop::event_accept, pressbridge::runloop::event_accept},
      {"connect completes", pressbridge::runloop::event_connect, pressbridge::runloop::event_connect},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    probe p;
    listener other;
    std::unique_ptr<connection> c;
    smart_ptr<pressbridge::socket> watched;
    std::string name = r.name;
    if (name == "connection to accept") {
      watched = new pressbridge::socket(other.fd);
      other.fd = INVALID_SOCKET;  // owned by the socket object now
    } else if (name == "connect completes") {
      watched = new pressbridge::socket(::socket(AF_INET, SOCK_STREAM, 0));
      p.consume = false;
    } else {
      c = connect(server);
      ASSERT_TRUE(c);
      watched = c->local;
    }
    ASSERT_TRUE(loop->registerSource(watched, r.selected, socketCallback, &p));
    if (name == "data arrives") c->writeFromPeer();
    if (name == "peer closes") c->closePeer();
    if (name == "connect completes")  // non-blocking once registered
      ::connect(watched->sock, reinterpret_cast<sockaddr*>(&server.bound), sizeof server.bound);
    SOCKET client = INVALID_SOCKET;
    if (name == "connection to accept") {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      getsockname(watched->sock, reinterpret_cast<sockaddr*>(&address), &length);
      client = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      p.consume = false;
    }
    EXPECT_TRUE(runUntil(loop, [&] { return p.calls > 0; }));
    if (!p.events.empty()) {
      EXPECT_EQ(p.events[0], r.expected);
    }
    loop->unregisterSource(watched);
    if (client != INVALID_SOCKET) closesocket(client);
  }
}

TEST_F(RunLoop, HandleSourceGetsItsHandleAndContextAndStaysOpenAfterRemoval) {
  probe p;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(loop->registerHandle(event, handleCallback, &p));
  SetEvent(event);
  EXPECT_TRUE(runUntil(loop, [&] { return p.calls == 1; }));
  loop->unregisterHandle(event);
  SetEvent(event);
  runFor(loop, 50);
  EXPECT_EQ(p.calls, 1);
  EXPECT_TRUE(ResetEvent(event));  // not closed by the loop
  CloseHandle(event);
}

TEST_F(RunLoop, RemovingWhatWasNeverRegisteredDoesNothing) {
  addConnections(1);
  auto stranger = connect(server);
  ASSERT_TRUE(stranger);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  testing::internal::CaptureStderr();
  loop->unregisterSource(stranger->local);
  loop->unregisterHandle(event);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expectDelivered(0);
  CloseHandle(event);
}

TEST_F(RunLoop, FailedRegistrationLeavesNoTrace) {
  smart_ptr<pressbridge::socket> notASocket(new pressbridge::socket(static_cast<SOCKET>(INVALID_SOCKET)));
  probe p;
  EXPECT_FALSE(loop->registerSource(notASocket, pressbridge::runloop::event_read, socketCallback, &p));
  addConnections(63);
  EXPECT_EQ(loop->extraWorkers(), 0u);
  expectDelivered(62);
}

TEST_F(RunLoop, ATimeoutWithNothingSignalledIsLoggedAtVerbose) {
  for (int threshold : {3, 10}) {
    pressbridge::log::setLevel(threshold);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loop->run(0));
    std::string logged = testing::internal::GetCapturedStderr();
    if (threshold == 10) {
      EXPECT_NE(logged.find(" timeout\n"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

// A handle that makes the wait fail (closed while watched) is logged and
// dropped: the loop goes on, on the main worker and on an extra one.
TEST_F(RunLoop, AHandleThatMakesTheWaitFailIsDropped) {
  for (size_t before : {size_t(1), size_t(63)}) {
    SCOPED_TRACE(before == 1 ? "main worker" : "extra worker");
    addConnections(before - connections.size());
    probe p;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(loop->registerHandle(event, handleCallback, &p));
    CloseHandle(event);
    testing::internal::CaptureStderr();
    addConnections(1);  // wakes an extra worker, which then waits again
    runFor(loop, 100);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("WaitForMultipleObjects() returned error: 6"), std::string::npos) << logged;
    EXPECT_NE(logged.find("dropping source"), std::string::npos) << logged;
    // Logged once, not in a loop.
    EXPECT_EQ(logged.find("returned error", logged.find("returned error") + 1), std::string::npos) << logged;
    expectDelivered(connections.size() - 1);
    expectDelivered(0);
    testing::internal::CaptureStderr();
    loop->unregisterHandle(event);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(loop->extraWorkers(), 1u);
}

TEST(RunLoopInstance, IsOneLoopForTheProcess) {
  pressbridge::runloop* loop = pressbridge::runloop::instance();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop, pressbridge::runloop::instance());
  std::atomic<int> ran{0};
  std::thread([&] { loop->dispatch([&] { ++ran; }); }).join();
  EXPECT_TRUE(loop->run(1000));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
