// An AirPrint printer's attribute work: building its set, copying it into a
// response (quick and full copy), one refresh against the Avahi daemon; and,
// beside them, cupsd answering Get-Printer-Attributes for a test queue.
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include "airprint/printer.h"
#include "data/data_test_support.h"
#include "data/media.h"
#include "data/printer.h"
#include "platform/dnssd/dnssd_support.h"

using pressbridge::smart_ptr;
using pressbridge::airprint::object;
using pressbridge::airprint::printer;

namespace {

// A stored printer with ten enabled stationery sizes: 190 media collections.
int64_t storedPrinter(bool enabled) {
  pbtest::useTemporaryFolders();
  pressbridge::model::manager::instance();
  smart_ptr<pressbridge::model::printer> row(new pressbridge::model::printer());
  row->uuid = enabled ? "bench-announced" : "bench-quiet";
  row->setName(pressbridge::ustring("Bench"));
  row->setDisplayName("pb-bench-" + std::to_string(getpid()) + (enabled ? "-a" : "-q"));
  row->setMake(pressbridge::ustring("Acme"));
  row->setModel(pressbridge::ustring("Laser 1"));
  row->enabled = enabled;
  row->media.clear();
  for (int i = 0; i < 10; ++i) {
    pressbridge::model::media_ptr m(new pressbridge::model::media(
        "custom_bench" + std::to_string(i) + "_100x" + std::to_string(100 + i) + "mm", "Bench", 0, 0, 10000,
        10000 + 100 * i));
    row->media.push_back(m);
  }
  row->save();
  return row->oid;
}

smart_ptr<printer> quietPrinter() {
  static smart_ptr<printer> p = [] {
    smart_ptr<printer> made(new printer(storedPrinter(false)));
    made->setupAttributes();
    return made;
  }();
  return p;
}

void BM_setupAttributes(benchmark::State& state) {
  smart_ptr<printer> p = quietPrinter();
  for (auto _ : state) benchmark::DoNotOptimize(p->setupAttributes());
  state.counters["collections"] = ippGetCount(ippFindAttribute(p->attributeSet, "media-col-database", IPP_TAG_ZERO));
}
BENCHMARK(BM_setupAttributes)->Unit(benchmark::kMicrosecond);

// Every attribute into a response, as Get-Printer-Attributes without a
// requested list asks; quick copy shares the set's texts.
void BM_copyIntoResponse(benchmark::State& state) {
  smart_ptr<printer> p = quietPrinter();
  const int mode = state.range(0) ? object::quickCopy : 0;
  for (auto _ : state) {
    ipp_t* response = ippNew();
    object::copyAttributes(p.get(), nullptr, response, mode);
    ippDelete(response);
  }
  state.SetLabel(state.range(0) ? "quick copy" : "full copy");
}
BENCHMARK(BM_copyIntoResponse)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_getAttributes(benchmark::State& state) {
  smart_ptr<printer> p = quietPrinter();
  for (auto _ : state) {
    ipp_t* response = ippNew();
    p->getAttributes(nullptr, response);
    ippDelete(response);
  }
  state.SetLabel("quick copy and the dynamic attributes (reads the row)");
}
BENCHMARK(BM_getAttributes)->Unit(benchmark::kMicrosecond);

// New set, withdrawal and announcement through the Avahi daemon.
void BM_refresh(benchmark::State& state) {
  const std::string why = dnssdtest::whyNotLoopbackOnly();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  smart_ptr<printer> p(new printer(storedPrinter(true)));
  p->setupAttributes();
  for (auto _ : state) p->refresh();
  if (p->dnsService == nullptr) state.SkipWithError("not announced");
}
BENCHMARK(BM_refresh)->Unit(benchmark::kMillisecond)->Iterations(50);

// The peer: cupsd's answer to Get-Printer-Attributes (all attributes) for a
// test queue, over its local socket.
void BM_cupsdGetPrinterAttributes(benchmark::State& state) {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000,
                              nullptr);
  if (http == nullptr) {
    state.SkipWithError("cupsd does not answer");
    return;
  }
  for (auto _ : state) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/printers/pressbridge-mono");
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
      state.SkipWithError("no answer for pressbridge-mono (scripts/test-services makes it)");
      ippDelete(response);
      break;
    }
    ippDelete(response);
  }
  httpClose(http);
}
BENCHMARK(BM_cupsdGetPrinterAttributes)->Unit(benchmark::kMicrosecond);

}  // namespace
