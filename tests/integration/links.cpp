// The real program and the desktop programs' links on 127.0.0.1:6631 under
// a hostile local account: rows too large to notify, a link that names
// itself after another's owner, and the first TLS client after a start,
// while the other links are still served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "integration/service_process.h"
#include "integration/ipp_bytes.h"

namespace {

using ipptest::ippAttribute;
using Clock = std::chrono::steady_clock;
constexpr int port = integration::servicePort;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::unique_ptr<rpctest::client> connect() {
  auto c = std::make_unique<rpctest::client>();
  EXPECT_TRUE(c->connect("127.0.0.1", port));
  return c;
}

// The next message with this id; notifications on the way are kept in `seen`.
std::optional<Json::Value> replyTo(rpctest::client& c, int id, std::vector<Json::Value>* seen = nullptr,
                                   int milliseconds = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < deadline) {
    auto m = c.next(200);
    if (!m) continue;
    if ((*m)["id"] == id) return m;
    if (seen) seen->push_back(*m);
  }
  return std::nullopt;
}

// A printersWereUpdated that names the uuid, within the time.
bool notified(rpctest::client& c, const std::string& uuid, int milliseconds = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < deadline) {
    auto m = c.next(200);
    if (!m || (*m)["method"] != "printersWereUpdated") continue;
    for (const auto& p : (*m)["params"][0])
      if (p["uuid"] == uuid) return true;
  }
  return false;
}

std::string publish(const Json::Value& row, int id) {
  Json::Value request;
  request["method"] = "updatePrinter";
  request["params"].append(row);
  request["id"] = id;
  return rpctest::compact(request);
}

Json::Value deskRow(const std::string& uuid) {
  Json::Value row;
  row["uuid"] = uuid;
  row["name"] = uuid;
  row["displayName"] = uuid;
  row["action"] = 0;
  row["enabled"] = true;
  row["formats"].append("application/pdf");  // what the phone below sends
  return row;
}

std::vector<std::string> observedUUIDs(rpctest::client& c, int id) {
  c.send(R"({"method":"observe","params":[true],"id":)" + std::to_string(id) + "}");
  std::vector<Json::Value> seen;
  EXPECT_TRUE(replyTo(c, id, &seen));
  std::vector<std::string> uuids;
  for (const auto& m : seen)
    if (m["method"] == "printersWereUpdated")
      for (const auto& p : m["params"][0]) uuids.push_back(p["uuid"].asString());
  return uuids;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}


// A Print-Job of a small PDF to the printer's resource, as an HTTP request.
std::string printJob(const std::string& uuid) {
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/printer/" + uuid;
  std::string body = std::string("\x02\x00\x00\x02\x00\x00\x00\x07\x01", 9) +
                     ippAttribute(0x47, "attributes-charset", "utf-8") +
                     ippAttribute(0x48, "attributes-natural-language", "en") + ippAttribute(0x45, "printer-uri", uri) +
                     ippAttribute(0x42, "requesting-user-name", "phone") +
                     ippAttribute(0x49, "document-format", "application/pdf") + std::string("\x03", 1);
  body += "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
          "trailer<</Root 1 0 R>>\n%%EOF\n";
  return "POST /printer/" + uuid + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The next "print" request the link receives, within the time.
std::optional<Json::Value> nextPrint(rpctest::client& c, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < deadline) {
    auto m = c.next(100);
    if (m && (*m)["method"] == "print") return m;
  }
  return std::nullopt;
}

class Links : public integration::linkTest {};

// Each row a local account publishes is refused or the link dropped; the
// observing desktop stays connected and hears of the next row.
TEST_F(Links, ARowTooLargeToNotifyIsRefusedAndOtherLinksGoOn) {
  auto watcher = connect();
  observedUUIDs(*watcher, 1);
  std::string accents;
  for (int i = 0; i < 2000000; ++i) accents += "\xc3\xa9";
  std::string escaped;
  for (int i = 0; i < 700000; ++i) escaped += "\\u00e9";
  struct testCase {
    const char* name;
    std::string location;  // as it stands in the request's JSON text
  } cases[] = {
      {"2,000,000 ASCII characters", std::string(2000000, 'a')},
      {"2,000,000 characters of two UTF-8 bytes", accents},
      {"700,000 escaped characters (a 4 MB request)", escaped},
  };
  int id = 10;
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "large-" + std::to_string(id);
    std::string request = publish(deskRow(uuid), ++id);
    const std::string marker = R"("enabled":true)";
    request.insert(request.find(marker) + marker.size(), R"(,"location":")" + c.location + "\"");
    auto hostile = connect();
    hostile->send(request);
    auto answer = replyTo(*hostile, id);
    if (answer) {
      EXPECT_EQ((*answer)["result"][0], 13) << rpctest::compact(*answer).substr(0, 200);
    } else {
      EXPECT_TRUE(hostile->closedByPeer(2000));
    }
    EXPECT_FALSE(has(observedUUIDs(*watcher, ++id), uuid));
    // The watcher still hears of a row of a fitting size.
    auto next = connect();
    const std::string fitting = "fitting-" + std::to_string(id);
    next->send(publish(deskRow(fitting), ++id));
    EXPECT_TRUE(replyTo(*next, id));
    EXPECT_TRUE(notified(*watcher, fitting)) << program->logText().substr(0, 2000);
  }
  EXPECT_NE(program->logText().find("location too large"), std::string::npos);
}

// Jobs and clean-up follow the link that published a printer, never a
// name: a second link calling itself "alice" gets none of the first's jobs,
// and its close removes none of the first's rows.
TEST_F(Links, AnOwnerNameTakesNoneOfAnotherLinksJobsOrRows) {
  auto watcher = connect();
  observedUUIDs(*watcher, 1);
  auto first = connect(), second = connect();
  for (auto* link : {first.get(), second.get()}) {
    link->send(std::string(R"({"method":"authenticate","params":["alice"],"id":1})"));
    ASSERT_TRUE(replyTo(*link, 1));
  }
  const std::string uuid = "alice-own-" + std::to_string(getpid());
  first->send(publish(deskRow(uuid), 2));
  auto published = replyTo(*first, 2);
  ASSERT_TRUE(published);
  ASSERT_EQ((*published)["result"][0], 0);
  ASSERT_TRUE(notified(*watcher, uuid));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // shared by the AirPrint manager

  rpctest::client phone;
  ASSERT_TRUE(phone.connect("127.0.0.1", port));
  ASSERT_TRUE(phone.sendRaw(printJob(uuid)));
  auto print = nextPrint(*first, 10000);
  ASSERT_TRUE(print) << program->logText();
  EXPECT_EQ((*print)["params"][0]["uuid"], uuid);
  Json::Value done;
  done["id"] = (*print)["id"];
  done["result"].append(0);
  done["result"].append(9);
  done["result"].append(0);
  first->send(rpctest::compact(done));
  EXPECT_FALSE(nextPrint(*second, 500));

  second->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(has(observedUUIDs(*watcher, 3), uuid));
  first->close();
  std::vector<std::string> after;
  for (int i = 0; i < 50 && has(after = observedUUIDs(*watcher, 10 + i), uuid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(has(after, uuid));
}

// Restarted: a client that opens with TLS as soon as the port listens, and
// a plain desktop link asking all the while; the key comes from a worker
// thread, so no answer waits for it, and nothing of its making is written.
TEST_F(Links, TheFirstTLSClientAfterAStartHoldsNobodyUp) {
  ASSERT_TRUE(program->stop()) << program->logText();
  std::atomic<bool> stop{false};
  std::string secure;
  std::thread tls([&] {
    while (!stop) {
      secure = rpctest::secureExchange("127.0.0.1", port, rpctest::netstring(R"({"method":"attributes","id":5})"));
      if (secure != "no connection") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<double> answers;
  std::thread plain([&] {
    int id = 0;
    while (!stop) {
      rpctest::client c;
      if (!c.connect("127.0.0.1", port)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (int i = 0; i < 20 && !stop; ++i) {
        const auto start = Clock::now();
        c.send(R"({"method":"attributes","id":)" + std::to_string(++id) + "}");
        auto reply = c.next(5000);
        if (!reply) break;
        answers.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  ASSERT_TRUE(program->start()) << program->logText();
  tls.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  plain.join();
  EXPECT_NE(secure.find("\"id\":5"), std::string::npos) << secure;
  ASSERT_GT(answers.size(), 10u);
  // The first answers come while the program still starts up.
  EXPECT_LT(*std::max_element(answers.begin() + 1, answers.end()), 100.0);
  const std::string log = program->logText();
  EXPECT_FALSE(std::regex_search(log, std::regex("(^|\n)[.+*]{2,}"))) << log.substr(0, 2000);
}

}  // namespace
