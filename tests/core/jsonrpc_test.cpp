/*
 * Checks how JSON-RPC messages travel as netstrings over loopback TCP, with both ends in this
 * process on its one run loop. A test writes raw bytes or sends through a connection, then runs
 * the loop until a recorded request, a reply callback or a close counter shows the effect; a short
 * extra run can then show that nothing further arrives. Many tests use a fixture whose socket the
 * manager has adopted and which leaves one request waiting, so that a close has something to fail.
 * The connection list and the id counter are shared by the whole process, so expectations are
 * relative to values read during the test.
 */
#include "core/jsonrpc.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>
#include "core/net_fixture.h"
#include "core/runloop.h"
#include "core/stderr_capture.h"

using net_fixture::listener;
using net_fixture::pair;
using net_fixture::runFor;
using net_fixture::runUntil;
using pressbridge::smart_ptr;
namespace jsonrpc = pressbridge::jsonrpc;

namespace {

// Turns a literal into a value for the tests to send. The outcome of the parse and its error text
// are not looked at, so callers pass valid JSON.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// Records what a connection delivers and answers as told.
struct recorder : jsonrpc::connection::delegate {
  // The message is copied into requests before onRequest runs, so one whose handler throws or
  // disconnects is still counted. With no onRequest set, the request is recorded and gets no
  // answer.
  void handleRequest(smart_ptr<jsonrpc::connection>& connection, Json::Value& message,
                     jsonrpc::reply_callback reply) override {
    requests.push_back(message);
    if (onRequest) onRequest(connection, message, reply);
  }
  std::vector<Json::Value> requests;
  std::function<void(smart_ptr<jsonrpc::connection>&, Json::Value&, jsonrpc::reply_callback&)> onRequest;
};

// In the scope of connection the name delegate means the nested type that recorder implements.
// Going through a reference to the base class reaches the socket's data member of the same name.
pressbridge::socket& base(jsonrpc::connection& c) { return c; }

// A connection adopted by the manager from a loopback socket, driven by a
// raw client descriptor.
struct served {
  served() : p(l) {
    p.server->delegate = &owner;
    // The manager is handed the four characters 2:{} as the peeked start although the client has
    // sent nothing, so the connection begins with an empty buffer and buffered() counts only what
    // a test writes.
    EXPECT_TRUE(jsonrpc::manager::instance.adopt(*p.server, "2:{}", 4, [this](smart_ptr<pressbridge::socket>& s) {
      ++closedCalls;
      closedWhileOpen = s->sock != INVALID_SOCKET;
    }));
    // A newly adopted connection is the last in the list. Holding it here keeps the object alive
    // once a close has taken it off the list, so tests can still read its buffer and its pending
    // requests.
    connection = jsonrpc::connections.back();
    p.server = nullptr;
    // A request of the service's own, to see how a close answers it.
    Json::Value request(Json::objectValue);
    request["method"] = "print";
    // The id chosen by sendRequest is written into the request itself, which is why requestId can
    // be read from it afterwards. The callback then waits for a reply with that id or for a close.
    connection->sendRequest(request, [this](Json::Value& reply) { replies.push_back(reply); });
    requestId = request["id"].asInt();
    // Takes the request off the client's side, so that a later p.read begins with the bytes the
    // test itself caused to be sent.
    p.read(sentLength());
  }
  // The body runs before any member is destroyed, which the callbacks given to the connection
  // need: they write to closedCalls and replies through this.
  ~served() { connection->disconnect(); }

  // The length depends on how many digits the id has. With id 7 the JSON is 25 characters, the
  // line feed makes 26, and the frame with 26: in front and the comma behind is 30 bytes.
  size_t sentLength() const {
    return jsonrpc::toNetstring("{\"id\":" + std::to_string(requestId) + ",\"method\":\"print\"}\n").size();
  }

  // Bytes received and not yet consumed. A partial netstring is counted whole, its length digits
  // included.
  size_t buffered() const { return static_cast<size_t>(connection->bufferEnd - connection->bufferStart); }
  size_t capacity() const { return static_cast<size_t>(connection->bufferLimit - connection->bufferStart); }
  bool closed() const { return closedCalls > 0; }

  // Keep l before p: members are built in the order of declaration, and p connects to l.
  listener l;
  pair p;
  recorder owner;
  smart_ptr<jsonrpc::connection> connection;
  std::vector<Json::Value> replies;
  int closedCalls = 0;
  // Taken from the socket at the moment of the close callback. It stays false when the descriptor
  // is already gone by then.
  bool closedWhileOpen = false;
  int requestId = 0;
};

// Frames a JSON text as a connection does, with a line feed that belongs to the counted payload:
// {} becomes 3:, the two braces, the line feed and a comma.
std::string frame(const std::string& json) { return jsonrpc::toNetstring(json + "\n"); }

}  // namespace

TEST(JsonRpc, NetstringFraming) {
  EXPECT_EQ(jsonrpc::toNetstring(""), "0:,");
  EXPECT_EQ(jsonrpc::toNetstring("{}\n"), "3:{}\n,");

  served s;
  Json::Value message(Json::objectValue);
  message["method"] = "observe";
  message["params"].append(true);
  ASSERT_TRUE(s.connection->sendMessage(message));
  // The JSON text has 36 characters and the line feed is the 37th; the colon and the closing comma
  // are not counted.
  const std::string expected = "37:{\"method\":\"observe\",\"params\":[true]}\n,";
  EXPECT_EQ(s.p.read(expected.size()), expected) << "compact JSON, a line feed, counted in the length";
}

TEST(JsonRpc, RequestsRepliesAndNotificationsBothWays) {
  listener l;
  recorder serverSide, clientSide;
  int closedCalls = 0;

  // The desktop program's end: its own socket, connected and registered by its owner.
  smart_ptr<jsonrpc::connection> client = new jsonrpc::connection();
  base(*client).delegate = &clientSide;
  // The system completes the connection in the listen queue, so connect succeeds before anything
  // is accepted. The request sent below waits in the socket until the service's end reads it.
  ASSERT_EQ(client->connect(reinterpret_cast<const sockaddr*>(&l.bound), l.boundLength), 0);
  ASSERT_TRUE(pressbridge::runloop::instance()->registerSource(client, pressbridge::runloop::event_read,
                                                              jsonrpc::connection::dataNotification, client.get()));

  Json::Value answer;
  Json::Value request = parse("{\"jsonrpc\":\"2.0\",\"method\":\"attributes\"}");
  // Read before the request is sent, because the counter is static and its value depends on the
  // tests that ran earlier in the process.
  const int firstId = jsonrpc::connection::nextId;
  ASSERT_TRUE(client->sendRequest(request, [&](Json::Value& reply) { answer = reply; }));
  EXPECT_EQ(request["id"].asInt(), firstId);

  // The service's end: peeks, and the manager adopts what it recognises.
  smart_ptr<pressbridge::socket> accepted = l.socket->accept();
  ASSERT_TRUE(accepted);
  accepted->delegate = &serverSide;
  char peeked[64];
  // MSG_PEEK leaves the bytes in the socket. The adopted connection then reads the message from
  // its first length digit; a plain recv here would cut off its start.
  int length = accepted->recv(peeked, sizeof peeked, MSG_PEEK);
  ASSERT_GT(length, 3);
  ASSERT_TRUE(jsonrpc::manager::instance.adopt(*accepted, peeked, length,
                                               [&](smart_ptr<pressbridge::socket>&) { ++closedCalls; }));
  smart_ptr<jsonrpc::connection> server = jsonrpc::connections.back();
  EXPECT_EQ(server->addressText, "127.0.0.1");

  // The answer carries the id of the request, since that is how the asking end finds the callback
  // in pending.
  serverSide.onRequest = [](smart_ptr<jsonrpc::connection>&, Json::Value& message, jsonrpc::reply_callback& reply) {
    Json::Value result(Json::objectValue);
    result["id"] = message["id"];
    result["result"]["logLevel"] = 3;
    reply(result);
  };
  ASSERT_TRUE(runUntil([&] { return !answer.isNull(); }));
  ASSERT_EQ(serverSide.requests.size(), 1u);
  EXPECT_EQ(serverSide.requests[0]["method"].asString(), "attributes");
  EXPECT_EQ(answer["result"]["logLevel"].asInt(), 3);
  EXPECT_TRUE(client->pending.empty());

  // A notification from the service: answered with nothing.
  clientSide.onRequest = [](smart_ptr<jsonrpc::connection>&, Json::Value&, jsonrpc::reply_callback& reply) {
    // A null value given to the reply callback means no answer. The service's recorder would
    // otherwise receive a second message, which is checked at the end of the next exchange.
    Json::Value none;
    reply(none);
  };
  ASSERT_TRUE(server->sendMessage(parse("{\"method\":\"printersWereUpdated\",\"params\":[[]]}")));
  ASSERT_TRUE(runUntil([&] { return clientSide.requests.size() == 1; }));
  EXPECT_EQ(clientSide.requests[0]["method"].asString(), "printersWereUpdated");

  // A request from the service, answered by the desktop program.
  clientSide.onRequest = [](smart_ptr<jsonrpc::connection>&, Json::Value& message, jsonrpc::reply_callback& reply) {
    Json::Value result(Json::objectValue);
    result["id"] = message["id"];
    result["result"]["error"] = 0;
    reply(result);
  };
  Json::Value printed;
  Json::Value print = parse("{\"method\":\"print\",\"params\":[{},{}]}");
  ASSERT_TRUE(server->sendRequest(print, [&](Json::Value& reply) { printed = reply; }));
  ASSERT_TRUE(runUntil([&] { return !printed.isNull(); }));
  EXPECT_EQ(printed["result"]["error"].asInt(), 0);
  EXPECT_EQ(clientSide.requests.size(), 2u);
  EXPECT_EQ(serverSide.requests.size(), 1u) << "the empty reply to the notification sent nothing";

  // The desktop program closes: the service's end reports it once and leaves the list.
  client->disconnect();
  ASSERT_TRUE(runUntil([&] { return closedCalls > 0; }));
  // The loop runs on after the first report, so that a second one would have time to show up in
  // the count.
  runFor(50);
  EXPECT_EQ(closedCalls, 1);
  // The variable server still holds the object, so its address cannot have been reused by another
  // connection in the list.
  for (auto& c : jsonrpc::connections) EXPECT_NE(c.get(), server.get());
}

TEST(JsonRpc, NetstringSplitAtAnyByteGivesOneMessage) {
  served s;
  const std::string message = frame("{\"method\":\"observe\",\"params\":[true]}");
  // The frame is 41 bytes long, so the cut moves from 1 to 40 and both parts are never empty. It
  // falls inside the length, behind the colon, inside the payload and, at 40, just before the
  // comma.
  for (size_t at = 1; at < message.size(); ++at) {
    const size_t before = s.owner.requests.size();
    s.p.write(message.substr(0, at));
    // Waiting until exactly the first part is buffered makes sure it was read alone; written back
    // to back, both parts could arrive in one read. It also shows that a partial frame is kept
    // from its first byte.
    ASSERT_TRUE(runUntil([&] { return s.buffered() == at; })) << "split at " << at;
    EXPECT_EQ(s.owner.requests.size(), before) << "split at " << at;
    s.p.write(message.substr(at));
    ASSERT_TRUE(runUntil([&] { return s.owner.requests.size() == before + 1; })) << "split at " << at;
    runFor(5);
    EXPECT_EQ(s.owner.requests.size(), before + 1) << "split at " << at;
    EXPECT_EQ(s.owner.requests.back()["method"].asString(), "observe");
    EXPECT_EQ(s.buffered(), 0u);
  }
  EXPECT_FALSE(s.closed());
}

TEST(JsonRpc, TwoNetstringsInOneReadArriveInOrder) {
  served s;
  // One write carries both frames, and no further bytes follow to wake the connection. It has to
  // go on with the rest of its buffer after the first message.
  s.p.write(frame("{\"method\":\"a\"}") + frame("{\"method\":\"b\"}"));
  ASSERT_TRUE(runUntil([&] { return s.owner.requests.size() == 2; }));
  EXPECT_EQ(s.owner.requests[0]["method"].asString(), "a");
  EXPECT_EQ(s.owner.requests[1]["method"].asString(), "b");
}

TEST(JsonRpc, NineDigitsWaitForTheirColon) {
  served s;
  const std::string payload = "{\"id\":" + std::to_string(s.requestId) + "}\n";
  char length[16];
  // Pads the length with zeros to nine digits. With id 7 the payload is 9 bytes, written as
  // 000000009. Nine digits without a colon may still become a valid length, while a tenth is an
  // error, as the next test shows.
  std::snprintf(length, sizeof length, "%09zu", payload.size());
  s.p.write(length);
  ASSERT_TRUE(runUntil([&] { return s.buffered() == 9; }));
  runFor(20);
  EXPECT_FALSE(s.closed());
  s.p.write(":" + payload + ",");
  ASSERT_TRUE(runUntil([&] { return s.replies.size() == 1; }));
  EXPECT_EQ(s.replies[0]["id"].asInt(), s.requestId);
  EXPECT_FALSE(s.closed());
}

TEST(JsonRpc, FramingErrorsCloseAndFailPendingRequestsOnce) {
  // The cases fail at different steps. The third has its full payload of 3 bytes but a semicolon
  // where the comma belongs; the fourth is framed correctly and fails as JSON. The nested arrays
  // are well formed, so it is their depth of 200 that closes the link, not their being no object.
  // The length 999999999 has an allowed number of digits and is refused on its value, before the
  // payload has come. Empty bytes stand for closing the client.
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ten digits without a colon", "1234567890"},
      {"a non-digit in the length", "1x:{},"},
      {"no comma after the payload", "3:{}\n;"},
      {"not JSON", "4:abc\n,"},
      {"empty payload", "0:,"},
      {"nested too deeply", frame(std::string(200, '[') + std::string(200, ']'))},
      {"length over the bound", "999999999:{"},
      {"end of stream", ""},
  };
  for (auto& c : cases) {
    served s;
    // A second request waiting: every pending one is failed, in id order.
    Json::Value request(Json::objectValue);
    request["method"] = "print";
    // Both requests fail with the same error, so this callback marks its reply to tell the two
    // apart and make their order visible.
    s.connection->sendRequest(request, [&s](Json::Value& reply) {
      s.replies.push_back(reply);
      s.replies.back()["second"] = true;
    });
    if (c.bytes.empty())
      s.p.closeClient();
    else
      s.p.write(c.bytes);
    ASSERT_TRUE(runUntil([&] { return s.closed(); })) << c.name;
    runFor(20);
    EXPECT_EQ(s.closedCalls, 1) << c.name;
    EXPECT_FALSE(s.closedWhileOpen) << c.name;
    ASSERT_EQ(s.replies.size(), 2u) << c.name;
    EXPECT_FALSE(s.replies[0].isMember("second")) << c.name << ": the lower id first";
    EXPECT_TRUE(s.replies[1].isMember("second")) << c.name;
    for (auto& reply : s.replies) EXPECT_EQ(reply["error"]["code"].asInt(), 10) << c.name;
    EXPECT_TRUE(s.connection->pending.empty()) << c.name;
    EXPECT_EQ(s.capacity(), jsonrpc::connection::initialBufferSize) << c.name << ": nothing allocated for it";
    for (auto& listed : jsonrpc::connections) EXPECT_NE(listed.get(), s.connection.get()) << c.name;
  }
}

TEST(JsonRpc, LargeMessageGrowsTheBufferToItsSizeAndBack) {
  served s;
  size_t capacityAtDelivery = 0;
  // Measures the buffer while the message is being delivered, because it shrinks again once it is
  // empty and the later check would see only the first size.
  s.owner.onRequest = [&](smart_ptr<jsonrpc::connection>&, Json::Value&, jsonrpc::reply_callback&) {
    capacityAtDelivery = s.capacity();
  };
  Json::Value big(Json::objectValue);
  big["method"] = "printersWereUpdated";
  big["params"].append(std::string(200000, 'p'));
  // Written with the connection's own writer to get the same compact form. The JSON has 200046
  // characters, the payload 200047 with its line feed, and the frame 200055 with seven characters
  // in front and the comma. The buffer is expected to grow to exactly that.
  const std::string bytes = jsonrpc::toNetstring(Json::writeString(s.connection->writer, big) + "\n");
  s.p.write(bytes);
  ASSERT_TRUE(runUntil([&] { return s.owner.requests.size() == 1; }));
  EXPECT_EQ(s.owner.requests[0]["params"][0].asString().size(), 200000u);
  EXPECT_EQ(capacityAtDelivery, bytes.size());
  // Empty again: the buffer is back to its first size, and still works.
  EXPECT_EQ(s.capacity(), jsonrpc::connection::initialBufferSize);
  s.p.write(frame("{\"method\":\"observe\"}"));
  ASSERT_TRUE(runUntil([&] { return s.owner.requests.size() == 2; }));
}

TEST(JsonRpc, MessagesOfTheWrongShapeAreIgnored) {
  served s;
  s.owner.onRequest = [](smart_ptr<jsonrpc::connection>&, Json::Value& message, jsonrpc::reply_callback&) {
    message["params"].asString();  // a handler that trusts the peer: throws for an array
  };
  // Each text is valid JSON in a correct frame, so the link must survive it. Only the last has a
  // method and reaches the handler, which makes it the single recorded request.
  const char* ignored[] = {
      "[1,2]",                             // not an object
      "\"text\"",                          // not an object
      "{\"id\":\"1\",\"result\":0}",       // id not an integer
      "{\"id\":1.5,\"result\":0}",         // id not an integer
      "{\"id\":2000000000,\"result\":0}",  // nobody asked
      "{\"method\":\"x\",\"params\":[1]}",  // the handler throws
  };
  for (const char* json : ignored) s.p.write(frame(json));
  const std::string id = std::to_string(s.requestId);
  s.p.write(frame("{\"id\":" + id + ",\"result\":\"done\"}"));
  // The first response has used up the pending entry, so this one has an id nobody waits for and
  // is dropped like 2000000000 above.
  s.p.write(frame("{\"id\":" + id + ",\"result\":\"again\"}"));
  ASSERT_TRUE(runUntil([&] { return s.replies.size() == 1 && s.buffered() == 0; }));
  runFor(20);
  EXPECT_FALSE(s.closed());
  ASSERT_EQ(s.replies.size(), 1u) << "a response reaches its callback once";
  EXPECT_EQ(s.replies[0]["result"].asString(), "done");
  EXPECT_EQ(s.owner.requests.size(), 1u);
}

TEST(JsonRpc, CloseFromAHandlerStopsTheReading) {
  served s;
  // Both frames are in the buffer when the handler disconnects during the first. The second must
  // not be delivered, and the fixture's waiting request is failed by this same close.
  s.owner.onRequest = [](smart_ptr<jsonrpc::connection>& connection, Json::Value&, jsonrpc::reply_callback&) {
    connection->disconnect();
  };
  s.p.write(frame("{\"method\":\"a\"}") + frame("{\"method\":\"b\"}"));
  ASSERT_TRUE(runUntil([&] { return s.closed(); }));
  // The peer's end of stream comes after the connection has closed itself and must not lead to a
  // second close report.
  s.p.closeClient();
  runFor(50);
  EXPECT_EQ(s.closedCalls, 1);
  EXPECT_EQ(s.owner.requests.size(), 1u);
  EXPECT_EQ(s.replies.size(), 1u);
}

TEST(JsonRpc, ReconnectStartsClean) {
  listener l;
  recorder owner;
  smart_ptr<jsonrpc::connection> client = new jsonrpc::connection();
  base(*client).delegate = &owner;
  std::vector<Json::Value> replies;
  const int firstId = jsonrpc::connection::nextId;

  // The second round uses the same object again. Its checks right after connecting show that the
  // pending request and the partial frame of the first round are gone.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(client->connect(reinterpret_cast<const sockaddr*>(&l.bound), l.boundLength), 0);
    ASSERT_TRUE(pressbridge::runloop::instance()->registerSource(client, pressbridge::runloop::event_read,
                                                                jsonrpc::connection::dataNotification, client.get()));
    smart_ptr<pressbridge::socket> accepted = l.socket->accept();
    EXPECT_TRUE(client->pending.empty());
    EXPECT_EQ(client->bufferEnd, client->bufferStart);
    Json::Value request = parse("{\"method\":\"observe\"}");
    client->sendRequest(request, [&](Json::Value& reply) { replies.push_back(reply); });
    EXPECT_EQ(request["id"].asInt(), firstId + round) << "ids are not reset by a disconnect";
    // These 7 bytes are the length, the colon and all 5 payload bytes; only the comma is missing.
    // The frame is therefore incomplete and stays in the buffer until the connection ends.
    accepted->send("5:{\"id\"", 7, 0);  // half a message, then the service goes away
    accepted->close();
    ASSERT_TRUE(runUntil([&] { return client->sock == INVALID_SOCKET; }));
    ASSERT_EQ(replies.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(replies.back()["error"]["code"].asInt(), 10);
  }
}

namespace {

// Reconnects from inside its close, as the desktop program's main window
// does, and sends its first request on the new connection at once.
class reconnecting : public jsonrpc::connection {
 public:
  explicit reconnecting(listener& l) : l(l) {}
  // The base close comes first, as the object must have let go of the old socket before it can
  // connect again. Everything after it already belongs to the new connection, although the
  // disconnect that called this has not finished.
  int close() override {
    int result = jsonrpc::connection::close();
    // The count drops from 1 to 0 on the first close, so later closes, such as the disconnect at
    // the end of the test, do not connect again.
    if (reconnects-- > 0 && connect(reinterpret_cast<const sockaddr*>(&l.bound), l.boundLength) == 0) {
      pressbridge::runloop::instance()->registerSource(this, pressbridge::runloop::event_read, dataNotification, this);
      Json::Value request = parse("{\"method\":\"authenticate\"}");
      sendRequest(request, [this](Json::Value& reply) { second.push_back(reply); });
    }
    return result;
  }
  listener& l;
  int reconnects = 1;
  std::vector<Json::Value> second;
};

}  // namespace

// If the lost connection's request has id N, the one sent inside close has N + 1 and joins pending
// before the disconnect is done. Only N may be failed; failing whatever is pending at the end
// would also hit the new request.
TEST(JsonRpc, RequestsOfANewConnectionMadeInCloseAreNotFailed) {
  listener l;
  recorder owner;
  smart_ptr<reconnecting> client = new reconnecting(l);
  base(*client).delegate = &owner;
  ASSERT_EQ(client->connect(reinterpret_cast<const sockaddr*>(&l.bound), l.boundLength), 0);
  ASSERT_TRUE(pressbridge::runloop::instance()->registerSource(client, pressbridge::runloop::event_read,
                                                              jsonrpc::connection::dataNotification, client.get()));
  smart_ptr<pressbridge::socket> first = l.socket->accept();
  std::vector<Json::Value> old;
  Json::Value request = parse("{\"method\":\"observe\"}");
  client->sendRequest(request, [&](Json::Value& reply) { old.push_back(reply); });

  first->close();  // the service goes away; the client reconnects inside its disconnect
  ASSERT_TRUE(runUntil([&] { return !old.empty(); }));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0]["error"]["code"].asInt(), 10);
  EXPECT_TRUE(client->second.empty()) << "the new connection's request is still waiting";
  ASSERT_EQ(client->pending.size(), 1u);
  const int secondId = request["id"].asInt() + 1;
  EXPECT_EQ(client->pending.begin()->first, secondId);

  // The reconnect has been waiting in the listen queue since close ran, together with the request
  // it sent.
  smart_ptr<pressbridge::socket> second = l.socket->accept();
  ASSERT_TRUE(second);
  const std::string answer = frame("{\"id\":" + std::to_string(secondId) + ",\"result\":0}");
  second->send(answer.data(), static_cast<int>(answer.size()), 0);
  ASSERT_TRUE(runUntil([&] { return !client->second.empty(); }));
  EXPECT_EQ(client->second[0]["result"].asInt(), 0);
  client->disconnect();
}

// What counts is digits, a colon and an opening brace; there may be no digits at all, or leading
// zeros. The length is not compared with the bytes at hand: the first case announces 25 and shows
// 24, as a peek may see only part of a message.
TEST(JsonRpcManager, AdoptsOnlyNetstringsOfObjects) {
  struct {
    const char* bytes;
    bool adopted;
  } cases[] = {
      {"25:{\"method\":\"authenticate\"", true},
      {":{", true},
      {"007:{}", true},
      {"GET / HTTP/1.1\r\n", false},
      {"25:[1]", false},
      {"25:", false},
      {"25", false},
      {"{\"method\":1}", false},
  };
  for (auto& c : cases) {
    listener l;
    pair p(l);
    const size_t before = jsonrpc::connections.size();
    int length = static_cast<int>(std::strlen(c.bytes));
    EXPECT_EQ(jsonrpc::manager::instance.adopt(*p.server, c.bytes, length, nullptr), c.adopted) << c.bytes;
    EXPECT_EQ(jsonrpc::connections.size(), before + (c.adopted ? 1 : 0)) << c.bytes;
    // A refused socket keeps its descriptor, so its owner can go on using it for another protocol.
    EXPECT_EQ(p.server->sock == INVALID_SOCKET, c.adopted) << c.bytes << ": taken over only when adopted";
    if (c.adopted) jsonrpc::connections.back()->disconnect();
  }
  EXPECT_EQ(jsonrpc::manager::instance.name(), "jsonrpc");
  EXPECT_EQ(jsonrpc::manager::instance.applicationWillInitialize(), 0);
  EXPECT_EQ(jsonrpc::manager::instance.applicationDidInitialize(), 0);
}

// The desktop end takes in whatever the service may send; the service sends
// nothing larger, and a message it may not send leaves the link as it was.
TEST(JsonRpc, WhatEachEndTakesInAndSends) {
  jsonrpc::connection desktop;
  EXPECT_EQ(desktop.inboundLimit, jsonrpc::maxSentMessageSize);
  served s;
  EXPECT_EQ(s.connection->inboundLimit, jsonrpc::maxMessageSize);
  EXPECT_GE(jsonrpc::maxSentMessageSize, pressbridge::socket::outputCap);
  Json::Value huge(Json::objectValue);
  huge["method"] = "x";
  // The text alone is as long as the limit, so the JSON around it takes the message over.
  huge["text"] = std::string(jsonrpc::maxSentMessageSize, 'a');
  EXPECT_FALSE(s.connection->sendMessage(huge));
  EXPECT_FALSE(s.closed());
  Json::Value small(Json::objectValue);
  small["method"] = "y";
  EXPECT_TRUE(s.connection->sendMessage(small));
  // The first bytes to arrive are those of the small message, 19 in all, which shows that no part
  // of the refused one was sent.
  EXPECT_EQ(s.p.read(frame(R"({"method":"y"})").size()), frame(R"({"method":"y"})"));
}

// Ids name one request of the whole run: two links never share one, and a
// reply sent on a link that did not ask settles nothing there or anywhere.
TEST(JsonRpc, AReplyWithTheIdOfAnotherLinkSettlesNothing) {
  served first, second;
  EXPECT_NE(first.requestId, second.requestId);
  stderrCapture captured;
  second.p.write(frame("{\"id\":" + std::to_string(first.requestId) + ",\"result\":[0,9,0]}"));
  ASSERT_TRUE(runUntil([&] { return second.buffered() == 0; }));
  // The buffer is also empty before the reply arrives, so this run is what gives the bytes time to
  // be read and dropped.
  runFor(50);
  const std::string log = captured.finish();
  EXPECT_TRUE(first.replies.empty());
  EXPECT_TRUE(second.replies.empty());
  EXPECT_NE(log.find("reply to request " + std::to_string(first.requestId) + " dropped"), std::string::npos) << log;
  // The stray reply has not used up this link's own request, which can still be answered.
  second.p.write(frame("{\"id\":" + std::to_string(second.requestId) + ",\"result\":[0,9,0]}"));
  ASSERT_TRUE(runUntil([&] { return second.replies.size() == 1; }));
  EXPECT_TRUE(first.replies.empty());
}
