// Replies are decoded without trusting their shape: a member of the wrong
// type is treated as absent, so no peer can throw through the run loop.
#include "client/server_stub.h"

#include <iphlpapi.h>
#include <unistd.h>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/runloop.h"

namespace pressbridge {

namespace {
const char* const connectName = "pressbridge::server_stub::connect";

// Numbers outside the range of int give the fallback: 2147483648 fits an unsigned but is above
// 0x7FFFFFFF. So do strings, objects and null.
int integerOr(const Json::Value& v, int fallback) {
  if (v.isInt()) return v.asInt();
  if (v.isUInt() && v.asUInt() <= 0x7FFFFFFFu) return static_cast<int>(v.asUInt());
  return fallback;
}

// The type is tested first because find may only be used on an object or null. The result refers
// into the given object or to a shared null value, so it must not outlive the object.
const Json::Value& member(const Json::Value& object, const char* name) {
  static const Json::Value none;
  if (!object.isObject()) return none;
  const Json::Value* found = object.find(name, name + std::strlen(name));
  return found ? *found : none;
}

// A short array reads as if it were filled up with nulls, so callers can ask for optional
// parameters without checking the size.
const Json::Value& element(const Json::Value& array, unsigned index) {
  static const Json::Value none;
  if (!array.isArray() || index >= array.size()) return none;
  return array[index];
}
}  // namespace

// The object is its own delegate, which is how incoming requests reach handleRequest. The field is
// reached through a socket pointer because delegate is also the name of a nested type in the other
// bases.
server_stub::server_stub() {
  socket* self = static_cast<jsonrpc::connection*>(this);
  self->delegate = static_cast<jsonrpc::connection::delegate*>(this);
}

// For example, a null error with result [7] gives 7, an error whose code is the string "5" gives
// -1, and a reply with neither member gives 0.
int server_stub::replyCode(const Json::Value& reply) {
  const Json::Value& error = member(reply, "error");
  if (error.isNull()) return integerOr(element(member(reply, "result"), 0), 0);
  return integerOr(member(error, "code"), -1);
}

// The parameters are copied into the message, so callers may pass a local value. With a null
// pointer the message has no "params" member at all.
void server_stub::request(const char* method, Json::Value* params, jsonrpc::reply_callback done) {
  Json::Value message(Json::objectValue);
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (params) message["params"] = *params;
  sendRequest(message, std::move(done));
}

void server_stub::authenticate(const std::string& ownerName, result_callback done) {
  Json::Value params(Json::arrayValue);
  params.append(ownerName);
  // The callback is copied into the lambda because the reply may come after this method has
  // returned. The other calls that need only a code work the same way.
  request("authenticate", &params, [done](Json::Value& reply) { done(replyCode(reply)); });
}

void server_stub::updatePrinter(smart_ptr<model::printer> printer, result_callback done) {
  Json::Value json(Json::objectValue), params(Json::arrayValue);
  printer->toJSON(json);
  params.append(json);
  request("updatePrinter", &params, [done](Json::Value& reply) { done(replyCode(reply)); });
}

void server_stub::removePrinter(smart_ptr<model::printer> printer, result_callback done) {
  Json::Value json(Json::objectValue), params(Json::arrayValue);
  printer->toJSON(json);
  params.append(json);
  request("removePrinter", &params, [done](Json::Value& reply) { done(replyCode(reply)); });
}

// The result is an array of code and value: [0, {"a": 1}] calls done with 0 and the object. After
// an error the value stays null.
void server_stub::attributes(value_callback done) {
  request("attributes", nullptr, [done](Json::Value& reply) {
    Json::Value value;
    if (member(reply, "error").isNull()) value = element(member(reply, "result"), 1);
    done(replyCode(reply), value);
  });
}

void server_stub::saveAttributes(const Json::Value& attributes, result_callback done) {
  Json::Value params(Json::arrayValue);
  params.append(attributes);
  request("saveAttributes", &params, [done](Json::Value& reply) { done(replyCode(reply)); });
}

void server_stub::observe(bool flag, result_callback done) {
  Json::Value params(Json::arrayValue);
  params.append(flag);
  request("observe", &params, [done](Json::Value& reply) { done(replyCode(reply)); });
}

int server_stub::connect(const sockaddr* address, int length) {
  int rc = socket::connect(address, length);
  if (rc != 0) {
    // A fresh socket for the next attempt.
    if (sock != INVALID_SOCKET) ::close(static_cast<int>(sock));
    sock = INVALID_SOCKET;
    return rc;
  }
  // The address must fit: length may not exceed the size of peerAddress.
  std::memset(&peerAddress, 0, sizeof peerAddress);
  std::memcpy(&peerAddress, address, static_cast<size_t>(length));
  peerAddressLength = length;
  // Anyone may listen on the port while the service is down: only the
  // service (root) or a program of this account is spoken to.
  findPeerAccount();
  // A connection the service has not taken from its queue yet has no owner
  // of its own: the listener's account answers for it.
  ULONG listenerUid = 0;
  // A peerUid of -1 means that no owner was found. If the listener lookup fails too, it stays -1,
  // which matches neither root nor this account, so the test below refuses the connection.
  if (peerUid == -1 && PbGetTcpListenerAccount(address, &listenerUid) == NO_ERROR) peerUid = listenerUid;
  if (peerUid != 0 && peerUid != static_cast<long long>(getuid())) {
    PB_LOG(log::error, connectName, "the listener on the service port belongs to account %lld: not the service",
           peerUid);
    ::close(static_cast<int>(sock));
    sock = INVALID_SOCKET;
    return -1;
  }
  // Registered only after the account check, so the run loop never reads from a refused listener.
  runloop::instance()->registerSource(smart_ptr<socket>(static_cast<jsonrpc::connection*>(this)),
                                      runloop::event_read, jsonrpc::connection::dataNotification,
                                      static_cast<jsonrpc::connection*>(this));
  // Counted up before the loop, so that jobs taken on earlier links differ from it. A job taken on
  // link 1 is reported as still under way once link 2 is up. The emplace leaves an existing entry
  // alone, so an outcome that has already ended is not overwritten.
  ++linkNumber;
  // What the last link's jobs became: the service holds them for us.
  for (const auto& entry : underWay)
    if (entry.second != linkNumber) unreported.emplace(entry.first, outcome{0, 5, 0, std::string(), false});
  reportAll();
  return 0;
}

// Call this before the job's print callback runs, since that callback picks the reason up and
// removes it. A second reason for the same job replaces the first.
void server_stub::noteFailure(const std::string& jobUUID, const std::string& reason) {
  if (!jobUUID.empty()) reasons[jobUUID] = reason;
}

void server_stub::reportAll() {
  // The uuids are copied first because the reply handler in report erases from the map, which
  // would invalidate an iterator into it.
  std::vector<std::string> jobs;
  for (const auto& entry : unreported) jobs.push_back(entry.first);
  for (const std::string& uuid : jobs) report(uuid);
}

void server_stub::report(const std::string& jobUUID) {
  auto found = unreported.find(jobUUID);
  // With no link the entry simply stays, and the next successful connect sends it through
  // reportAll.
  if (found == unreported.end() || sock == INVALID_SOCKET) return;
  const outcome o = found->second;
  Json::Value params(Json::arrayValue);
  params.append(jobUUID);
  params.append(o.error);
  params.append(o.state);
  params.append(o.platformJobID);
  if (!o.reason.empty()) params.append(o.reason);
  // Kept until the service took it: a close on the way sends it again.
  request("printEnded", &params, [this, jobUUID, o](Json::Value& reply) {
    if (replyCode(reply) == 10 && sock == INVALID_SOCKET) return;
    auto still = unreported.find(jobUUID);
    // The outcome may have changed while the report was on its way. If "still under way" was sent
    // and the job then ended, the reply to the first report finds ended true against false and
    // leaves the newer entry for its own reply to remove.
    if (still != unreported.end() && still->second.ended == o.ended) unreported.erase(still);
  });
  if (o.ended) PB_LOG(log::info, "pressbridge::server_stub::report", "reported job %s: %d, %d, %d", jobUUID.c_str(),
                      o.error, o.state, o.platformJobID);
}

void server_stub::handleRequest(smart_ptr<jsonrpc::connection>& connection, Json::Value& message,
                                jsonrpc::reply_callback reply) {
  // A copy, because the print callback needs the id after this message is gone.
  Json::Value id = member(message, "id");
  if (!serverDelegate) return;
  const Json::Value& methodValue = member(message, "method");
  if (!methodValue.isString()) return;
  const std::string method = methodValue.asString();
  const Json::Value& params = member(message, "params");
  if (!params.isNull() && !params.isArray()) return;  // a wrong "params" is ignored
  const Json::Value& first = element(params, 0);
  if (method == "printersWereUpdated" || method == "printersWereRemoved") {
    printer_list list;
    if (first.isArray())
      for (const Json::Value& entry : first) {
        // Entries that are not objects are skipped and the rest of the list still gets through.
        if (!entry.isObject()) continue;
        smart_ptr<model::printer> p(new model::printer());
        p->fromJSON(entry);
        list.push_back(p);
      }
    if (method == "printersWereUpdated")
      serverDelegate->printersWereUpdated(list);
    else
      serverDelegate->printersWereRemoved(list);
  } else if (method == "devicesWereUpdated" || method == "devicesWereRemoved") {
    device_list list;
    if (first.isArray())
      for (const Json::Value& entry : first) {
        if (!entry.isObject()) continue;
        smart_ptr<model::device> d(new model::device());
        d->fromJSON(entry);
        list.push_back(d);
      }
    if (method == "devicesWereUpdated")
      serverDelegate->devicesWereUpdated(list);
    else
      serverDelegate->devicesWereRemoved(list);
  } else if (method == "print") {
    const Json::Value& second = element(params, 1);
    if (!first.isObject() || !second.isObject()) return;
    smart_ptr<model::printer> printer(new model::printer());
    printer->fromJSON(first);
    smart_ptr<model::job> job(new model::job());
    job->fromJSON(second);
    const std::string uuid = job->uuid;
    const unsigned link = linkNumber;
    // Entered before the delegate is called: if print finished the job at once, a later entry
    // would never be erased and the job would be reported as under way on each new link.
    if (!uuid.empty()) underWay[uuid] = link;
    // Called once the job is done with, maybe after its link closed: the
    // old link's id would mean nothing to the service, so the outcome then
    // goes by uuid on the link of the day.
    print_callback done = [this, id, reply, uuid, link](int error, int state, int platformJobID) {
      underWay.erase(uuid);
      std::string reason;
      if (auto found = reasons.find(uuid); found != reasons.end()) {
        if (error != 0) reason = found->second;
        // Removed after a success too, so that an old reason cannot turn up with a later job of
        // the same uuid.
        reasons.erase(found);
      }
      // Both tests are needed. If link 3 closed and link 4 is up, the numbers differ; if link 3
      // closed and nothing replaced it, linkNumber is still 3 and only the socket shows it.
      if (link != linkNumber || sock == INVALID_SOCKET) {
        if (uuid.empty()) return;
        // Replaces any "still under way" entry for the job. If there is no link now, report
        // returns at once and the outcome waits here.
        unreported[uuid] = outcome{error, state, platformJobID, reason, true};
        report(uuid);
        return;
      }
      // The answer's result is [error, state, platformJobID], with the reason as a fourth element
      // only when there is one.
      Json::Value answer(Json::objectValue), result(Json::arrayValue);
      answer["id"] = id;
      result.append(error);
      result.append(state);
      result.append(platformJobID);
      if (!reason.empty()) result.append(reason);
      answer["result"] = result;
      reply(answer);
    };
    serverDelegate->print(printer, job, done);
  }
}

}  // namespace pressbridge
