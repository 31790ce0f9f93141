#include <gtest/gtest.h>

#include <sys/resource.h>
#include <atomic>
#include <chrono>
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
  // The callback removes these sockets, its own excepted.
  std::vector<smart_ptr<pressbridge::socket>>* removeAlso = nullptr;
  win32runloop* loop = nullptr;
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
  if (p->removeAlso) {
    for (auto& other : *p->removeAlso)
      if (other.get() != source.get()) p->loop->unregisterSource(other);
    p->removeAlso = nullptr;
  }
}

void handleCallback(HANDLE handle, void* context) {
  auto* p = static_cast<probe*>(context);
  ++p->calls;
  p->threads.push_back(GetCurrentThreadId());
  ResetEvent(handle);
}

// Makes the descriptor limit smaller than a full worker's poll (about 190
// entries) while a lone handle's probe (3 at most) still fits. Made first in
// a test, it keeps a few low numbers that it frees when lowering, for what
// needs a descriptor meanwhile (a new worker's wake event, the sanitizers).
class lowDescriptorLimit {
 public:
  lowDescriptorLimit() {
    getrlimit(RLIMIT_NOFILE, &saved);
    for (int& fd : spare) fd = dup(2);
  }
  ~lowDescriptorLimit() {
    restore();
    for (int fd : spare)
      if (fd >= 0) close(fd);
  }
  bool lower() {
    for (int& fd : spare) {
      close(fd);
      fd = -1;
    }
    rlimit low = saved;
    low.rlim_cur = 150;
    return setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  void restore() { setrlimit(RLIMIT_NOFILE, &saved); }

 private:
  rlimit saved{};
  int spare[16];
};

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
      probes.back()->loop = loop;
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

// A socket closed before its late removal: the accepted end of the next
// connection gets its descriptor number at once. Neither the late removal
// nor a readiness forwarded before the close may take that connection's
// events (its first FD_WRITE is recorded once only).
TEST_F(RunLoop, ALateRemovalOfAClosedSocketLeavesTheNewConnectionOnItsNumberWorking) {
  struct row {
    const char* name;
    size_t before;
    bool forwardedFirst;
  };
  const row rows[] = {
      {"main worker", 0, false},
      {"extra worker", 63, false},
      {"extra worker, readiness forwarded before the close", 63, true},
  };
  const int readWrite = pressbridge::runloop::event_read | pressbridge::runloop::event_write;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    addConnections(r.before - connections.size());
    auto old = connect(server);
    ASSERT_TRUE(old);
    probe oldProbe;
    ASSERT_TRUE(loop->registerSource(old->local, pressbridge::runloop::event_read, socketCallback, &oldProbe));
    if (r.forwardedFirst) {
      old->writeFromPeer();
      Sleep(100);  // the extra worker forwards it; the loop does not run yet
    }
    const SOCKET number = old->local->sock;
    auto fresh = connect(server, [&] { old->local->close(); });
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->local->sock, number);
    probe freshProbe;
    ASSERT_TRUE(loop->registerSource(fresh->local, readWrite, socketCallback, &freshProbe));
    Sleep(100);           // an extra worker records the new connection's FD_WRITE meanwhile
    runFor(loop, 100);    // the old record's forwarded readiness is dispatched here
    loop->unregisterSource(old->local);
    fresh->writeFromPeer();
    int seen = 0;
    EXPECT_TRUE(runUntil(loop, [&] {
      for (int events : freshProbe.events) seen |= events;
      return seen == readWrite;
    }, 2000)) << "events seen: " << seen;
    int oldSeen = 0;
    for (int events : oldProbe.events) oldSeen |= events;
    EXPECT_EQ(oldSeen, 0);
    loop->unregisterSource(fresh->local);
  }
}

// A connection taken over by another socket object (as the connection
// classes take over an accepted socket) is removed through its new holder.
TEST_F(RunLoop, ASocketTakenOverIsRemovedThroughTheObjectThatTookItOver) {
  for (size_t before : {size_t(0), size_t(63)}) {
    SCOPED_TRACE(before ? "extra worker" : "main worker");
    addConnections(before - connections.size());
    auto c = connect(server);
    ASSERT_TRUE(c);
    probe first;
    ASSERT_TRUE(loop->registerSource(c->local, pressbridge::runloop::event_read, socketCallback, &first));
    smart_ptr<pressbridge::socket> holder(new pressbridge::socket(*c->local));
    loop->unregisterSource(holder);
    // The selection ended with the record, so the socket may block again.
    u_long blocking = 0;
    EXPECT_EQ(ioctlsocket(holder->sock, FIONBIO, &blocking), 0);
    c->writeFromPeer();
    runFor(loop, 100);
    EXPECT_EQ(first.calls, 0);
    probe second;
    ASSERT_TRUE(loop->registerSource(holder, pressbridge::runloop::event_read, socketCallback, &second));
    EXPECT_TRUE(runUntil(loop, [&] { return second.calls > 0; }));
    loop->unregisterSource(holder);
  }
}

// An extra worker that cannot confirm a removal (its thread is held in a
// task) holds the run-loop thread 5000 ms and no longer. The removed
// source's callback never runs, and the worker serves again once let go.
TEST_F(RunLoop, ARemovalThatAWorkerDoesNotConfirmTimesOutAfterFiveSeconds) {
  addConnections(65);
  HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  win32runloop_access::runOnWorker(loop, 0, [holding, release] {
    SetEvent(holding);
    WaitForSingleObject(release, 20000);
  });
  ASSERT_EQ(WaitForSingleObject(holding, 2000), WAIT_OBJECT_0);
  connections[63]->writeFromPeer();  // nobody sees it while the worker is held

  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  loop->unregisterSource(connections[63]->local);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string logged = testing::internal::GetCapturedStderr();
  connections[63]->local = nullptr;
  EXPECT_GE(took.count(), 5000);
  EXPECT_LT(took.count(), 6000);
  EXPECT_NE(logged.find("timed out waiting to synchronize remove source"), std::string::npos) << logged;

  testing::internal::CaptureStderr();
  SetEvent(release);
  runFor(loop, 200);
  EXPECT_EQ(probes[63]->calls, 0);
  expectDelivered(64);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the late confirmation finds its record
  CloseHandle(holding);
  CloseHandle(release);
}

// An extra worker whose wait fails with no handle to blame (here its poll
// needs more descriptors than the process may have) hands its sources back:
// a new worker serves them, on the run-loop thread as before.
TEST_F(RunLoop, AnExtraWorkerWhoseWaitFailsForGoodHandsItsSourcesBack) {
  lowDescriptorLimit limit;
  addConnections(126);
  ASSERT_EQ(loop->extraWorkers(), 1u);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(limit.lower());
  connections[100]->writeFromPeer();  // the worker forwards it, then waits again: that wait fails
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {
    Sleep(10);
    stopped = win32runloop_access::stopped(loop, 0);
  }
  limit.restore();
  bool delivered = runUntil(loop, [&] { return probes[100]->calls == 1; });
  runFor(loop, 100);
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(delivered);
  EXPECT_NE(logged.find("WaitForMultipleObjects() returned error"), std::string::npos) << logged;
  EXPECT_NE(logged.find("63 sources handed back"), std::string::npos) << logged;
  EXPECT_EQ(loop->extraWorkers(), 2u);
  for (size_t i : {size_t(63), size_t(100), size_t(125), size_t(0)}) expectDelivered(i);
}

// The same failure, kept until the new worker has waited too: that one
// fails before serving anything and gets no successor; its sources are
// reported. The main worker, on handles that need fewer descriptors, goes on.
TEST_F(RunLoop, AWorkerThatTookHandedBackSourcesAndFailsAtOnceGetsNoSuccessor) {
  lowDescriptorLimit limit;
  std::vector<HANDLE> events;
  probe handles;
  for (int i = 0; i < 63; ++i) {
    events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_TRUE(loop->registerHandle(events.back(), handleCallback, &handles));
  }
  addConnections(63);
  ASSERT_EQ(loop->extraWorkers(), 1u);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(limit.lower());
  connections[30]->writeFromPeer();
  bool successorStopped = runUntil(loop, [&] {
    return loop->extraWorkers() == 2 && win32runloop_access::stopped(loop, 1);
  });
  runFor(loop, 100);
  limit.restore();
  runFor(loop, 100);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(successorStopped);
  EXPECT_EQ(probes[30]->calls, 1);
  EXPECT_NE(logged.find("63 sources are no longer watched"), std::string::npos) << logged;
  EXPECT_EQ(loop->extraWorkers(), 2u);
  SetEvent(events[0]);
  EXPECT_TRUE(runUntil(loop, [&] { return handles.calls == 1; }));
  for (HANDLE event : events) {
    loop->unregisterHandle(event);
    CloseHandle(event);
  }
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
  // One wait serves both, the task first.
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

// Every connection that is ready is served by one wait; one whose callback
// removes the others leaves them unserved.
TEST_F(RunLoop, OneWaitServesEveryReadySourceUnlessAnEarlierOneRemovedIt) {
  for (const bool removeOthers : {false, true}) {
    SCOPED_TRACE(removeOthers ? "the first served removes the others" : "none removed");
    TearDown();
    connections.clear();
    probes.clear();
    addConnections(8);
    std::vector<smart_ptr<pressbridge::socket>> all;
    for (auto& c : connections) all.push_back(c->local);
    for (auto& p : probes)
      if (removeOthers) p->removeAlso = &all;
    for (auto& c : connections) c->writeFromPeer();
    Sleep(50);
    EXPECT_TRUE(loop->run(static_cast<int>(INFINITE)));
    int served = 0;
    for (auto& p : probes) served += p->calls;
    EXPECT_EQ(served, removeOthers ? 1 : 8);
  }
}

// Tasks posted while the queue drains run in the same drain, in order.
// Tasks posted while the queue drains run in order, at the next pass.
TEST_F(RunLoop, TasksRunInOrderIncludingThosePostedWhileDraining) {
  std::vector<int> ran;
  loop->dispatch([&] {
    ran.push_back(1);
    loop->dispatch([&] { ran.push_back(3); });
  });
  loop->dispatch([&] { ran.push_back(2); });
  EXPECT_TRUE(loop->run(0));
  EXPECT_EQ(ran, std::vector<int>({1, 2}));
  EXPECT_TRUE(loop->run(0));
  EXPECT_EQ(ran, std::vector<int>({1, 2, 3}));
}

// Tasks that never stop coming (events forwarded by busy extra workers, or
// a task that posts itself) leave the main worker's own sources their turn.
TEST_F(RunLoop, EndlessTasksDoNotStarveTheMainWorkersSources) {
  addConnections(1);
  std::atomic<bool> stop{false};
  std::function<void()> again = [&] {
    if (!stop) loop->dispatch(again);
  };
  loop->dispatch(again);
  connections[0]->writeFromPeer();
  bool served = false;
  for (int pass = 0; pass < 50 && !served; ++pass) {
    loop->run(100);
    served = probes[0]->calls > 0;
  }
  stop = true;
  runFor(loop, 10);
  EXPECT_TRUE(served);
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

// A registration for the close alone hears of neither data nor writability,
// only of the peer's close; beside reading it comes with the read bit.
TEST_F(RunLoop, CloseAloneIsReportedAndDataIsNot) {
  using pressbridge::runloop;
  struct {
    const char* name;
    int selected;
    int expected;
  } rows[] = {{"close alone", runloop::event_close, runloop::event_close},
              {"close and write", runloop::event_close | runloop::event_write, runloop::event_close},
              {"close and read", runloop::event_close | runloop::event_read, runloop::event_close | runloop::event_read}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    probe p;
    p.consume = false;
    auto c = connect(server);
    ASSERT_TRUE(c);
    const bool reads = (r.selected & runloop::event_read) != 0;
    if (!reads) {
      c->writeFromPeer("unread");
      runUntil(loop, [&] { return p.calls > 0; }, 50);  // nothing registered yet
    }
    ASSERT_TRUE(loop->registerSource(c->local, r.selected, socketCallback, &p));
    // The first writability of a registration for writing is due at once.
    if (r.selected & runloop::event_write) {
      ASSERT_TRUE(runUntil(loop, [&] { return p.calls > 0; }, 1000));
      EXPECT_EQ(p.events[0], runloop::event_write);
      p.calls = 0;
      p.events.clear();
    }
    EXPECT_FALSE(runUntil(loop, [&] { return p.calls > 0; }, 200)) << "unread data is no close";
    c->closePeer();
    ASSERT_TRUE(runUntil(loop, [&] { return p.calls > 0; }));
    EXPECT_EQ(p.events[0], r.expected);
    // Reported once: the loop does not spin on the end of stream.
    EXPECT_FALSE(runUntil(loop, [&] { return p.calls > 1; }, 200));
    loop->unregisterSource(c->local);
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

// A source that is ready again each time it is served (a peer that keeps
// sending) takes turns with those after it instead of starving them.
TEST_F(RunLoop, AnAlwaysReadySourceDoesNotStarveTheOnesAfterIt) {
  int busyCalls = 0;
  HANDLE busy = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // never reset
  ASSERT_TRUE(loop->registerHandle(
      busy, [](HANDLE, void* context) { ++*static_cast<int*>(context); }, &busyCalls));
  probe later;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(loop->registerHandle(event, handleCallback, &later));
  SetEvent(event);
  for (int i = 0; i < 4 && later.calls == 0; ++i) loop->run(0);
  EXPECT_EQ(later.calls, 1);
  EXPECT_GE(busyCalls, 1);
  loop->unregisterHandle(event);
  loop->unregisterHandle(busy);
  CloseHandle(event);
  CloseHandle(busy);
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
