// The desktop program's side of the JSON-RPC link to the service: the
// service's methods as requests, and what the service sends on its own
// turned into calls of a delegate.
#pragma once
#include <map>
#include <string>
#include <json/json.h>
#include "core/jsonrpc.h"
#include "service/server.h"

namespace pressbridge {

class server_stub : public server, public jsonrpc::connection, public jsonrpc::connection::delegate {
 public:
  server_stub();

  void authenticate(const std::string& ownerName, result_callback done) override;
  void updatePrinter(smart_ptr<model::printer> printer, result_callback done) override;
  void removePrinter(smart_ptr<model::printer> printer, result_callback done) override;
  void attributes(value_callback done) override;
  void saveAttributes(const Json::Value& attributes, result_callback done) override;
  void observe(bool flag, result_callback done) override;

  // Connects, checks that the listener is the service's (root's) or this
  // account's own, and registers with the run loop; 0 on success.
  int connect(const sockaddr* address, int length) override;
  void handleRequest(smart_ptr<jsonrpc::connection>& connection, Json::Value& message,
                     jsonrpc::reply_callback reply) override;

  // A reply's code: error.code, else result[0]; members of another type
  // count as absent. Never throws.
  static int replyCode(const Json::Value& reply);

  // Why the job of this uuid could not be performed: goes with its
  // outcome to the service, which tells the phone.
  void noteFailure(const std::string& jobUUID, const std::string& reason);

  server::delegate* serverDelegate = nullptr;

  // Counts connects: a print outcome goes back on the link that asked for
  // it, or, when that link has closed, as a "printEnded" report on a later
  // one, by the job's uuid.
  unsigned linkNumber = 0;
  struct outcome {
    int error = 0, state = 0, platformJobID = 0;
    std::string reason;
    bool ended = false;  // false: still under way
  };
  // Jobs of closed links: under way, or ended and not yet reported.
  std::map<std::string, outcome> unreported;

 private:
  void request(const char* method, Json::Value* params, jsonrpc::reply_callback done);
  void report(const std::string& jobUUID);
  void reportAll();
  // Jobs started on the current link and not yet ended, by uuid.
  std::map<std::string, unsigned> underWay;
  std::map<std::string, std::string> reasons;
};

}  // namespace pressbridge
