// How long one printer set-up pass takes over 1, 10 and 50 CUPS queues of
// its own (beside the test queues): a first pass that builds and stores a
// row for each, and a pass that finds nothing changed. The queues are made
// with lpadmin against the real CUPS server and removed at exit.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>
#include "service/setup_support.h"

namespace {

using namespace setuptest;

std::string queueName(int n) { return "pressbridge-bench-" + std::to_string(n); }

// The bench's queues, removed when the program ends.
class benchQueues {
 public:
  ~benchQueues() { resize(0); }

  bool resize(int wanted) {
    static const std::string ppd = sourcePath("tests/service/setup_fixtures/sizes-twice.ppd");
    while (count < wanted) {
      if (!addQueue(queueName(count + 1), ppd)) return false;
      ++count;
    }
    while (count > wanted) removeQueue(queueName(count--));
    return true;
  }

  int count = 0;
};

benchQueues queues;

bool ready(benchmark::State& state) {
  prepare();
  if (!queues.resize(static_cast<int>(state.range(0)))) {
    state.SkipWithError("lpadmin could not add a queue");
    return false;
  }
  return true;
}

void BM_FirstPass(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    clearTable();
    state.ResumeTiming();
    if (!pass()) state.SkipWithError("the pass did not end");
  }
  state.counters["rows"] = static_cast<double>(rowNames().size());
}

void BM_UnchangedPass(benchmark::State& state) {
  if (!ready(state)) return;
  clearTable();
  pass();
  for (auto _ : state)
    if (!pass()) state.SkipWithError("the pass did not end");
  state.counters["rows"] = static_cast<double>(rowNames().size());
}

}  // namespace

BENCHMARK(BM_FirstPass)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedPass)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
