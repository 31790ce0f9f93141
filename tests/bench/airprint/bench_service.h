// The real program for the benchmarks, started once and stopped when the
// benchmark ends, and the uuid of its printer for a CUPS queue once its
// set-up pass has published it.
#pragma once
#include <chrono>
#include <string>
#include "integration/service_process.h"

namespace benchservice {

inline integration::serviceProcess& service() {
  static integration::serviceProcess program;
  static const bool started = program.start();
  (void)started;
  return program;
}

// Empty when the printer does not come within a minute.
inline std::string printerUUID(const std::string& queue) {
  rpctest::client link;
  if (!service().running() || !link.connect("127.0.0.1", integration::servicePort)) return std::string();
  link.send(std::string(R"({"method":"observe","params":[true],"id":1})"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = link.next(500);
    if (!m || (*m)["method"] != "printersWereUpdated") continue;
    for (const auto& p : (*m)["params"][0])
      if (p["name"].asString() == queue) return p["uuid"].asString();
  }
  return std::string();
}

}  // namespace benchservice
