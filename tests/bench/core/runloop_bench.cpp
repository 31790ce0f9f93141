// One dispatch round trip: a closure posted from another thread, run on the
// loop's thread, which answers by setting an event the poster waits on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <windows.h>
#include "core/win32/win32runloop.h"

namespace {

void BM_DispatchRoundTrip(benchmark::State& state) {
  static win32runloop* loop = new win32runloop();  // never destroyed, as in the service
  HANDLE answer = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread loopThread([&] {
    while (!stop) loop->run(static_cast<int>(INFINITE));
  });

  for (auto _ : state) {
    loop->dispatch([answer] { SetEvent(answer); });
    if (WaitForSingleObject(answer, 5000) != WAIT_OBJECT_0) {
      state.SkipWithError("no answer from the run loop");
      break;
    }
  }

  loop->dispatch([&stop] { stop = true; });
  loopThread.join();
  CloseHandle(answer);
}
BENCHMARK(BM_DispatchRoundTrip)->UseRealTime();

}  // namespace
