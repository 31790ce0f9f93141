// HTTP requests parsed per second: the bare http-parser against the same
// bytes through pressbridge::http::object (its callbacks, headers and
// messages), and through a whole read of a loopback connection.
#include <benchmark/benchmark.h>
#include <string>
#include "core/http.h"
#include "core/net_fixture.h"

namespace http = pressbridge::http;
using pressbridge::smart_ptr;

namespace {

// Used both to build the buffer and to count items in runHttpObject, so the two stay in step when
// it changes.
constexpr int requestsPerBuffer = 8;

// Joins the requests without a gap, as a client that pipelines them would. Content-Length must
// match the 32 body bytes; otherwise the parser would look for the next request line in the wrong
// place.
std::string requests() {
  const std::string one =
      "POST /printer/0b7f3c2e-8a44-4b1e-9d1c-2f5a6b7c8d9e HTTP/1.1\r\n"
      "Host: printer.local:6631\r\n"
      "User-Agent: CUPS/2.4 IPP/2.0\r\n"
      "Content-Type: application/ipp\r\n"
      "Accept-Encoding: gzip, deflate, identity\r\n"
      "Date: Tue, 16 Dec 2025 10:00:00 GMT\r\n"
      "Content-Length: 32\r\n"
      "\r\n"
      "0123456789abcdef0123456789abcdef";
  std::string all;
  for (int i = 0; i < requestsPerBuffer; ++i) all += one;
  return all;
}

// Supplies a plain message and leaves the other hooks empty, so the figures hold the cost of
// http::object and not of handling a request.
class bench_server : public http::server {
 public:
  using http::server::server;
  smart_ptr<http::message> createMessage() override { return new http::message(); }
  void requestWillBegin(smart_ptr<http::message>&) override {}
  void requestHeadersWereReceived(smart_ptr<http::message>&) override {}
  void requestBodyWasReceived(smart_ptr<http::message>&) override {}
  void requestWasReceived(smart_ptr<http::message>&) override {}
  void responseWasSent(smart_ptr<http::message>&) override {}
};

// data points to the counter in BM_BareParser. The result must be 0, because http-parser stops
// with an error on another value from this callback.
int countMessage(http_parser* parser) {
  ++*static_cast<long*>(parser->data);
  return 0;
}

void BM_BareParser(benchmark::State& state) {
  const std::string bytes = requests();
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_complete = countMessage;
  http_parser parser;
  // Initialised once and kept across iterations. This works because the buffer ends exactly where
  // a message ends, so the next pass begins at a request line.
  http_parser_init(&parser, HTTP_REQUEST);
  long messages = 0;
  parser.data = &messages;
  for (auto _ : state) {
    size_t used = http_parser_execute(&parser, &settings, bytes.data(), bytes.size());
    // http-parser stops early on an error, so a smaller count means a failed parse.
    if (used != bytes.size()) state.SkipWithError("parse failed");
  }
  // The callback counts messages, not buffers: 100 iterations give 800 items.
  state.SetItemsProcessed(messages);
}
BENCHMARK(BM_BareParser);

// One connection object over a loopback pair; `feed` hands it one buffer of
// requests per iteration.
template <class Feed>
void runHttpObject(benchmark::State& state, Feed feed) {
  const std::string bytes = requests();
  net_fixture::listener l;
  net_fixture::pair p(l);
  smart_ptr<bench_server> server = new bench_server(*p.server, nullptr);
  long messages = 0;
  for (auto _ : state) {
    feed(p, server, bytes);
    messages += requestsPerBuffer;
  }
  state.SetItemsProcessed(messages);
  server->disconnect();
}

void BM_HttpObject(benchmark::State& state) {
  runHttpObject(state, [&state](net_fixture::pair&, smart_ptr<bench_server>& server, const std::string& bytes) {
    // Feeds the object's own parser and callbacks directly, without the socket, so the difference
    // from BM_BareParser is the work in those callbacks.
    size_t used = http_parser_execute(&server->parser, &server->parserSettings, bytes.data(), bytes.size());
    if (used != bytes.size()) state.SkipWithError("parse failed");
  });
}
BENCHMARK(BM_HttpObject);

// The same bytes written to a loopback connection and read by the object.
void BM_HttpObjectLoopbackRead(benchmark::State& state) {
  runHttpObject(state, [](net_fixture::pair& p, smart_ptr<bench_server>& server, const std::string& bytes) {
    p.write(bytes);
    // Called directly after the write, in place of the run loop, so waiting for an event is not
    // part of the figure.
    http::object::dataNotification(server, pressbridge::runloop::event_read, server.get());
  });
}
BENCHMARK(BM_HttpObjectLoopbackRead);

}  // namespace
