// Cost of a log call: skipped (verbose at threshold 3) and written (standard
// error sent to /dev/null, no event source).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"

using namespace pressbridge;

static void skippedWrite(benchmark::State& state) {
  log::setLevel(3);
  const char* sql = "SELECT oid, uuid, json FROM printer WHERE exists = 1";
  for (auto _ : state) log::write(log::verbose, "pressbridge::database::manager::select", __FILE__, __LINE__, "%s", sql);
}
BENCHMARK(skippedWrite);

static void skippedMacro(benchmark::State& state) {
  log::setLevel(3);
  const char* sql = "SELECT oid, uuid, json FROM printer WHERE exists = 1";
  for (auto _ : state) {
    PB_LOG(log::verbose, "pressbridge::database::manager::select", "%s", sql);
    // Acts as a compiler barrier in each pass, so the loop is kept even when the macro does next
    // to nothing.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(skippedMacro);

static void writtenLine(benchmark::State& state) {
  log::setLevel(3);
  // Empties the buffer while descriptor 2 still leads to the real standard error, so earlier
  // output isn't lost in /dev/null.
  fflush(stderr);
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  const char* sql = "SELECT oid, uuid, json FROM printer WHERE exists = 1";
  for (auto _ : state) log::write(log::info, "pressbridge::database::manager::select", __FILE__, __LINE__, "%s", sql);
  // Flushes before the descriptor is restored; otherwise lines still buffered from the loop would
  // appear on the real standard error.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(null);
}
BENCHMARK(writtenLine);
