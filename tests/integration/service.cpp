// The real PressbridgeService program, run in the console in a folder of its
// own, and a desktop program's JSON-RPC link to it on 127.0.0.1:6631.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "integration/service_process.h"

namespace {

constexpr int port = integration::servicePort;

// Expected texts are parsed before they are compared, so spacing and the order of members in an
// object make no difference to a test.
Json::Value json(const std::string& text) { return rpctest::parse(text); }

// The tests talk to one shared running program, so whatever one test stores there is still present
// for the next. They look for uuids of their own, such as "n-1" or "alice-1", and not for a list
// of a given size. The helpers below read a link strictly in arrival order, so each test has to
// consume a message before it can check the one behind it.
class Service : public integration::linkTest {
 protected:
  // A connected desktop link.
  static std::unique_ptr<rpctest::client> connect() {
    // EXPECT is used because ASSERT cannot return from a function that gives a value. The caller
    // gets a client object even when connecting failed.
    auto c = std::make_unique<rpctest::client>();
    EXPECT_TRUE(c->connect("127.0.0.1", port));
    return c;
  }

  // Sends observe true and gives the uuids of the full printer list; the
  // device list and the reply are read too.
  static std::vector<std::string> observePrinters(rpctest::client& c, int id) {
    // Uuids are collected from each printersWereUpdated message up to the reply with this id,
    // including one still unread from before the call. Read pending notifications first where a
    // count matters, and use an id that no earlier unread reply has.
    std::vector<std::string> uuids;
    c.send(R"({"method":"observe","params":[true],"id":)" + std::to_string(id) + "}");
    for (;;) {
      auto m = c.next();
      // When nothing more arrives, the uuids gathered so far are returned, so a missing reply can
      // look like a short or empty list.
      if (!m) break;
      if ((*m)["method"] == "printersWereUpdated")
        for (const auto& p : (*m)["params"][0]) uuids.push_back(p["uuid"].asString());
      if ((*m)["id"] == id) break;
    }
    std::sort(uuids.begin(), uuids.end());
    return uuids;
  }

  // The next message with an id, skipping notifications.
  static std::optional<Json::Value> reply(rpctest::client& c, int milliseconds = 5000) {
    for (;;) {
      auto m = c.next(milliseconds);
      // An error reply carries no id, so it is recognised by its "error" member. The time limit
      // applies to each message and starts again after each skipped notification. An empty result
      // means that nothing arrived.
      if (!m || m->isMember("id") || m->isMember("error")) return m;
    }
  }

  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

};

TEST_F(Service, OpeningSequenceOfADesktopProgram) {
  auto desktop = connect();
  // All four requests go out in a single write, so the service has to split them at their
  // netstring lengths and answer them in order.
  desktop->sendRaw(rpctest::netstring(R"({"method":"authenticate","params":[""],"id":1})") +
                   rpctest::netstring(R"({"method":"saveAttributes","params":[{"printMode":1}],"id":2})") +
                   rpctest::netstring(R"({"method":"attributes","id":3})") +
                   rpctest::netstring(R"({"method":"observe","params":[true],"id":4})"));
  // This compares the raw payload, which pins the member order, the missing spaces and the final
  // newline. The checks after it compare parsed values.
  EXPECT_EQ(desktop->nextPayload(), std::optional<std::string>("{\"id\":1,\"result\":[0]}\n"));
  EXPECT_EQ(desktop->next(), json(R"({"id":2,"result":[0]})"));
  auto attributes = desktop->next();
  ASSERT_TRUE(attributes);
  EXPECT_EQ((*attributes)["id"], 3);
  EXPECT_EQ((*attributes)["result"][0], 0);
  EXPECT_TRUE((*attributes)["result"][1]["filenameGenerationFlags"].isInt());
  EXPECT_TRUE((*attributes)["result"][1]["logLevel"].isInt());
  // The answer to observe is two notifications followed by the reply. observePrinters relies on
  // this order, because it stops reading at the reply.
  auto printers = desktop->next();
  ASSERT_TRUE(printers);
  EXPECT_EQ((*printers)["jsonrpc"], "2.0");
  EXPECT_EQ((*printers)["method"], "printersWereUpdated");
  EXPECT_TRUE((*printers)["params"][0].isArray());
  auto devices = desktop->next();
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)["method"], "devicesWereUpdated");
  EXPECT_EQ(desktop->next(), json(R"({"id":4,"result":[0]})"));

  const std::string text = program->logText();
  EXPECT_NE(text.find("jsonrpc: accepted IPv4 connection from 127.0.0.1 (localhost)"), std::string::npos) << text;
}

TEST_F(Service, EdgeCasesOfTheMethods) {
  // The ids in these requests stay below 100, while the marker requests sent after them use 101 to
  // 112, so a late or unexpected reply cannot pass for a marker's.
  struct {
    const char* name;
    const char* request;
    const char* reply;  // null: no reply before the next request's
  } cases[] = {
      {"observe without a parameter", R"({"method":"observe","params":[],"id":5})", nullptr},
      {"observe with two parameters", R"({"method":"observe","params":[true,false],"id":5})", nullptr},
      {"observe with a string", R"({"method":"observe","params":["yes"],"id":5})", nullptr},
      {"authenticate with a number", R"({"method":"authenticate","params":[7],"id":6})", nullptr},
      {"method name a number", R"({"method":7,"id":6})", nullptr},
      {"saveAttributes with a string level", R"({"method":"saveAttributes","params":[{"logLevel":"9"}],"id":6})",
       nullptr},
      {"updatePrinter with a number", R"({"method":"updatePrinter","params":[1],"id":6})", nullptr},
      {"an unknown method", R"({"method":"frobnicate","id":7})", R"({"error":{"code":32757}})"},
      {"names are case-sensitive", R"({"method":"Attributes","id":8})", R"({"error":{"code":32757}})"},
      {"no id", R"({"method":"authenticate","params":["x"]})", R"({"id":null,"result":[0]})"},
      {"a string id", R"({"method":"authenticate","params":[""],"id":"a"})", R"({"id":"a","result":[0]})"},
      {"removing an unknown printer", R"({"method":"removePrinter","params":[{"uuid":"never-there"}],"id":9})",
       R"({"id":9,"result":[0]})"},
  };
  auto desktop = connect();
  // An observer that must hear nothing of all this.
  auto watcher = connect();
  // Reading up to the reply leaves nothing pending on the watcher, so whatever it receives later
  // was caused by the cases.
  observePrinters(*watcher, 1);
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->send(std::string(c.request));
    // The attributes request is a marker. If the case before it gets no reply, the marker's reply
    // must be the very next message, which proves the silence without waiting for a timeout.
    desktop->send(R"({"method":"attributes","id":)" + std::to_string(++id) + "}");
    if (c.reply != nullptr) {
      EXPECT_EQ(desktop->next(), json(c.reply));
    }
    auto next = desktop->next();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], id);
  }
  // A connection that never observed gets no notification.
  EXPECT_FALSE(desktop->next(300));
  // The same marker idea serves the watcher: a notification caused by a case would have been
  // queued ahead of this reply and be read first.
  watcher->send(std::string(R"({"method":"attributes","id":2})"));
  auto last = watcher->next();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], 2);
}

TEST_F(Service, NotificationsReachEveryObserver) {
  // The first two links observe and the third never does, so it must stay silent to the end.
  auto publisher = connect(), other = connect(), silent = connect();
  observePrinters(*publisher, 1);
  // observe on `other` reaches the publisher too.
  other->send(std::string(R"({"method":"observe","params":[true],"id":1})"));
  auto full = publisher->next();
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["method"], "printersWereUpdated");
  auto devices = publisher->next();
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)["method"], "devicesWereUpdated");
  // The two full lists reach `other` as well, and reply() skips them.
  EXPECT_EQ(reply(*other), json(R"({"id":1,"result":[0]})"));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The pieces join to a displayName such as "Round 1". Round 2 sends the same uuid with a new
    // name, so it has to change the existing printer.
    publisher->send(R"({"method":"updatePrinter","params":[{"uuid":"n-1","action":0,"displayName":"Round )" +
                    std::to_string(round) + R"("}],"id":2})");
    for (rpctest::client* c : {publisher.get(), other.get()}) {
      auto n = c->next();
      ASSERT_TRUE(n);
      EXPECT_EQ((*n)["method"], "printersWereUpdated");
      ASSERT_EQ((*n)["params"][0].size(), 1u);
      EXPECT_EQ((*n)["params"][0][0]["displayName"], "Round " + std::to_string(round));
    }
    // The publisher hears its own change before it gets the reply, so the notification is read
    // first.
    EXPECT_EQ(publisher->next(), json(R"({"id":2,"result":[0]})"));
  }
  auto listed = observePrinters(*other, 3);
  // Two updates of one uuid must leave one entry in the list, not two.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "n-1"), 1);
  // The full lists that observe sent to the publisher as well.
  for (const char* method : {"printersWereUpdated", "devicesWereUpdated"}) {
    // These must be read now, or the removal check below would meet them instead of
    // printersWereRemoved.
    auto n = publisher->next();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["method"], method);
  }

  publisher->send(std::string(R"({"method":"removePrinter","params":[{"uuid":"n-1"}],"id":4})"));
  for (rpctest::client* c : {publisher.get(), other.get()}) {
    auto n = c->next();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["method"], "printersWereRemoved");
    EXPECT_EQ((*n)["params"][0][0]["uuid"], "n-1");
  }
  EXPECT_EQ(publisher->next(), json(R"({"id":4,"result":[0]})"));
  EXPECT_FALSE(silent->next(300));
}

TEST_F(Service, ClosingALinkRemovesItsPrinters) {
  auto watcher = connect();
  auto named = connect(), nameless = connect();
  named->send(std::string(R"({"method":"authenticate","params":["alice"],"id":1})"));
  EXPECT_EQ(reply(*named), json(R"({"id":1,"result":[0]})"));
  named->send(std::string(R"({"method":"updatePrinter","params":[{"uuid":"alice-1","action":0}],"id":2})"));
  // Order is only certain within one link. Waiting for this reply ensures that the printer is
  // stored before the watcher asks for the list on another link.
  EXPECT_EQ(reply(*named), json(R"({"id":2,"result":[0]})"));
  nameless->send(std::string(R"({"method":"authenticate","params":[""],"id":1})"));
  EXPECT_EQ(reply(*nameless), json(R"({"id":1,"result":[0]})"));
  nameless->send(std::string(R"({"method":"updatePrinter","params":[{"uuid":"anon-1","action":1}],"id":2})"));
  EXPECT_EQ(reply(*nameless), json(R"({"id":2,"result":[0]})"));
  auto before = observePrinters(*watcher, 1);
  EXPECT_TRUE(contains(before, "alice-1"));
  EXPECT_TRUE(contains(before, "anon-1"));

  // A connection that is not a desktop program's deletes nothing.
  {
    // The first byte is no digit, so this cannot begin a netstring, and the service is expected to
    // close the connection itself.
    rpctest::client stranger;
    ASSERT_TRUE(stranger.connect("127.0.0.1", port));
    stranger.sendRaw("\x05garbage");
    EXPECT_TRUE(stranger.closedByPeer());
  }
  named->close();
  std::vector<std::string> after;
  // The service notices a closed link in its own time, so the list is polled up to 50 times with
  // 50 ms pauses. Ids 10 to 59 here and 100 to 149 below keep the replies apart. Removal
  // notifications that arrive meanwhile are skipped by observePrinters.
  for (int i = 0; i < 50; ++i) {
    after = observePrinters(*watcher, 10 + i);
    if (!contains(after, "alice-1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(contains(after, "alice-1"));
  // The other link is still open, so its printer must stay: closing a link removes that link's
  // printers only.
  EXPECT_TRUE(contains(after, "anon-1"));

  nameless->close();
  for (int i = 0; i < 50; ++i) {
    after = observePrinters(*watcher, 100 + i);
    if (!contains(after, "anon-1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(contains(after, "anon-1"));
}

TEST_F(Service, MisbehavingConnectionsNeverStopTheService) {
  const std::string cases[] = {
      "",                          // closes at once
      "\x16\x03\x01 garbage",      // looks like TLS, is not
      "999999999:{\"method\":",    // a huge length prefix
      "12345678901234567890",      // digits without end
      "5:{}},",                    // bad JSON
      "GET / HTTP/1.1\r\n\r\n",    // another protocol
  };
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (const std::string& bytes : cases) {
      SCOPED_TRACE(bytes);
      // No answer is read here. What counts is that the links opened further down are still
      // served.
      rpctest::client bad;
      ASSERT_TRUE(bad.connect("127.0.0.1", port));
      if (!bytes.empty()) bad.sendRaw(bytes);
      bad.close();
    }
  }
  // A huge prefix held open, and a connection that sends nothing at all.
  rpctest::client holding, quiet;
  ASSERT_TRUE(holding.connect("127.0.0.1", port));
  holding.sendRaw("999999999:{");
  ASSERT_TRUE(quiet.connect("127.0.0.1", port));
  // Both loopback addresses must answer while the two stuck connections are still open, so neither
  // may block the others.
  for (const char* host : {"127.0.0.1", "::1"}) {
    rpctest::client good;
    ASSERT_TRUE(good.connect(host, port)) << host;
    good.send(std::string(R"({"method":"attributes","id":1})"));
    auto answer = good.next();
    ASSERT_TRUE(answer) << host;
    EXPECT_EQ((*answer)["id"], 1);
  }
  // The announced length alone must make the service hang up, as the rest of the message is never
  // sent.
  EXPECT_TRUE(holding.closedByPeer());
}

TEST_F(Service, AClientThatOpensWithTLSIsServed) {
  // This is the port that the other tests use without TLS, so the service has to tell the two
  // apart for each connection.
  const std::string received =
      rpctest::secureExchange("127.0.0.1", port, rpctest::netstring(R"({"method":"attributes","id":21})"));
  EXPECT_NE(received.find("\"id\":21"), std::string::npos) << received;
  EXPECT_NE(program->logText().find("jsonrpc: accepted secure IPv4 connection from 127.0.0.1 (localhost)"),
            std::string::npos);
}

// Runs last: it restarts the program.
TEST_F(Service, ZSettingsSurviveARestart) {
  {
    auto desktop = connect();
    desktop->send(std::string(R"({"method":"saveAttributes","params":[{"logLevel":4,"filenameGenerationFlags":3}],"id":1})"));
    EXPECT_EQ(desktop->next(), json(R"({"id":1,"result":[0]})"));
    desktop->send(std::string(R"({"method":"updatePrinter","params":[{"uuid":"gone-after-restart","action":0}],"id":2})"));
    // Waiting for both replies ensures that the requests were handled before the program is
    // stopped.
    EXPECT_EQ(desktop->next(), json(R"({"id":2,"result":[0]})"));
  }
  // start() would stop the program too but ignore the result, so the explicit call is what checks
  // for a clean exit.
  EXPECT_TRUE(program->stop()) << program->logText();
  ASSERT_TRUE(program->start()) << program->logText();

  auto desktop = connect();
  desktop->send(std::string(R"({"method":"attributes","id":1})"));
  // The whole object is compared, so an additional member would fail the test as well as a lost
  // setting.
  EXPECT_EQ(desktop->next(), json(R"({"id":1,"result":[0,{"administrator":true,"filenameGenerationFlags":3,"logLevel":4}]})"));
  EXPECT_FALSE(contains(observePrinters(*desktop, 2), "gone-after-restart"));
}

}  // namespace
