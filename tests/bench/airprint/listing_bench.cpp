// The job listing for 10,000 stored jobs, asked over one loopback
// connection: the time to the last byte of the answer, as JSON and as the
// XHTML page.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include "airprint/airprint_support.h"
#include "airprint/request_support.h"
#include "data/job.h"

namespace {

using namespace requesttest;

// Starts from an empty job table, so a repeated call leaves `count` rows instead of adding to
// those of the last one. The library may enter a benchmark function several times while it settles
// the iteration count, and each entry stores the jobs again.
void storeJobs(int count) {
  airprinttest::openDatabase();
  pressbridge::database::manager& database = pressbridge::database::manager::instance();
  database.exec("DELETE FROM job;");
  for (int printer = 0; printer < 4; ++printer) {
    airprinttest::row_ptr row = airprinttest::newRow("bench-printer-" + std::to_string(printer));
    row->save();
  }
  // One transaction around all the inserts, so that 10,000 saves do not each pay for a commit.
  database.exec("BEGIN;");
  for (int i = 0; i < count; ++i) {
    pressbridge::model::job_ptr j(new pressbridge::model::job());
    j->uuid = "bench-job-" + std::to_string(i);
    // Spreads the jobs evenly over the four printers saved above: job 5 goes to bench-printer-1.
    j->setPrinterID("bench-printer-" + std::to_string(i % 4));
    // The <, > and & have to be escaped in XHTML, so the page's time includes that work for every
    // row.
    j->setName(pressbridge::ustring("Quarterly report <" + std::to_string(i) + "> & notes.pdf"));
    j->setUser(pressbridge::ustring("alice"));
    j->setDeviceAddress("192.168.1.20");
    j->setDeviceID(pressbridge::ustring("a4:83:e7:12:34:56"));
    j->setMedia(airprinttest::a4());
    j->platformID = 1000 + i;
    j->modified = true;
    j->save();
  }
  database.exec("COMMIT;");
}

void listing(benchmark::State& state, const std::string& typeHeader) {
  storeJobs(static_cast<int>(state.range(0)));
  // `typeHeader` is either empty or a whole header line with its own CRLF; the CRLF added here is
  // the blank line that ends the request.
  const std::string text = "GET /job HTTP/1.1\r\nHost: localhost\r\n" + typeHeader + "\r\n";
  runloop_support::listener l;
  clientLink c(l);
  sockaddr_in& peer = reinterpret_cast<sockaddr_in&>(c.service->peerAddress);
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string pending;
    c.send(text);
    answer a = readAnswer(c, pending, 60000);
    if (a.status != 200) state.SkipWithError("no answer");
    bytes = a.body.size();
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
}

void listingJSON(benchmark::State& state) { listing(state, "Content-Type: application/json\r\n"); }
void listingXHTML(benchmark::State& state) { listing(state, ""); }

BENCHMARK(listingJSON)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(listingXHTML)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
