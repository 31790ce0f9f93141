// Any bytes as what a desktop program's link sends the service: the
// netstring reader delivers whole JSON messages or closes the link, never
// reads past its buffer, and lets go of the connection at the end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include "core/jsonrpc.h"
#include "core/log.h"
#include "core/runloop.h"
#include "socket_peer.h"

namespace {

using pressbridge::smart_ptr;
namespace jsonrpc = pressbridge::jsonrpc;

// Takes every request and answers it, as the service's methods do.
class echo : public jsonrpc::connection::delegate {
 public:
  void handleRequest(smart_ptr<jsonrpc::connection>&, Json::Value& message, jsonrpc::reply_callback reply) override {
    Json::Value answer(Json::objectValue);
    answer["id"] = message["id"];
    answer["result"] = 0;
    reply(answer);
  }
};

echo requests;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pressbridge::log::setLevel(0);
  pressbridge::runloop::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int serviceEnd = -1;
  const int peer = fuzzpeer::socketPair(serviceEnd);
  smart_ptr<pressbridge::socket> accepted(new pressbridge::socket(serviceEnd));
  accepted->addressText = "127.0.0.1";
  accepted->delegate = &requests;
  bool closed = false;
  smart_ptr<jsonrpc::connection> link(
      new jsonrpc::connection(*accepted, [&closed](smart_ptr<pressbridge::socket>&) { closed = true; }));
  accepted = nullptr;
  // The bytes arrive in pieces whose sizes the input's first byte sets.
  const size_t piece = size > 0 ? size_t(data[0]) * 37 + 1 : 1;
  if (!fuzzpeer::sendUntilClosed(peer, data, size, piece, closed)) {
    fprintf(stderr, "the link was still open 10 s after the peer's last byte\n");
    abort();
  }
  fuzzpeer::drain(peer);
  ::close(peer);
  link = nullptr;
  for (int i = 0; i < 3; ++i) pressbridge::runloop::instance()->run(0);
  return 0;
}
