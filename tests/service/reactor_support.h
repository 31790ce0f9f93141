// A reactor with its settings in memory, and helpers that give it real
// loopback JSON-RPC connections, for the reactor's tests.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include <json/json.h>
#include "core/jsonrpc.h"
#include "core/log.h"
#include "core/runloop.h"
#include "core/runloop_support.h"
#include "core/socket.h"
#include "data/data_test_support.h"
#include "data/database.h"
#include "data/device.h"
#include "data/job.h"
#include "data/model.h"
#include "data/printer.h"
#include "service/reactor.h"
#include "service/rpc_client.h"

namespace reactortest {

// Ends every connection the service side still has.
inline void closeAllConnections() {
  auto open = pressbridge::jsonrpc::connections;
  for (auto& c : open) c->disconnect();
}

class testReactor : public pressbridge::reactor {
 public:
  // The connections' closed callbacks point to this reactor.
  ~testReactor() override { closeAllConnections(); }

  bool checkCredentials(const std::string&, const std::string&,
                        pressbridge::smart_ptr<pressbridge::model::printer>) override {
    return false;
  }
  int intSetting(const std::string& name, int fallback) override {
    auto found = settings.find(name);
    return found == settings.end() ? fallback : found->second;
  }
  void setIntSetting(const std::string& name, int value) override {
    settings[name] = value;
    written.emplace_back(name, value);
  }
  void watchJob(pressbridge::smart_ptr<pressbridge::model::printer>,
                pressbridge::smart_ptr<pressbridge::model::job>) override {}

  std::map<std::string, int> settings;
  std::vector<std::pair<std::string, int>> written;
};

inline void pump() { pressbridge::runloop::instance()->run(5); }

// Runs the loop until done() holds or the time is up.
inline bool runUntil(const std::function<bool()>& done, int milliseconds = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump();
  }
  return true;
}

// Fresh tables in a database file of the test program's own.
inline void openDatabase() {
  pbtest::useTemporaryFolders();
  pressbridge::model::manager::instance();
  auto& db = pressbridge::database::manager::instance();
  db.exec("DELETE FROM printer;");
  db.exec("DELETE FROM job;");
  db.exec("DELETE FROM device;");
}

// Fresh tables for each test; the connections ended and the log level put
// back after it.
class reactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openDatabase();
    savedLevel = pressbridge::log::level();
  }
  void TearDown() override {
    closeAllConnections();
    pressbridge::log::setLevel(savedLevel);
  }

  int savedLevel = 3;
};

// A loopback listener of the system's choice of port, owned by the test.
class listener : public runloop_support::listener {
 public:
  listener() : port(ntohs(bound.sin_port)), socket(new pressbridge::socket(fd)) {
    fd = INVALID_SOCKET;  // the socket closes it
  }

  int port;
  pressbridge::smart_ptr<pressbridge::socket> socket;
};

// A desktop program's link to `owner` as the front end would make it: the
// accepted socket names the reactor as delegate, and a JSON-RPC connection
// takes it over with the reactor's closed callback.
struct desktopLink {
  desktopLink(listener& l, testReactor& owner) : desktop(pump) {
    desktop.connect("127.0.0.1", l.port);
    pressbridge::smart_ptr<pressbridge::socket> accepted = l.socket->accept();
    accepted->delegate = static_cast<pressbridge::jsonrpc::connection::delegate*>(&owner);
    service = new pressbridge::jsonrpc::connection(*accepted,
                                                   owner.closedCallback(&pressbridge::jsonrpc::manager::instance,
                                                                        false));
  }

  // Sends a request and gives the next message that arrives.
  std::optional<Json::Value> call(const std::string& json) {
    desktop.send(json);
    return desktop.next();
  }

  rpctest::client desktop;
  pressbridge::smart_ptr<pressbridge::jsonrpc::connection> service;
};

// A stored printer row made directly in the table.
inline pressbridge::smart_ptr<pressbridge::model::printer> storePrinter(const std::string& uuid, int action,
                                                                         const std::string& owner,
                                                                         const std::string& name = "") {
  pressbridge::smart_ptr<pressbridge::model::printer> p(new pressbridge::model::printer());
  p->uuid = uuid;
  p->action = action;
  p->setOwner(pressbridge::ustring(owner));
  p->setName(pressbridge::ustring(name.empty() ? uuid : name));
  p->setDisplayName(uuid);
  p->save();
  return p;
}

inline std::vector<std::string> storedUUIDs() {
  return pbtest::column("SELECT uuid FROM printer ORDER BY uuid;");
}

}  // namespace reactortest
