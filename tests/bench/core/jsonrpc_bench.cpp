// JSON-RPC round trips per second over a loopback connection: the desktop
// program's end sends a request, the service's end answers, the run loop
// delivers both.
#include <benchmark/benchmark.h>
#include "core/jsonrpc.h"
#include "core/net_fixture.h"

namespace jsonrpc = pressbridge::jsonrpc;
using pressbridge::smart_ptr;

namespace {

struct echo : jsonrpc::connection::delegate {
  void handleRequest(smart_ptr<jsonrpc::connection>&, Json::Value& message, jsonrpc::reply_callback reply) override {
    fprintf(stderr, "echo\n");
    Json::Value result(Json::objectValue);
    result["id"] = message["id"];
    result["result"]["code"] = 0;
    reply(result);
  }
};

void BM_JsonRpcRoundTrip(benchmark::State& state) {
  net_fixture::listener l;
  echo service;
  smart_ptr<jsonrpc::connection> client = new jsonrpc::connection();
  client->connect(reinterpret_cast<const sockaddr*>(&l.bound), l.boundLength);
  pressbridge::runloop::instance()->registerSource(client, pressbridge::runloop::event_read,
                                                   jsonrpc::connection::dataNotification, client.get());
  smart_ptr<pressbridge::socket> accepted = l.socket->accept();
  accepted->delegate = &service;
  jsonrpc::manager::instance.adopt(*accepted, "2:{}", 4, nullptr);
  smart_ptr<jsonrpc::connection> server = jsonrpc::connections.back();

  long trips = 0;
  for (auto _ : state) {
    bool answered = false;
    Json::Value request(Json::objectValue);
    request["jsonrpc"] = "2.0";
    request["method"] = "attributes";
    client->sendRequest(request, [&](Json::Value&) { answered = true; });
    if (!net_fixture::runUntil([&] { return answered; }, 5000)) {
      { char b[100]; int n = client->recv(b, 100, MSG_PEEK); fprintf(stderr, "buffered %zu peek %d err %d sock %d\n", client->bufferEnd, n, WSAGetLastError(), client->sock); }
      state.SkipWithError("no answer");
      break;
    }
    ++trips;
  }
  state.SetItemsProcessed(trips);
  fprintf(stderr, "pending %zu trips %ld nextId %d\n", client->pending.size(), trips, client->nextId);
  client->disconnect();
  server->disconnect();
}
BENCHMARK(BM_JsonRpcRoundTrip);

}  // namespace
