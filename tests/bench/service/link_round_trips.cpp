// Round trips per second on the real program's port, with 0 and 100 idle
// links beside the one measured: a desktop program's "attributes" over
// JSON-RPC, and, side by side, the same with the print server's own
// protocol (an IPP CUPS-Get-Default to cupsd on localhost:631 with as many
// idle connections).
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <sys/fsuid.h>

#include <memory>
#include <string>
#include <vector>
#include "integration/service_process.h"

namespace {

// Stopped when the benchmark program ends.
integration::serviceProcess& service() {
  static integration::serviceProcess program({"CUPS_SERVER=/nonexistent/pb-no-print-server.sock"});
  static const bool started = program.start();
  (void)started;
  return program;
}

// Each idle desktop link is another account's, as each user's desktop
// program keeps one: the service keeps a few links per account, and the
// measured link is this process's own. A socket belongs to the thread's
// file-system uid when it is made.
constexpr uid_t firstIdleAccount = 62000;

std::vector<std::unique_ptr<rpctest::client>> idleLinks(int count, int port, bool jsonrpc) {
  std::vector<std::unique_ptr<rpctest::client>> idle;
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<rpctest::client>());
    const int previous = jsonrpc ? setfsuid(firstIdleAccount + static_cast<uid_t>(i)) : -1;
    const bool connected = idle.back()->connect("127.0.0.1", port);
    if (jsonrpc) setfsuid(static_cast<uid_t>(previous));
    if (!connected) break;
    if (jsonrpc) {
      idle.back()->send(std::string(R"({"method":"authenticate","params":[""],"id":1})"));
      idle.back()->next(5000);
    }
  }
  return idle;
}

void BM_JsonRpcAttributes(benchmark::State& state) {
  if (!service().running()) {
    state.SkipWithError("the service did not start (port 6631 taken?)");
    return;
  }
  auto idle = idleLinks(static_cast<int>(state.range(0)), integration::servicePort, true);
  rpctest::client desktop;
  desktop.connect("127.0.0.1", integration::servicePort);
  int id = 0;
  for (auto _ : state) {
    desktop.send(R"({"method":"attributes","id":)" + std::to_string(++id) + "}");
    if (!desktop.next(5000)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRpcAttributes)->Arg(0)->Arg(100)->UseRealTime();

void BM_CupsdGetDefault(benchmark::State& state) {
  auto idle = idleLinks(static_cast<int>(state.range(0)), 631, false);
  http_t* http = httpConnect2("localhost", 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) {
    state.SkipWithError("cupsd does not answer on localhost:631");
    return;
  }
  for (auto _ : state) {
    ipp_t* response = cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/");
    if (response == nullptr) {
      state.SkipWithError("no answer");
      break;
    }
    ippDelete(response);
  }
  httpClose(http);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CupsdGetDefault)->Arg(0)->Arg(100)->UseRealTime();

}  // namespace
