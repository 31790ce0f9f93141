// Reception of a large document on one loopback connection: throughput,
// and the resident memory it takes (the document goes to disk as it comes).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include "airprint/request_support.h"

namespace {

using namespace requesttest;

void documentReception(benchmark::State& state) {
  spoolEnvironment folders;
  folders.SetUp();
  const size_t documentSize = static_cast<size_t>(state.range(0)) * 1024 * 1024;
  const std::string attributes = sampleIPP();
  // The document is this one piece sent over and over, 100 times for 100 MiB, so the sending side
  // never holds it whole. Sizes in whole MiB make the pieces add up to the Content-Length exactly.
  const std::string piece(1024 * 1024, 'd');
  rusage before{};
  // ru_maxrss is a high-water mark of the whole process and never falls: growth reads 0 if
  // something earlier peaked higher.
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    runloop_support::listener l;
    clientLink c(l);
    std::thread sender([&] {
      c.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\nContent-Length: " +
             std::to_string(attributes.size() + documentSize) + "\r\n\r\n" + attributes);
      for (size_t sent = 0; sent < documentSize; sent += piece.size()) c.send(piece);
    });
    std::string pending;
    answer a = readAnswer(c, pending, 120000);
    // Joined before the scope ends, since the thread uses the link by reference and destroying a
    // joinable thread terminates the process.
    sender.join();
    if (a.status != 200) state.SkipWithError("no answer");
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Counts document bytes alone, without headers and attributes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * documentSize));
  state.counters["peakRSS_MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["peakRSSGrowth_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  folders.TearDown();
}

BENCHMARK(documentReception)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
