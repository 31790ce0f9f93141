// The details page: showing another printer (texts and rows rebuilt) and
// entering and leaving edit mode, for printers with the eleven built-in
// papers and with 200. Run with QT_QPA_PLATFORM=offscreen under the
// service lock (it listens on port 6631).
#include <QTimer>

#include <benchmark/benchmark.h>

#include "client/CPressbridgeDlg.h"
#include "tests/client/details_support.h"
#include "tests/client/desktop_support.h"

using namespace detailstest;

namespace {

// Builds on colorPrinter() but replaces its papers, so the number of paper rows depends on count
// alone. Each paper gets its own name and size: with count 11 they run from "paper 0" at 10000 by
// 20000 to "paper 10" at 10010 by 20010.
smart_ptr<model::printer> withPapers(int count) {
  auto p = colorPrinter();
  p->media.clear();
  for (int i = 0; i < count; ++i) {
    const std::string name = "paper " + std::to_string(i);
    p->media.push_back(paper(name.c_str(), name.c_str(), 10000 + i, 20000 + i));
  }
  return p;
}

template <class F>
void insidePage(benchmark::State& state, F body) {
  desktoptest::makeSandbox("details-bench");
  theApp.WriteProfileInt(L"Preferences", L"StartMinimized", 1);
  desktoptest::peer service;
  auto* window = new CPressbridgeDlg();
  theApp.m_pMainWnd = window;
  // Queued before DoModal, so it fires inside the modal loop. The captures by reference hold
  // because DoModal keeps this frame alive until the quit message.
  QTimer::singleShot(0, [&] {
    if (service.accept() && service.openSession() && desktoptest::waitFor([&] { return !window->connecting; }, 3000))
      body(window->generalPage);
    else
      state.SkipWithError("no connected window");
    // Reached on both branches; without it DoModal would not return after a failed connection.
    PostQuitMessage(0);
  });
  window->DoModal();
  theApp.m_pMainWnd = nullptr;
}

void showAnotherPrinter(benchmark::State& state) {
  const int papers = static_cast<int>(state.range(0));
  insidePage(state, [&](CGeneralSettings& page) {
    // Two separate objects with equal contents. The index goes 1, 0, 1, 0, so each call hands over
    // a different object from the call before.
    smart_ptr<model::printer> printers[2] = {withPapers(papers), withPapers(papers)};
    int next = 0;
    for (auto _ : state) page.setPrinter(printers[next ^= 1]);
  });
  // Counts the papers plus four further rows per call, so 11 papers make 15 rows an iteration.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * (papers + 4),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(showAnotherPrinter)->Arg(11)->Arg(200)->Unit(benchmark::kMicrosecond);

void beginAndCancelEdit(benchmark::State& state) {
  const int papers = static_cast<int>(state.range(0));
  insidePage(state, [&](CGeneralSettings& page) {
    page.setPrinter(withPapers(papers));
    for (auto _ : state) {
      // Begin and cancel stay paired, so the next iteration starts outside edit mode again.
      page.beginEdit();
      page.cancelEdit();
    }
  });
}
BENCHMARK(beginAndCancelEdit)->Arg(11)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
