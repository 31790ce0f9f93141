// The desktop programs' JSON-RPC methods and notifications, over real
// loopback connections to a reactor in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include "core/log.h"
#include "service/reactor_support.h"

using namespace reactortest;
using pressbridge::smart_ptr;
namespace model = pressbridge::model;

namespace {

// A desktopLink holds both ends of one connection: desktop is the program's side, service the
// reactor's object for it. A test can thus compare what goes over the wire with the state behind
// it.
class ReactorMethods : public reactorTest {
 protected:
  // The reply to an "attributes" request with this id: what a test sends
  // after a request that must not be answered, to show that nothing came
  // before it.
  static std::string sentinel(int id) {
    return R"({"method":"attributes","id":)" + std::to_string(id) + "}";
  }

  testReactor service;
  listener port;
};

// Turns an expected message into a value, so comparisons ignore spacing and the order of members.
Json::Value json(const std::string& text) { return rpctest::parse(text); }

TEST_F(ReactorMethods, OpeningSequenceOfADesktopProgram) {
  desktopLink desktop(port, service);
  // Flags, level and one printer are set up before the exchange, so the attributes reply and the
  // first notification have known values to show.
  service.filenameGenerationFlags = 4;
  pressbridge::log::setLevel(3);
  storePrinter("p-1", 2, "");
  // Sent in one go without waiting, as the desktop program does.
  desktop.desktop.sendRaw(rpctest::netstring(R"({"method":"authenticate","params":[""],"id":1})") +
                          rpctest::netstring(R"({"method":"saveAttributes","params":[{"printMode":1}],"id":2})") +
                          rpctest::netstring(R"({"method":"attributes","id":3})") +
                          rpctest::netstring(R"({"method":"observe","params":[true],"id":4})"));

  // The exact wire form once: compact, keys in order, a final line feed.
  EXPECT_EQ(desktop.desktop.nextPayload(), std::optional<std::string>("{\"id\":1,\"result\":[0]}\n"));
  EXPECT_EQ(desktop.desktop.next(), json(R"({"id":2,"result":[0]})"));
  EXPECT_EQ(desktop.desktop.next(),
            json(R"({"id":3,"result":[0,{"administrator":true,"filenameGenerationFlags":4,"logLevel":3}]})"));
  // Observing sends the complete lists first, printers and then devices, and the reply with id 4
  // comes after both. A program that reads just one message after observe does not get its reply.
  auto printers = desktop.desktop.next();
  ASSERT_TRUE(printers);
  EXPECT_EQ((*printers)["jsonrpc"], "2.0");
  EXPECT_EQ((*printers)["method"], "printersWereUpdated");
  ASSERT_EQ((*printers)["params"].size(), 1u);
  ASSERT_EQ((*printers)["params"][0].size(), 1u);
  EXPECT_EQ((*printers)["params"][0][0]["uuid"], "p-1");
  // A notification has no id, which is how JSON-RPC marks a message that expects no answer.
  EXPECT_FALSE(printers->isMember("id"));
  EXPECT_EQ(desktop.desktop.next(), json(R"({"jsonrpc":"2.0","method":"devicesWereUpdated","params":[[]]})"));
  EXPECT_EQ(desktop.desktop.next(), json(R"({"id":4,"result":[0]})"));

  // The desktop has read the last reply by now, so the four requests have been handled and the
  // connection's state can be read directly.
  EXPECT_EQ(desktop.service->printMode, 1);
  EXPECT_TRUE(desktop.service->observing);
  EXPECT_EQ(desktop.service->ownerName, "");
  // printMode is the connection's, not a setting.
  EXPECT_TRUE(service.written.empty());
  EXPECT_EQ(service.filenameGenerationFlags, 4);
}

// Each request, then what must come back before the sentinel's reply
// (nothing when the request is to be ignored).
struct exchange {
  const char* name;
  const char* request;
  const char* reply;  // null: no reply
};

// There are three kinds of result. Parameters of the wrong number or type, or a method that is not
// a string, get silence; an unknown name gets an error object without an id; the rest get a result
// with the id as sent, or null when there was none. A null logLevel counts as absent, a string one
// as the wrong type.
TEST_F(ReactorMethods, RequestShapesAndTypes) {
  const exchange cases[] = {
      {"observe without a parameter", R"({"method":"observe","params":[],"id":5})", nullptr},
      {"observe with two parameters", R"({"method":"observe","params":[true,false],"id":5})", nullptr},
      {"observe with a string", R"({"method":"observe","params":["yes"],"id":5})", nullptr},
      {"observe with params not an array", R"({"method":"observe","params":true,"id":5})", nullptr},
      {"authenticate with a number", R"({"method":"authenticate","params":[5],"id":6})", nullptr},
      {"authenticate without params", R"({"method":"authenticate","id":6})", nullptr},
      {"method name a number", R"({"method":17,"params":["x"],"id":7})", nullptr},
      {"updatePrinter with a string", R"({"method":"updatePrinter","params":["p"],"id":8})", nullptr},
      {"removePrinter with a number", R"({"method":"removePrinter","params":[3],"id":8})", nullptr},
      {"saveAttributes with a string level", R"({"method":"saveAttributes","params":[{"logLevel":"high"}],"id":9})",
       nullptr},
      {"saveAttributes with a boolean mode", R"({"method":"saveAttributes","params":[{"printMode":true}],"id":9})",
       nullptr},
      {"saveAttributes with an array", R"({"method":"saveAttributes","params":[[1]],"id":9})", nullptr},
      {"unknown method", R"({"method":"print","params":[],"id":10})", R"({"error":{"code":32757}})"},
      {"method names are case-sensitive", R"({"method":"Observe","params":[true],"id":11})",
       R"({"error":{"code":32757}})"},
      {"attributes without params", R"({"method":"attributes","id":12})",
       R"({"id":12,"result":[0,{"administrator":true,"filenameGenerationFlags":0,"logLevel":3}]})"},
      {"attributes ignores its params", R"({"method":"attributes","params":"anything","id":13})",
       R"({"id":13,"result":[0,{"administrator":true,"filenameGenerationFlags":0,"logLevel":3}]})"},
      {"a request without id", R"({"method":"authenticate","params":["x"]})", R"({"id":null,"result":[0]})"},
      {"the id is copied unchanged", R"({"method":"authenticate","params":["x"],"id":{"a":[1,"b"]}})",
       R"({"id":{"a":[1,"b"]},"result":[0]})"},
      {"saveAttributes with null members", R"({"method":"saveAttributes","params":[{"logLevel":null}],"id":"s"})",
       R"({"id":"s","result":[0]})"},
  };
  // The expected attributes replies in the table quote level 3, so it must be set before the first
  // request.
  pressbridge::log::setLevel(3);
  desktopLink desktop(port, service);
  // The sentinels count from 1001, well away from the ids 5 to 13 in the table, so the two kinds
  // of reply cannot be confused.
  int id = 1000;
  for (const exchange& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.desktop.send(std::string(c.request));
    // Sent right behind the request. Replies keep the order of the requests, so if the sentinel's
    // reply comes next the request got none, and no time-out has to be waited for.
    desktop.desktop.send(sentinel(++id));
    if (c.reply != nullptr) {
      EXPECT_EQ(desktop.desktop.next(), json(c.reply));
    }
    auto next = desktop.desktop.next();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], id);
  }
  // None of the ignored requests changed anything.
  EXPECT_EQ(pressbridge::log::level(), 3);
  EXPECT_TRUE(service.written.empty());
  EXPECT_FALSE(desktop.service->observing);
  EXPECT_EQ(desktop.service->printMode, 0);
  EXPECT_TRUE(storedUUIDs().empty());
}

// The first call names printMode alone and must leave level, flags and stored settings as they
// were. The second names the other two and must both apply and write them.
TEST_F(ReactorMethods, SaveAttributesChangesOnlyWhatIsPresent) {
  desktopLink desktop(port, service);
  pressbridge::log::setLevel(3);
  EXPECT_EQ(desktop.call(R"({"method":"saveAttributes","params":[{"printMode":1}],"id":1})"),
            json(R"({"id":1,"result":[0]})"));
  EXPECT_EQ(pressbridge::log::level(), 3);
  EXPECT_EQ(service.filenameGenerationFlags, 0);
  EXPECT_TRUE(service.written.empty());

  EXPECT_EQ(desktop.call(R"({"method":"saveAttributes","params":[{"filenameGenerationFlags":6,"logLevel":2}],"id":2})"),
            json(R"({"id":2,"result":[0]})"));
  EXPECT_EQ(pressbridge::log::level(), 2);
  EXPECT_EQ(service.filenameGenerationFlags, 6);
  // Written in a fixed order, level before flags, although the request names the flags first.
  const std::vector<std::pair<std::string, int>> expected = {{"LogLevel", 2}, {"FilenameGenerationFlags", 6}};
  EXPECT_EQ(service.written, expected);
  // Read back over the wire as well, so a later attributes request must report the new values.
  EXPECT_EQ(desktop.call(R"({"method":"attributes","id":3})"),
            json(R"({"id":3,"result":[0,{"administrator":true,"filenameGenerationFlags":6,"logLevel":2}]})"));
}

TEST_F(ReactorMethods, NotificationsReachEveryObservingConnection) {
  desktopLink first(port, service), second(port, service), silent(port, service);
  // call returns the first message that arrives, which after observe is the printer list. The
  // device list and the reply are therefore fetched separately.
  EXPECT_TRUE(first.call(R"({"method":"observe","params":[true],"id":1})"));   // printers
  EXPECT_TRUE(first.desktop.next());                                           // devices
  EXPECT_EQ(first.desktop.next(), json(R"({"id":1,"result":[0]})"));
  EXPECT_EQ(silent.call(R"({"method":"authenticate","params":["s"],"id":1})"), json(R"({"id":1,"result":[0]})"));

  // observe on the second sends both full lists to the first as well.
  second.desktop.send(std::string(R"({"method":"observe","params":[true],"id":2})"));
  // Each observer gets the same two lists in the same order, whichever connection asked for them.
  for (desktopLink* l : {&first, &second}) {
    EXPECT_EQ(l->desktop.next(), json(R"({"jsonrpc":"2.0","method":"printersWereUpdated","params":[[]]})"));
    EXPECT_EQ(l->desktop.next(), json(R"({"jsonrpc":"2.0","method":"devicesWereUpdated","params":[[]]})"));
  }
  EXPECT_EQ(second.desktop.next(), json(R"({"id":2,"result":[0]})"));

  // A printer from the first: both observers hear of it, before the reply.
  first.desktop.send(
      std::string(R"({"method":"updatePrinter","params":[{"uuid":"v-1","displayName":"Folder","action":0}],"id":3})"));
  // The connection that made the change is notified like the other one, so a program also sees its
  // own printer come back as it was stored.
  for (desktopLink* l : {&first, &second}) {
    auto n = l->desktop.next();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["method"], "printersWereUpdated");
    ASSERT_EQ((*n)["params"][0].size(), 1u);
    EXPECT_EQ((*n)["params"][0][0]["uuid"], "v-1");
  }
  EXPECT_EQ(first.desktop.next(), json(R"({"id":3,"result":[0]})"));

  // The second time the stored row is updated: one row, notified again, with
  // the JSON as stored.
  first.desktop.send(
      std::string(R"({"method":"updatePrinter","params":[{"uuid":"v-1","displayName":"Renamed","action":0}],"id":4})"));
  auto again = second.desktop.next();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["params"][0][0]["displayName"], "Renamed");
  // The first link's copy of the notification has to be taken off before its reply can be read.
  EXPECT_TRUE(first.desktop.next());
  EXPECT_EQ(first.desktop.next(), json(R"({"id":4,"result":[0]})"));
  EXPECT_EQ(storedUUIDs(), std::vector<std::string>{"v-1"});
  auto stored = pbtest::column("SELECT json FROM printer;");
  ASSERT_EQ(stored.size(), 1u);
  // The notification must equal the stored JSON in full and not just in the name that changed.
  EXPECT_EQ(json(stored[0]), (*again)["params"][0][0]);

  // An unknown uuid: no notification, still [0].
  EXPECT_EQ(first.call(R"({"method":"removePrinter","params":[{"uuid":"nope"}],"id":5})"),
            json(R"({"id":5,"result":[0]})"));
  // A known one: printersWereRemoved with the stored printer, then the row goes.
  first.desktop.send(std::string(R"({"method":"removePrinter","params":[{"uuid":"V-1"}],"id":6})"));
  // Asked for as V-1 but stored as v-1: the lookup by uuid ignores letter case.
  auto removed = second.desktop.next();
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["method"], "printersWereRemoved");
  // The request named just the uuid. The display name shows that the notification carries the
  // stored printer and not the request's object.
  EXPECT_EQ((*removed)["params"][0][0]["displayName"], "Renamed");
  EXPECT_TRUE(first.desktop.next());
  EXPECT_EQ(first.desktop.next(), json(R"({"id":6,"result":[0]})"));
  EXPECT_TRUE(storedUUIDs().empty());

  // The connection that never observed heard nothing of all this.
  silent.desktop.send(sentinel(7));
  // Its next message must be the sentinel's reply. A notification sent to this link by mistake
  // would have been queued before it.
  auto last = silent.desktop.next();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], 7);
}

TEST_F(ReactorMethods, DesktopPrintersTakeTheConnectionsOwner) {
  desktopLink desktop(port, service);
  // The name has to be given before the printers are published, as they take the owner the
  // connection has at that time.
  EXPECT_TRUE(desktop.call(R"({"method":"authenticate","params":["alice"],"id":1})"));
  EXPECT_TRUE(desktop.call(
      R"({"method":"updatePrinter","params":[{"uuid":"keep","action":0,"owner":"mallory"}],"id":2})"));
  EXPECT_TRUE(desktop.call(
      R"({"method":"updatePrinter","params":[{"uuid":"open","action":1,"owner":""}],"id":3})"));
  // The computer's printers come from the set-up pass only, even for root.
  EXPECT_EQ(desktop.call(R"({"method":"updatePrinter","params":[{"uuid":"print","action":2,"owner":"windows"}],"id":4})"),
            json(R"({"id":4,"result":[5]})"));
  // "mallory" and the empty owner in the requests are both replaced by the connection's name.
  EXPECT_EQ(model::printer::findByUUID("keep")->owner.wide, L"alice");
  EXPECT_EQ(model::printer::findByUUID("open")->owner.wide, L"alice");
  // A refusal stores nothing: the reply is 5, and no row exists under that uuid.
  EXPECT_FALSE(model::printer::findByUUID("print"));
  // The owner has a column of its own besides the JSON, and the two must agree.
  EXPECT_EQ(pbtest::column("SELECT owner FROM printer WHERE uuid = 'keep';"), std::vector<std::string>{"alice"});
}

TEST_F(ReactorMethods, ADesktopPrinterChangesOnlyOverTheConnectionThatPublishedIt) {
  // Neither link gives a name, so both have the same empty owner. What separates them is which of
  // the two published v-1.
  desktopLink owner(port, service), other(port, service);
  EXPECT_EQ(owner.call(R"({"method":"updatePrinter","params":[{"uuid":"v-1","displayName":"Scans","action":0}],"id":1})"),
            json(R"({"id":1,"result":[0]})"));
  // A row that no open connection published (a connection of the same
  // owner name, long gone, is no better).
  storePrinter("orphan", 1, "");
  // uuid is the spelling in the table, used for the SQL comparison and for the notification. It
  // differs from the request in the case that asks for "V-1".
  struct {
    const char* name;
    const char* request;
    const char* uuid;
  } refused[] = {
      {"an update of another's printer", R"({"method":"updatePrinter","params":[{"uuid":"v-1","displayName":"Mine","action":1,"actionParam":"/bin/sh"}],"id":2})", "v-1"},
      {"an update in other letter case", R"({"method":"updatePrinter","params":[{"uuid":"V-1","displayName":"Mine","action":0}],"id":2})", "v-1"},
      {"a removal of another's printer", R"({"method":"removePrinter","params":[{"uuid":"v-1"}],"id":2})", "v-1"},
      {"an update of a row nobody published", R"({"method":"updatePrinter","params":[{"uuid":"orphan","action":0}],"id":2})", "orphan"},
      {"a removal of a row nobody published", R"({"method":"removePrinter","params":[{"uuid":"orphan"}],"id":2})", "orphan"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Taken before the request, so that the row can be compared in full afterwards. at(0) also
    // makes the test fail at once if the row is missing.
    const std::string before = pbtest::column(std::string("SELECT json FROM printer WHERE uuid = '") + c.uuid + "';").at(0);
    // The stored row comes back first, then a code other than 0.
    auto shown = other.call(c.request);
    ASSERT_TRUE(shown);
    // The refused program has already changed its own view. Being shown the stored row lets it go
    // back to what the service holds.
    EXPECT_EQ((*shown)["method"], "printersWereUpdated");
    EXPECT_EQ((*shown)["params"][0][0]["uuid"], c.uuid);
    auto reply = other.desktop.next();
    ASSERT_TRUE(reply);
    // The test asks just for a code other than 0 and leaves open which one.
    EXPECT_NE((*reply)["result"][0], 0);
    EXPECT_EQ(pbtest::column(std::string("SELECT json FROM printer WHERE uuid = '") + c.uuid + "';"),
              std::vector<std::string>{before});
  }
  // The publishing connection still changes and removes its own.
  EXPECT_EQ(owner.call(R"({"method":"updatePrinter","params":[{"uuid":"v-1","displayName":"Renamed","action":0}],"id":3})"),
            json(R"({"id":3,"result":[0]})"));
  // The refused requests must not have disturbed the ownership: the publishing link can still
  // rename the printer and then remove it.
  EXPECT_EQ(model::printer::findByUUID("v-1")->displayName, "Renamed");
  EXPECT_EQ(owner.call(R"({"method":"removePrinter","params":[{"uuid":"v-1"}],"id":4})"),
            json(R"({"id":4,"result":[0]})"));
  EXPECT_FALSE(model::printer::findByUUID("v-1"));
}

TEST_F(ReactorMethods, AComputersPrinterKeepsWhatTheServiceActsOn) {
  {
    smart_ptr<model::printer> p(new model::printer());
    p->uuid = "win-1";
    // Saved straight to the table as a printer of the computer: its action is actionPrint, its
    // owner is empty, and no connection published it.
    p->action = model::actionPrint;
    p->setName(pressbridge::ustring("HP LaserJet"));
    p->setActionParam(pressbridge::ustring("HP LaserJet"));
    p->setDisplayName("HP LaserJet @ host");
    p->autoCreated = true;
    p->save();
  }
  desktopLink desktop(port, service);
  // With a name on the connection, the owner could be overwritten from the request or from the
  // link. Neither may happen, so the stored owner must stay empty.
  EXPECT_TRUE(desktop.call(R"({"method":"authenticate","params":["eve"],"id":1})"));
  // No change of action, to or from printing on the computer's printer.
  // The refusal brings the stored row back first.
  auto shown = desktop.call(R"({"method":"updatePrinter","params":[{"uuid":"win-1","action":1,"displayName":"x"}],"id":3})");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["method"], "printersWereUpdated");
  EXPECT_EQ((*shown)["params"][0][0]["displayName"], "HP LaserJet @ host");
  // The reply follows the stored row that was shown first; 5 is the refusal code, and the display
  // name "x" was not saved.
  EXPECT_EQ(desktop.desktop.next(), json(R"({"id":3,"result":[5]})"));
  EXPECT_EQ(model::printer::findByUUID("win-1")->displayName, "HP LaserJet @ host");
  // The action stays 2, so the request is accepted with 0, but acceptance is field by field:
  // display name, location, enabled, acl and formats are taken over, while actionParam, directory,
  // name and owner in the same object are passed over without an error.
  EXPECT_EQ(desktop.call(R"({"method":"updatePrinter","params":[{
      "uuid":"win-1","action":2,"actionParam":"/bin/sh","directory":"/etc","name":"other","owner":"eve",
      "displayName":"Office printer","location":"2nd floor","enabled":false,"exists":true,"autoCreated":true,
      "acl":["bob"],"formats":["application/pdf"]}],"id":2})"),
            json(R"({"id":2,"result":[0]})"));

  smart_ptr<model::printer> stored = model::printer::findByUUID("win-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->action, model::actionPrint);
  // This field and name came from the computer when the printer was set up. A request that could
  // change them would change what the service acts on when it prints.
  EXPECT_EQ(stored->actionParam.wide, L"HP LaserJet");
  EXPECT_EQ(stored->directory.wide, L"");
  EXPECT_EQ(stored->name.wide, L"HP LaserJet");
  EXPECT_EQ(stored->owner.wide, L"");
  // What a user edits does change.
  EXPECT_EQ(stored->displayName, "Office printer");
  EXPECT_EQ(stored->location.wide, L"2nd floor");
  EXPECT_FALSE(stored->enabled);
  EXPECT_EQ(stored->acl, std::list<std::string>{"bob"});
  EXPECT_TRUE(stored->hasFormat("application/pdf"));
  // The separate columns must tell the same as the object: action 2, the old name, and nothing
  // behind the last bar because the owner is empty.
  EXPECT_EQ(pbtest::column("SELECT action || '|' || name || '|' || owner FROM printer;"),
            std::vector<std::string>{"2|HP LaserJet|"});
}

TEST_F(ReactorMethods, ARequestFromAnotherComputerIsIgnored) {
  desktopLink desktop(port, service);
  // The connection really is a local one. Overwriting the peer address that the service keeps for
  // it makes the next requests look as if they came from another computer.
  auto* peer = reinterpret_cast<sockaddr_in*>(&desktop.service->peerAddress);
  inet_pton(AF_INET, "192.0.2.7", &peer->sin_addr);
  desktop.desktop.send(std::string(R"({"method":"authenticate","params":["x"],"id":1})"));
  desktop.desktop.send(std::string(R"({"method":"saveAttributes","params":[{"logLevel":10}],"id":2})"));
  desktop.desktop.send(std::string(R"({"method":"nothing","id":3})"));
  // Three requests and no message at all. Even the unknown method, which a local program would be
  // told about with an error, is met with silence.
  EXPECT_FALSE(desktop.desktop.next(300));
  EXPECT_EQ(desktop.service->ownerName, "");
  EXPECT_TRUE(service.written.empty());
}

TEST_F(ReactorMethods, APrintingDeviceIsRecordedAndNotified) {
  desktopLink watcher(port, service);
  EXPECT_TRUE(watcher.call(R"({"method":"observe","params":[true],"id":1})"));
  // observe leaves three messages, and call has taken the first. The device list and the reply
  // must go before the device's own notification can be read.
  EXPECT_TRUE(watcher.desktop.next());
  EXPECT_TRUE(watcher.desktop.next());

  // The same device prints from two hosts. The second round must update the row that the first one
  // made, not add another.
  for (const char* host : {"192.0.2.1", "192.0.2.9"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(pressbridge::reactor::authorizeDevice("AA:BB:CC:DD:EE:FF", host));
    auto n = watcher.desktop.next();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["method"], "devicesWereUpdated");
    ASSERT_EQ((*n)["params"][0].size(), 1u);
    EXPECT_EQ((*n)["params"][0][0]["uuid"], "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ((*n)["params"][0][0]["host"], host);
    // A bound far above zero, so a time that was never set does not pass.
    EXPECT_GT((*n)["params"][0][0]["lastUsed"].asInt64(), 1600000000);
    // One row, with the latest host.
    EXPECT_EQ(pbtest::column("SELECT uuid FROM device;"), std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
    // Found by the lower-case form of a key that was stored in upper case.
    EXPECT_EQ(model::device::findByUUID("aa:bb:cc:dd:ee:ff")->host.wide, pressbridge::fromUTF8(host));
  }
}

// Another host's netstring is not taken for a desktop program's link: its
// close would run the owner clean-up.
TEST_F(ReactorMethods, TheLinkIsAdoptedFromThisComputerOnly) {
  for (const char* peer : {"127.0.0.1", "192.0.2.7"}) {
    SCOPED_TRACE(peer);
    rpctest::client desktop(pump);
    ASSERT_TRUE(desktop.connect("127.0.0.1", port.port));
    // Accepted by the test itself and not through a desktopLink, so the peer address can be
    // changed before the manager decides whether to adopt the socket.
    smart_ptr<pressbridge::socket> accepted = port.socket->accept();
    ASSERT_TRUE(accepted);
    inet_pton(AF_INET, peer, &reinterpret_cast<sockaddr_in*>(&accepted->peerAddress)->sin_addr);
    const char bytes[] = "2:{}\n,";
    // Compared as a difference, so the check does not depend on how many connections are already
    // open.
    const size_t before = pressbridge::jsonrpc::connections.size();
    const bool local = std::string(peer) == "127.0.0.1";
    // The bytes go along because whoever accepted the socket has already read them to recognise
    // the protocol. The length leaves out the literal's closing zero.
    EXPECT_EQ(pressbridge::jsonrpc::manager::instance.adopt(*accepted, bytes, sizeof bytes - 1, nullptr), local);
    EXPECT_EQ(pressbridge::jsonrpc::connections.size(), before + (local ? 1 : 0));
    // A refused socket stays with the front end, which drops it.
    EXPECT_EQ(accepted->sock != INVALID_SOCKET, !local);
  }
}

TEST(ReactorLoopback, Addresses) {
  struct {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.200.3.4", true}, {"128.0.0.1", false},        {"10.0.0.1", false},
      {"::1", true},        {"::2", false},        {"::ffff:127.0.0.9", true}, {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage address{};
    // A colon occurs in the IPv6 texts alone, so it is enough to choose the family.
    if (std::string(c.text).find(':') == std::string::npos) {
      address.ss_family = AF_INET;
      inet_pton(AF_INET, c.text, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    } else {
      address.ss_family = AF_INET6;
      inet_pton(AF_INET6, c.text, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    }
    EXPECT_EQ(pressbridge::reactor::isLoopback(address), c.loopback);
  }
  // Any other family must give false; its bytes must not be read as an IP address.
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_FALSE(pressbridge::reactor::isLoopback(local));
}

// What is left of the rows when a desktop program's connection closes.
TEST_F(ReactorMethods, OwnerCleanUpWhenALinkCloses) {
  // Each case stores the same seven rows and expects all seven to remain, whatever the closing
  // connection calls itself. The one row to go is "mine", published over the link.
  struct {
    const char* name;
    const char* owner;  // the closing connection's
    std::vector<std::string> left;
  } cases[] = {
      // "mine" is what the closing connection published itself: it goes,
      // and nothing else, whatever name the connection gave itself later.
      {"a named owner takes no rows of that name", "bob", {"Bob-0", "bo%-0", "bob-0", "bob-1", "bob-2", "empty-0",
                                                           "empty-2"}},
      {"no pattern matching", "bo%", {"Bob-0", "bo%-0", "bob-0", "bob-1", "bob-2", "empty-0", "empty-2"}},
      {"an empty owner takes what it published", "", {"Bob-0", "bo%-0", "bob-0", "bob-1", "bob-2", "empty-0",
                                                       "empty-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openDatabase();
    // The rows are chosen to catch a clean-up by name: "Bob" differs from "bob" in letter case,
    // "bo%" would match "bob" as an SQL pattern, and the empty owner belongs to a computer's
    // printer as well.
    storePrinter("bob-0", 0, "bob");
    storePrinter("bob-1", 1, "bob");
    storePrinter("bob-2", 2, "bob");
    storePrinter("Bob-0", 0, "Bob");
    storePrinter("bo%-0", 0, "bo%");
    storePrinter("empty-0", 0, "");
    storePrinter("empty-2", 2, "");

    desktopLink watcher(port, service);
    EXPECT_TRUE(watcher.call(R"({"method":"observe","params":[true],"id":1})"));
    EXPECT_TRUE(watcher.desktop.next());
    EXPECT_TRUE(watcher.desktop.next());
    {
      desktopLink closing(port, service);
      // Published over this connection before it names itself (or not).
      EXPECT_TRUE(closing.call(R"({"method":"updatePrinter","params":[{"uuid":"mine","action":0}],"id":1})"));
      EXPECT_TRUE(watcher.desktop.next());  // its notification
      // For the empty name authenticate is left out altogether, so that case covers a connection
      // that never named itself.
      if (*c.owner) {
        EXPECT_TRUE(closing.call(std::string(R"({"method":"authenticate","params":[")") + c.owner + R"("],"id":2})"));
      }
      // A nameless program cannot turn a computer's printer into one of its
      // own: refused, with the stored row shown to it alone.
      if (!*c.owner) {
        auto shown = closing.call(R"({"method":"updatePrinter","params":[{"uuid":"empty-2","action":0}],"id":3})");
        ASSERT_TRUE(shown);
        EXPECT_EQ((*shown)["method"], "printersWereUpdated");
        EXPECT_EQ(closing.desktop.next(), json(R"({"id":3,"result":[5]})"));
      }
      closing.desktop.close();
      // Counted after the client's close but before the loop runs again, so the service still has
      // the connection in its list. The wait ends when the number drops below this.
      const size_t before = pressbridge::jsonrpc::connections.size();
      ASSERT_TRUE(runUntil([&] { return pressbridge::jsonrpc::connections.size() < before; }));
    }
    std::vector<std::string> left = storedUUIDs();
    // Both lists are sorted, so the comparison does not depend on the order in which the rows are
    // read.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = c.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    // These deletions are not notified.
    watcher.desktop.send(sentinel(50));
    auto next = watcher.desktop.next();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], 50);
    // Ends this round's connections before the next case opens the database and stores its rows
    // again.
    closeAllConnections();
  }
}

}  // namespace
