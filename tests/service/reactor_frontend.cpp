// The front end on the service port: listeners, telling protocols apart,
// connections that misbehave, TLS first, and the start-up clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <set>
#include "core/log.h"
#include "core/stderr_capture.h"
#include "service/reactor_support.h"

using namespace reactortest;
using pressbridge::smart_ptr;
namespace model = pressbridge::model;

namespace {

// The service's own fixed port and not a free one, so nothing else on the machine may hold it
// while these tests run.
constexpr int port = pressbridge::reactor::servicePort;

class ReactorFrontEnd : public reactorTest {
 protected:
  // True when a fresh client on that address gets its "attributes" answered.
  static bool answers(const char* host) {
    // The client is destroyed on return, so a call leaves a connection that the service still has
    // to close. Tests that read the log first wait for the list of connections to become empty.
    rpctest::client c(pump);
    if (!c.connect(host, port)) return false;
    c.send(std::string(R"({"method":"attributes","id":77})"));
    auto reply = c.next();
    return reply && (*reply)["id"] == 77;
  }
};

// Asks the system which address the listener is bound to. The buffer is large enough for either
// family.
int familyOf(const smart_ptr<pressbridge::socket>& s) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(s->sock, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family;
}

TEST_F(ReactorFrontEnd, ListensOnBothFamiliesAndNamesTheProtocol) {
  testReactor service;
  ASSERT_TRUE(service.setupSockets());
  EXPECT_EQ(service.ippPort, 6631);
  EXPECT_NE(service.dnsService, nullptr);
  // Compared without regard to order, but a family that is listened on twice would still be
  // noticed.
  std::multiset<int> families;
  for (auto& l : service.listeners) families.insert(familyOf(l));
  EXPECT_EQ(families, (std::multiset<int>{AF_INET, AF_INET6}));

  pressbridge::log::setLevel(10);
  stderrCapture log;
  EXPECT_TRUE(answers("127.0.0.1"));
  EXPECT_TRUE(answers("::1"));
  // The clients are gone, yet the service closes its own ends only while the loop runs. Without
  // this wait the closing lines could be missing from the log.
  runUntil([] { return pressbridge::jsonrpc::connections.empty(); });
  const std::string text = log.finish();
  EXPECT_NE(text.find("jsonrpc: accepted IPv4 connection from 127.0.0.1 (localhost)"), std::string::npos) << text;
  EXPECT_NE(text.find("jsonrpc: accepted IPv6 connection from ::1 ()"), std::string::npos) << text;
  EXPECT_NE(text.find("jsonrpc: closing IPv4 connection from 127.0.0.1 (localhost)"), std::string::npos) << text;
  EXPECT_NE(text.find("jsonrpc: closing IPv6 connection from ::1 ()"), std::string::npos) << text;
  EXPECT_NE(text.find("removing printers"), std::string::npos) << text;
}

TEST_F(ReactorFrontEnd, OneFamilyFailingLeavesTheOther) {
  // Someone else holds the IPv6 port.
  SOCKET taken = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int on = 1;
  // Keeps this socket off the IPv4 side. Without it the bind could take both families and leave
  // the service no listener at all.
  setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  stderrCapture log;
  {
    testReactor service;
    ASSERT_TRUE(service.setupSockets());
    ASSERT_EQ(service.listeners.size(), 1u);
    EXPECT_EQ(familyOf(service.listeners.front()), AF_INET);
    EXPECT_TRUE(answers("127.0.0.1"));
  }
  closesocket(taken);
  const std::string text = log.finish();
  // The Winsock number for an address already in use.
  EXPECT_NE(text.find("bind failed: 10048"), std::string::npos) << text;
}

// Connections that misbehave are dropped; the service goes on answering.
TEST_F(ReactorFrontEnd, MisbehavingConnectionsNeverStopTheService) {
  // closedByService says whether the test waits for the service to hang up. The huge prefix has to
  // be refused from its digits alone, since the announced bytes never come. "2:{}x" has an x where
  // the comma belongs, while "4:[1]\n," is a correct netstring whose content is not an object.
  struct {
    const char* name;
    std::string bytes;  // empty: connect and close at once
    bool closedByService;
  } cases[] = {
      {"closes at once", "", false},
      {"garbage", std::string("\x01\x02\x03 not a protocol\r\n", 21), true},
      {"a huge length prefix", "999999999:{\"method\":\"attributes\"", true},
      {"ten digits without a colon", "1234567890{}", true},
      {"a bad netstring end", "2:{}x", true},
      {"not JSON", "3:{x},", true},
      {"JSON that is no object", "4:[1]\n,", false},
  };
  testReactor service;
  ASSERT_TRUE(service.setupSockets());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stderrCapture log;
    {
      // bad stays in scope until the end of this block, so after bytes were sent the two answers
      // are given while its own end is still open.
      rpctest::client bad(pump);
      ASSERT_TRUE(bad.connect("127.0.0.1", port));
      if (c.bytes.empty()) {
        bad.close();
      } else {
        bad.sendRaw(c.bytes);
        if (c.closedByService) {
          EXPECT_TRUE(bad.closedByPeer());
        }
      }
      // The service still answers, on both families.
      EXPECT_TRUE(answers("127.0.0.1"));
      EXPECT_TRUE(answers("::1"));
    }
    runUntil([] { return pressbridge::jsonrpc::connections.empty(); });
    const std::string text = log.finish();
    // The two answered clients account for the four lines, one for accepting and one for closing
    // each. A fifth would come from the silent connection.
    if (c.bytes.empty()) {
      // A connection that sent nothing leaves no trace.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    }
  }
}

TEST_F(ReactorFrontEnd, AClientThatOpensWithTLSIsServed) {
  testReactor service;
  ASSERT_TRUE(service.setupSockets());
  stderrCapture log;
  // Set after received has been written. The loop polls this flag alone, and received is read only
  // after the join.
  std::atomic<bool> done{false};
  std::string received;
  // On a thread of its own: the service's handshake blocks the loop's thread.
  std::thread client([&] {
    received = rpctest::secureExchange("127.0.0.1", port, rpctest::netstring(R"({"method":"attributes","id":9})"));
    done = true;
  });
  // The loop has to run here until the exchange is over. Joining first would stop the very service
  // that the client is waiting for.
  runUntil([&] { return done.load(); }, 30000);
  client.join();
  runUntil([] { return pressbridge::jsonrpc::connections.empty(); });
  const std::string text = log.finish();
  EXPECT_NE(received.find("\"id\":9"), std::string::npos) << received;
  EXPECT_NE(text.find("jsonrpc: accepted secure IPv4 connection from 127.0.0.1 (localhost)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("jsonrpc: closing secure IPv4 connection from 127.0.0.1 (localhost)"), std::string::npos)
      << text;
}

// Start-up: the rows that desktop programs published in an earlier run and
// the jobs go; the computer's printers stay.
TEST_F(ReactorFrontEnd, InitializeCleansTheTables) {
  struct {
    const char* name;
    int jobs;
  } cases[] = {{"with jobs", 2}, {"without jobs", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openDatabase();
    storePrinter("keep-0", 0, "a");
    storePrinter("open-1", 1, "");
    storePrinter("win-2", 2, "");
    for (int i = 0; i < c.jobs; ++i) {
      smart_ptr<model::job> j(new model::job());
      j->uuid = "job-" + std::to_string(i);
      j->modified = true;
      ASSERT_TRUE(j->save());
    }
    testReactor service;
    // Placed in the settings beforehand; initialize must read them, so both values are checked in
    // their final places below.
    service.settings["LogLevel"] = 10;
    service.settings["FilenameGenerationFlags"] = 5;
    stderrCapture log;
    ASSERT_TRUE(service.initialize());
    const std::string text = log.finish();
    EXPECT_EQ(pressbridge::log::level(), 10);
    EXPECT_EQ(service.filenameGenerationFlags, 5);
    // The action decides and not the owner: open-1 goes although its owner is empty like that of
    // win-2.
    EXPECT_EQ(storedUUIDs(), std::vector<std::string>{"win-2"});
    EXPECT_EQ(model::job::count(), 0);
    // Both sides are booleans. With two jobs the VACUUM must appear in the log, with none it must
    // not, so a start with nothing to delete skips it.
    EXPECT_EQ(text.find("exec: VACUUM;") != std::string::npos, c.jobs != 0) << text;
  }
}

}  // namespace
