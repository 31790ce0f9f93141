// The desktop window against the real service: from a new window to the
// connected view, tasks dispatched from a worker thread, and one
// "saveAttributes" round trip. Run with QT_QPA_PLATFORM=offscreen under
// the service lock.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "integration/service_process.h"
#include "tests/bench/client/window_support.h"
#include "tests/client/desktop_support.h"

using benchwindow::insideWindow;
using benchwindow::service;
using desktoptest::waitFor;

namespace {

// A new window (its components' start-up, the dialog, the first connect
// and the opening sequence) until it shows the connected view.
void BM_newWindowToConnectedView(benchmark::State& state) {
  service();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool connected = false;
    insideWindow([&](CPressbridgeDlg& window) {
      connected = waitFor([&] { return !window.connecting; }, 5000);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    if (!connected) state.SkipWithError("not connected");
  }
}
BENCHMARK(BM_newWindowToConnectedView)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Tasks from a worker thread run one by one on the window's thread.
void BM_dispatchFromWorker(benchmark::State& state) {
  desktoptest::makeSandbox("bench");
  const int count = static_cast<int>(state.range(0));
  insideWindow([&](CPressbridgeDlg& window) {
    for (auto _ : state) {
      int ran = 0;
      std::thread worker([&] {
        for (int i = 0; i < count; ++i) window.dispatch([&ran] { ++ran; });
      });
      waitFor([&] { return ran == count; }, 30000);
      worker.join();
    }
  });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_dispatchFromWorker)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_saveAttributesRoundTrip(benchmark::State& state) {
  service();
  insideWindow([&](CPressbridgeDlg& window) {
    if (!waitFor([&] { return !window.connecting; }, 5000)) {
      state.SkipWithError("not connected");
      return;
    }
    Json::Value mode(Json::objectValue);
    mode["printMode"] = 1;
    for (auto _ : state) {
      int code = -2;
      window.saveAttributes(mode, [&code](int c) { code = c; });
      while (code == -2) QCoreApplication::processEvents(QEventLoop::AllEvents);
      if (code != 0) state.SkipWithError("saveAttributes failed");
    }
  });
}
BENCHMARK(BM_saveAttributesRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
