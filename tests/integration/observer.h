// A desktop program's view of the real program over the link: requests
// answered by id, and the printer rows its notifications bring, by name.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "integration/service_process.h"

namespace integration {

class observer {
 public:
  explicit observer(std::map<std::string, Json::Value>& rows) : rows(rows) {}

  bool connect() { return link.connect("127.0.0.1", servicePort); }

  // Sends a request and reads until its reply.
  bool call(const std::string& request, int id) {
    link.send(request);
    return readUntil([&](const Json::Value& m) { return m["id"] == id; });
  }
  bool readUntil(const std::function<bool(const Json::Value&)>& done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = link.next(200);
      if (!m) continue;
      if ((*m)["method"] == "printersWereUpdated")
        for (const auto& p : (*m)["params"][0]) rows[p["name"].asString()] = p;
      if ((*m)["method"] == "printersWereRemoved")
        for (const auto& p : (*m)["params"][0]) rows.erase(p["name"].asString());
      if (done(*m)) return true;
    }
    return false;
  }
  bool waitForRows(const std::vector<std::string>& names) {
    auto all = [&] {
      for (const auto& n : names)
        if (!rows.count(n)) return false;
      return true;
    };
    return all() || readUntil([&](const Json::Value&) { return all(); });
  }
  // Sends a request and gives its reply (null when none came).
  Json::Value ask(const Json::Value& request, int id) {
    link.send(rpctest::compact(request));
    Json::Value answer;
    readUntil([&](const Json::Value& m) {
      if (m["id"] != id) return false;
      answer = m;
      return true;
    });
    return answer;
  }
  bool updatePrinter(const Json::Value& row, int id) {
    Json::Value request;
    request["method"] = "updatePrinter";
    request["params"].append(row);
    request["id"] = id;
    return call(Json::FastWriter().write(request), id);
  }

 private:
  rpctest::client link;
  std::map<std::string, Json::Value>& rows;
};

}  // namespace integration
