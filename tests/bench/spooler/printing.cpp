// Printing throughput: PDF pages drawn onto a printer device context (beside
// poppler-utils' own PDF-to-PDF rendering), 12-megapixel JPEGs through the
// image module, and a one-page PDF from the spooler's print to its
// completion (beside a plain lp submission to cupsd). Needs the test
// printers; run it under the services lock.
#include <benchmark/benchmark.h>
#include <windows.h>
#include <stdlib.h>
#include "airprint/spooler/spooler_win32.h"
#include "airprint/spooler/fixtures.h"
#include "core/runloop.h"
#include "kernel32/module.h"

using namespace pressbridge;

namespace {

const wchar_t* const queue = L"pressbridge-color";

fixtures::folder& docs() {
  static fixtures::folder* f = [] {
    auto* folder = new fixtures::folder("bench-printing");
    fixtures::makePdf(folder->file("twenty.pdf"), 20, 595.276, 841.89);
    fixtures::makePdf(folder->file("one.pdf"), 1, 612, 792);
    fixtures::makeJpeg(folder->file("12mp.jpg"), 4000, 3000);
    setenv("PB_COMMON_APPDATA", folder->path.c_str(), 1);
    return folder;
  }();
  return *f;
}

// A document on the queue that is cancelled, not printed.
HDC openDocument() {
  HDC dc = CreateDCW(L"WINSPOOL", queue, nullptr, nullptr);
  DOCINFOW info{sizeof(DOCINFOW), L"bench", nullptr, nullptr, 0};
  if (!dc || StartDocW(dc, &info) <= 0) return nullptr;
  return dc;
}

void closeDocument(HDC dc) {
  AbortDoc(dc);
  DeleteDC(dc);
}

void BM_PdfPrintToDC2_20Pages(benchmark::State& state) {
  const std::wstring path = fromUTF8(docs().file("twenty.pdf"));
  for (auto _ : state) {
    state.PauseTiming();
    HDC dc = openDocument();
    state.ResumeTiming();
    PDFHandle pdf = nullptr;
    if (!dc || pdfLoadFileW(&pdf, path.c_str()) != 0 || pdfPrintToDC2(pdf, dc) != 0) state.SkipWithError("print failed");
    pdfFree(pdf);
    state.PauseTiming();
    if (dc) closeDocument(dc);
    state.ResumeTiming();
  }
  state.counters["pages/s"] = benchmark::Counter(20.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfPrintToDC2_20Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: poppler-utils rendering the same 20 pages into a PDF.
void BM_Pdftocairo_20Pages(benchmark::State& state) {
  const std::string command = "pdftocairo -pdf " + docs().file("twenty.pdf") + " " + docs().file("out.pdf");
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("pdftocairo failed");
  state.counters["pages/s"] = benchmark::Counter(20.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pdftocairo_20Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jpeg12MegapixelThroughModule(benchmark::State& state) {
  // The module as the renderer loads it, beside the program.
  static ImageLibrary lib;
  if (lib.loadFailed) lib.load(fromUTF8(pb::programFolder()) + QUICKPDF_MODULE_NAME);
  if (lib.loadFailed) {
    state.SkipWithError("no image module");
    return;
  }
  const std::wstring path = fromUTF8(docs().file("12mp.jpg"));
  for (auto _ : state) {
    state.PauseTiming();
    HDC dc = openDocument();
    state.ResumeTiming();
    const int id = lib.instance;
    bool ok = dc && lib.newDocument(id) && lib.addImageFromFile(id, path.c_str(), 0);
    const int w = lib.imageWidth(id), h = lib.imageHeight(id);
    ok = ok && lib.setPageDimensions(id, w, h) && lib.drawImage(id, 0, h, w, h) && StartPage(dc) > 0;
    const int dpi = std::max(1, int(GetDeviceCaps(dc, HORZRES) * 72.0 / lib.pageWidth(id)));
    ok = ok && lib.renderPageToDC(id, dpi, 1, dc) && EndPage(dc) > 0;
    if (!ok) state.SkipWithError("render failed");
    state.PauseTiming();
    if (dc) closeDocument(dc);
    state.ResumeTiming();
  }
  state.counters["images/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Jpeg12MegapixelThroughModule)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrintToCompletion_OnePagePdf(benchmark::State& state) {
  spooler_impl& s = spooler_impl::instance();
  smart_ptr<model::printer> p(new model::printer());
  p->setName(ustring("pressbridge-color"));
  p->action = model::actionPrint;
  for (auto _ : state) {
    smart_ptr<model::job> j(new model::job());
    j->setFilename(ustring(docs().file("one.pdf")));
    j->setFormat(ustring("application/pdf"));
    int result = -2;
    s.print(p, j, [&](int e, int st, int id) { result = st; });
    fixtures::runUntil([&] { return result != -2; });
    if (result != 5) state.SkipWithError("print failed");
  }
}
BENCHMARK(BM_PrintToCompletion_OnePagePdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peer: lp handing the same file to cupsd.
void BM_LpSubmit_OnePagePdf(benchmark::State& state) {
  const std::string command = "lp -d pressbridge-color -t bench-lp " + docs().file("one.pdf") + " >/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("lp failed");
}
BENCHMARK(BM_LpSubmit_OnePagePdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
