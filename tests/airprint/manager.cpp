// The AirPrint manager: printers follow their rows, requests find their
// printer by URI, and HTTP connections are recognised by their first bytes.
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include "airprint/connection.h"
#include "core/runloop_support.h"
#include "manager_support.h"

using namespace airprinttest;

namespace {

TEST_F(managerTest, PrintersFollowTheirRows) {
  row_ptr row = newRow("follow");
  ASSERT_TRUE(row->save());
  smart_ptr<pressbridge::airprint::printer> first = printerOf(row);
  ASSERT_TRUE(first);
  EXPECT_NE(first->attributeSet, nullptr);
  EXPECT_EQ(first->dnsService, nullptr) << "not enabled: answers IPP, not announced";

  // A change refreshes the same printer.
  row->setLocation(pressbridge::ustring("Room 2"));
  ASSERT_TRUE(row->save());
  EXPECT_EQ(printerOf(row), first);
  EXPECT_EQ(values(first->attributeSet, "printer-location"), "Room 2");

  // No longer existing drops it; existing again makes a new one.
  row->exists = false;
  row->modified = true;
  ASSERT_TRUE(row->save());
  EXPECT_FALSE(printerOf(row));
  row->exists = true;
  row->modified = true;
  ASSERT_TRUE(row->save());
  ASSERT_TRUE(printerOf(row));
  EXPECT_NE(printerOf(row), first);

  // Deleting drops it; deleting a row without a printer does nothing.
  row->remove();
  EXPECT_TRUE(manager::instance.printers.empty());
  manager::instance.objectWasRemoved("printer", 4242);
  EXPECT_TRUE(manager::instance.printers.empty());
}

TEST_F(managerTest, RowsThatDoNotExistGetNoPrinter) {
  row_ptr row = newRow("absent");
  row->exists = false;
  ASSERT_TRUE(row->save());
  EXPECT_TRUE(manager::instance.printers.empty());
}

TEST_F(managerTest, VanishedRowIsARemoval) {
  row_ptr row = newRow("vanished");
  ASSERT_TRUE(row->save());
  ASSERT_EQ(manager::instance.printers.size(), 1u);
  // Reported as changed, but gone by the time it is read.
  manager::instance.applicationWillTerminate();
  row->remove();
  manager::instance.needsInitialization = 1;
  manager::instance.applicationWillInitialize();  // observes again
  manager::instance.objectWasUpdated("printer", row->oid);
  EXPECT_TRUE(manager::instance.printers.empty());
  manager::instance.objectWasUpdated("printer", row->oid);  // and nothing is made for it
  EXPECT_TRUE(manager::instance.printers.empty());
}

TEST_F(managerTest, PrinterForURI) {
  row_ptr row = newRow("6f1e-AB12");
  ASSERT_TRUE(row->save());
  smart_ptr<pressbridge::airprint::printer> p = printerOf(row);
  ASSERT_TRUE(p);
  struct testCase {
    std::string uri;
    bool found;
  } cases[] = {
      {p->printerURI, true},
      {"ipp://192.0.2.7:631/printer/6f1e-AB12", true},
      {"ipps://[::1]/printer/6f1e-AB12", true},
      {"http://Other-Host.local.:80/printer/6f1e-AB12", true},
      {"ipp://localhost/printer/6f1e%2DAB12", true},  // escapes are decoded
      {"ipp://localhost:6631/printer/6f1e-AB12/7", false},
      {"ipp://localhost:6631/printer/6f1e-ab12", false},
      {"ipp://localhost:6631/printer/6f1e-AB1", false},
      {"ipp://localhost:6631/printer/", false},
      {"not a uri", false},
      {"", false},
  };
  for (const testCase& c : cases) EXPECT_EQ(manager::instance.printerForURI(c.uri) == p, c.found) << c.uri;
}

TEST(managerAdopt, FirstBytes) {
  EXPECT_EQ(manager::instance.name(), "ipp");
  runloop_support::listener l;
  struct testCase {
    std::string bytes;
    bool adopted;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", true},
      {"get / HTTP/1.1\r\n", true},
      {"POST /printer/x HTTP/1.1\r\n", true},
      {"OPTIONS * HTTP/1.1\r\n", true},
      {"HEAD / HTTP/1.0\r\n", true},
      {"hEaD", true},
      {"PUT /x HTTP/1.1\r\n", false},
      {"DELETE /x HTTP/1.1\r\n", false},
      {"GE", false},
      {"G", false},
      {std::string("\x16\x03\x01\x02\x00", 5), false},  // a TLS hello
      {std::string("\0\0\0", 3), false},
      {"12:{\"id\":1}", false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto pair = runloop_support::connect(l);
    ASSERT_TRUE(pair);
    int closedCalls = 0;
    const bool adopted = manager::instance.adopt(*pair->local, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                                 [&closedCalls](pressbridge::smart_ptr<pressbridge::socket>&) {
                                                   ++closedCalls;
                                                 });
    EXPECT_EQ(adopted, c.adopted);
    // A connection took the socket over: the old object holds nothing.
    EXPECT_EQ(pair->local->sock == INVALID_SOCKET, c.adopted);
    if (adopted) {
      pair->closePeer();
      EXPECT_TRUE(runloop_support::runUntil(pressbridge::runloop::instance(), [&] { return closedCalls == 1; }));
    }
  }
}

}  // namespace
