// The printer list against the real service, with 200 printers that a
// second client published: observe until the list is painted, one
// notification until its row is redrawn, program start until an observer
// sees its "Open On My PC", and rows drawn per second. Run with
// QT_QPA_PLATFORM=offscreen under the service lock.
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "client/CPressbridgeApp.h"
#include "client/CPressbridgeDlg.h"
#include "core/jsonrpc.h"
#include "data/printer.h"
#include "integration/service_process.h"
#include "tests/bench/client/window_support.h"
#include "tests/client/desktop_support.h"

using benchwindow::insideWindow;
using benchwindow::service;
using desktoptest::waitFor;
using clock_type = std::chrono::steady_clock;

namespace {

// A second desktop client on the link: publishes and observes.
class linkClient {
 public:
  linkClient() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6631);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Made non-blocking only after connect, which may therefore wait for the connection. From here
    // on send and recv return at once, and waitFor does the retrying.
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~linkClient() { ::close(fd); }
  // Writes the message as one netstring around single-line JSON. A non-blocking send may take only
  // part of the bytes, so sent survives between polls and the next try continues from there; a
  // failed try leaves it unchanged.
  void send(const Json::Value& m) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const std::string bytes = pressbridge::jsonrpc::toNetstring(Json::writeString(w, m) + "\n");
    size_t sent = 0;
    waitFor([&] {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      return sent == bytes.size();
    }, 10000);
  }
  void request(const char* method, Json::Value params) {
    Json::Value m;
    m["jsonrpc"] = "2.0";
    // Ids count up from 1 for each client, and publisher() relies on that to know which answer
    // belongs to which request.
    m["id"] = ++id;
    m["method"] = method;
    m["params"] = params;
    send(m);
  }
  // Reads messages until one passes the test.
  bool until(const std::function<bool(const Json::Value&)>& match, int ms = 10000) {
    return waitFor([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) input.append(buffer, static_cast<size_t>(n));
      // One read can bring several messages or half of one. Complete ones are taken off the front
      // in turn, and a partial one stays in input for the next poll.
      for (;;) {
        size_t colon = input.find(':');
        if (colon == std::string::npos) return false;
        size_t length = std::stoul(input.substr(0, colon));
        // The digits before the colon, the colon, the payload and the closing comma must all be
        // there. For "5:hello," the colon is at 1, so 1 + 5 + 2 = 8 bytes are needed.
        if (input.size() < colon + length + 2) return false;
        Json::Value m;
        Json::Reader().parse(input.substr(colon + 1, length), m);
        // Erased before the test, so messages that don't match are dropped for good. Those behind
        // a match stay in input for the next call.
        input.erase(0, colon + length + 2);
        if (match(m)) return true;
      }
    }, ms);
  }
  bool connected = false;

 private:
  int fd = -1;
  int id = 0;
  std::string input;
};

Json::Value one(const Json::Value& v) {
  Json::Value a(Json::arrayValue);
  a.append(v);
  return a;
}

// The uuid depends on i alone, so publishing the same i with another name changes that printer
// instead of adding one. The rename benchmark does this with 5, and waits for a cell that holds
// the bare name without the bytes put in front here.
Json::Value published(int i, const std::string& name) {
  Json::Value p;
  p["uuid"] = "bench-" + std::to_string(i);
  p["displayName"] = "\xEE\x80\x8C" + name;
  p["location"] = "Floor " + std::to_string(i % 7);
  p["action"] = 0;
  p["enabled"] = true;
  p["exists"] = true;
  return p;
}

// The 200 printers of a second client, published once.
linkClient& publisher() {
  // Set up on the first call and shared by the later benchmarks. The client is never deleted, so
  // its connection stays open between them. The service is started first because the constructor
  // connects at once.
  static linkClient* c = [] {
    service();
    auto* made = new linkClient();
    made->request("authenticate", one("bench"));
    for (int i = 0; i < 200; ++i) made->request("updatePrinter", one(published(i, "Printer " + std::to_string(1000 + i))));
    // "authenticate" takes id 1 and the 200 updates take 2 to 201, so this is the answer to the
    // last update; "observe" is then 202. Adding a request above shifts both numbers.
    made->until([](const Json::Value& m) { return m["id"] == 201; });
    made->request("observe", one(true));
    made->until([](const Json::Value& m) { return m["id"] == 202; });
    return made;
  }();
  return *c;
}

QTreeWidget* tree(CPressbridgeDlg& w) { return static_cast<QTreeWidget*>(w.printerList.widget()); }

void BM_observeUntilListPainted(benchmark::State& state) {
  publisher();
  insideWindow([&](CPressbridgeDlg& window) {
    // Waits for at least 200 rows, so further rows in the list do no harm. This happens before the
    // timed loop, which then measures a filled list.
    if (!waitFor([&] { return !window.connecting && window.printerList.GetItemCount() >= 200; }, 10000)) {
      state.SkipWithError("no rows");
      return;
    }
    for (auto _ : state) {
      auto start = clock_type::now();
      bool answered = false;
      window.observe(true, [&](int) { answered = true; });
      waitFor([&] { return answered; }, 10000);
      // grab() renders the viewport before it returns, which puts the painting inside the measured
      // time instead of leaving it to a later paint event.
      tree(window)->viewport()->grab();
      state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
  });
}
BENCHMARK(BM_observeUntilListPainted)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_notificationUntilRowRedrawn(benchmark::State& state) {
  linkClient& other = publisher();
  insideWindow([&](CPressbridgeDlg& window) {
    if (!waitFor([&] { return !window.connecting && window.printerList.GetItemCount() >= 200; }, 10000)) {
      state.SkipWithError("no rows");
      return;
    }
    // Looked up once and reused for every rename, so the measurement depends on the row keeping
    // its place when its name changes.
    const int row = window.printerList.findItem("bench-5");
    int n = 0;
    for (auto _ : state) {
      // A fresh name each time; with a repeated one the wait below could end on the old text
      // before the notification came.
      const std::wstring name = L"Renamed " + std::to_wstring(++n);
      auto start = clock_type::now();
      other.request("updatePrinter", one(published(5, pressbridge::ustring(name).utf8())));
      waitFor([&] { return window.printerList.GetItemText(row, 2) == name; }, 10000);
      // Only the rectangle of the renamed row is rendered, not the whole list.
      tree(window)->viewport()->grab(tree(window)->visualItemRect(tree(window)->topLevelItem(row)));
      state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
  });
}
BENCHMARK(BM_notificationUntilRowRedrawn)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_rowsDrawnPerSecond(benchmark::State& state) {
  publisher();
  insideWindow([&](CPressbridgeDlg& window) {
    if (!waitFor([&] { return !window.connecting && window.printerList.GetItemCount() >= 200; }, 10000)) {
      state.SkipWithError("no rows");
      return;
    }
    QTreeWidget* t = tree(window);
    // The extra row stands for one cut off at the bottom edge: a viewport 480 high with rows of 20
    // counts 25. The max keeps a row height of 0 from dividing by zero.
    const int rows = t->viewport()->height() / std::max(1, window.printerList.rowHeight()) + 1;
    for (auto _ : state) t->viewport()->grab();
    state.SetItemsProcessed(state.iterations() * rows);
  });
}
BENCHMARK(BM_rowsDrawnPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_startUntilObserverSeesOpenOnMyPC(benchmark::State& state) {
  linkClient& observer = publisher();
  for (auto _ : state) {
    // A first start: an empty table and the defaults still to make.
    auto rows = pressbridge::model::printer::all();
    // Repeated in each iteration along with the setting below, since the start before it has made
    // its printers.
    for (pressbridge::smart_ptr<pressbridge::model::printer> p = rows.current(); p; p = rows.next()) p->remove();
    theApp.WriteProfileInt(L"Preferences", L"SetupPrinters", 1);
    auto start = clock_type::now();
    bool seen = false;
    insideWindow([&](CPressbridgeDlg&) {
      seen = observer.until([](const Json::Value& m) {
        // Answers have no method and are passed over. In a notification the first parameter is the
        // list of printers, of which one match is enough.
        if (m["method"] != "printersWereUpdated") return false;
        for (const Json::Value& p : m["params"][0u])
          if (p["displayName"].asString().find("Open On My PC @ ") != std::string::npos) return true;
        return false;
      });
      // Taken inside the body, so closing the window is not counted.
      state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    });
    // A time is also recorded when the wait runs out, so the error is what marks such a run as
    // failed.
    if (!seen) state.SkipWithError("not seen");
  }
}
BENCHMARK(BM_startUntilObserverSeesOpenOnMyPC)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
