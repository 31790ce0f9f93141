// JSON-RPC round trips per second over a loopback connection: the desktop
// program's end sends a request, the service's end answers, the run loop
// delivers both.
#include <benchmark/benchmark.h>
#include "core/jsonrpc.h"
#include "core/net_fixture.h"

namespace jsonrpc = pressbridge::jsonrpc;
using pressbridge::smart_ptr;

namespace {

// The service's end answers every request at once.
struct echo : jsonrpc::connection::delegate {
  void handleRequest(smart_ptr<jsonrpc::connection>&, Json::Value& message, jsonrpc::reply_callback reply) override {
    Json::Value result(Json::objectValue);
    result["id"] = message["id"];
    result["result"]["code"] = 0;
    reply(result);
  }
};

// A connection without a delegate drops what it receives, answers included.
struct listener_side : jsonrpc::connection::delegate {
  void handleRequest(smart_ptr<jsonrpc::connection>&, Json::Value&, jsonrpc::reply_callback) override {}
};

void BM_JsonRpcRoundTrip(benchmark::State& state) {
  net_fixture::listener l;
  echo service;
  listener_side desktop;
  smart_ptr<jsonrpc::connection> client = new jsonrpc::connection();
  static_cast<pressbridge::socket&>(*client).delegate = &desktop;
  client->connect(reinterpret_cast<const sockaddr*>(&l.bound), l.boundLength);
  pressbridge::runloop::instance()->registerSource(client, pressbridge::runloop::event_read,
                                                   jsonrpc::connection::dataNotification, client.get());
  smart_ptr<pressbridge::socket> accepted = l.socket->accept();
  accepted->delegate = &service;
  jsonrpc::manager::instance.adopt(*accepted, "2:{}", 4, nullptr);
  smart_ptr<jsonrpc::connection> server = jsonrpc::connections.back();

  long trips = 0;
  bool answered = false;
  for (auto _ : state) {
    answered = false;
    Json::Value request(Json::objectValue);
    request["jsonrpc"] = "2.0";
    request["method"] = "attributes";
    client->sendRequest(request, [&](Json::Value& reply) { answered = reply.isMember("result"); });
    if (!net_fixture::runUntil([&] { return answered; }, 5000)) {
      state.SkipWithError("no answer");
      break;
    }
    ++trips;
  }
  state.SetItemsProcessed(trips);
  client->disconnect();
  server->disconnect();
}
BENCHMARK(BM_JsonRpcRoundTrip);

}  // namespace
