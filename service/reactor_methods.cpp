// The desktop programs' JSON-RPC methods, the rules on who may change what,
// and the notifications that keep their views in step.
#include "service/reactor.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <securitybaseapi.h>
#include "core/log.h"
#include "service/reactor_dispatch.h"

namespace pressbridge {

namespace {

// The result code of a request that the peer's account may not make.
constexpr int refused = 5;

// An integer member for saveAttributes: absent or null is "not present";
// false when present but not an integer.
bool integerMember(const Json::Value& object, const char* key, bool& present, int& value) {
  const Json::Value* member = object.find(key, key + std::strlen(key));
  present = member != nullptr && !member->isNull();
  if (!present) return true;
  if (!member->isInt()) return false;
  value = member->asInt();
  return true;
}

// The result code of a printer whose fields are over their bounds.
constexpr int invalidData = 13;

template <class List>
Json::Value notification(const char* method, const List& objects) {
  Json::Value message(Json::objectValue);
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  Json::Value list(Json::arrayValue);
  for (const auto& object : objects) list.append(object->asJSON());
  message["params"].append(list);
  return message;
}

// The same notification in as many messages as it takes to keep each
// within notificationBytes; false when a send failed.
template <class List>
bool sendNotification(jsonrpc::connection& connection, const char* method, const List& objects) {
  Json::StreamWriterBuilder measure;
  measure["indentation"] = "";
  Json::Value message(Json::objectValue);
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  Json::Value list(Json::arrayValue);
  size_t bytes = 0;
  bool sent = true;
  for (const auto& object : objects) {
    Json::Value row = object->asJSON();
    const size_t size = Json::writeString(measure, row).size() + 1;
    if (!list.empty() && bytes + size > reactor::notificationBytes) {
      message["params"] = Json::Value(Json::arrayValue);
      message["params"].append(std::move(list));
      sent = connection.sendMessage(message) && sent;
      list = Json::Value(Json::arrayValue);
      bytes = 0;
    }
    bytes += size;
    list.append(std::move(row));
  }
  message["params"] = Json::Value(Json::arrayValue);
  message["params"].append(std::move(list));
  return connection.sendMessage(message) && sent;
}

bool within(const std::string& text, size_t bytes) { return text.size() <= bytes; }

// Bounds on what a desktop program may publish, in UTF-8 bytes, so that
// every row fits any notification with room to spare (jsoncpp writes a
// non-ASCII character as six bytes). The reason, or null when it fits.
const char* outOfBounds(model::printer& p) {
  if (!within(p.uuid, reactor::maxTextBytes)) return "uuid";
  if (!within(p.name.utf8(), reactor::maxTextBytes)) return "name";
  if (!within(p.displayName, reactor::maxTextBytes)) return "displayName";
  if (!within(p.location.utf8(), reactor::maxTextBytes)) return "location";
  if (!within(p.make.utf8(), reactor::maxTextBytes)) return "make";
  if (!within(p.model.utf8(), reactor::maxTextBytes)) return "model";
  if (!within(p.actionParam.utf8(), reactor::maxPathBytes)) return "actionParam";
  if (!within(p.directory.utf8(), reactor::maxPathBytes)) return "directory";
  if (p.acl.size() > reactor::maxListEntries) return "acl";
  for (const std::string& name : p.acl)
    if (!within(name, reactor::maxUserNameBytes)) return "acl";
  if (p.formats.size() > reactor::maxListEntries) return "formats";
  for (const std::string& format : p.formats)
    if (!within(format, reactor::maxTextBytes)) return "formats";
  if (p.media.size() > reactor::maxListEntries) return "media";
  // Whatever else the row holds (the media's texts): the whole row as sent.
  Json::StreamWriterBuilder measure;
  measure["indentation"] = "";
  if (Json::writeString(measure, p.asJSON()).size() > reactor::maxRowBytes) return "size";
  return nullptr;
}

// Every observing connection, oldest first; a copy, so that a send that
// closes a connection does not disturb the walk.
std::list<smart_ptr<jsonrpc::connection>> observers() {
  std::list<smart_ptr<jsonrpc::connection>> found;
  for (const auto& c : jsonrpc::connections)
    if (c && c->observing) found.push_back(c);
  return found;
}

// Keeps the reactor's current connection for the time of one request.
class currentScope {
 public:
  currentScope(smart_ptr<jsonrpc::connection>& field, const smart_ptr<jsonrpc::connection>& value) : field(field) {
    field = value;
  }
  ~currentScope() { field = nullptr; }
  currentScope(const currentScope&) = delete;
  currentScope& operator=(const currentScope&) = delete;

 private:
  smart_ptr<jsonrpc::connection>& field;
};


}  // namespace

result_callback reactor::bindReply(const Json::Value& id, jsonrpc::reply_callback reply) {
  return [id, reply](int code) {
    Json::Value message(Json::objectValue);
    message["id"] = id;
    message["result"].append(code);
    if (reply) reply(message);
  };
}

value_callback reactor::bindValueReply(const Json::Value& id, jsonrpc::reply_callback reply) {
  return [id, reply](int code, Json::Value& value) {
    Json::Value message(Json::objectValue);
    message["id"] = id;
    message["result"].append(code);
    message["result"].append(value);
    if (reply) reply(message);
  };
}

void reactor::handleRequest(smart_ptr<jsonrpc::connection>& connection, Json::Value& request,
                            jsonrpc::reply_callback reply) {
  // The desktop programs of this computer only.
  if (!connection || !isLoopback(connection->peerAddress)) return;
  if (!request.isObject()) return;
  const Json::Value& message = request;
  const Json::Value& methodValue = message["method"];
  // Values of the wrong type are ignored like a wrong "params" shape.
  if (!methodValue.isString()) return;
  const std::string method = methodValue.asString();
  const Json::Value id = message["id"];
  const Json::Value& params = message["params"];
  const bool one = params.isArray() && params.size() == 1;
  const Json::Value& first = one ? params[0u] : Json::Value::nullSingleton();

  currentScope scope(currentConnection, connection);
  try {
    if (method == "authenticate") {
      if (one && first.isString()) authenticate(first.asString(), bindReply(id, reply));
    } else if (method == "updatePrinter") {
      if (!one || !first.isObject()) return;
      smart_ptr<model::printer> p(new model::printer());
      p->fromJSON(first);
      if (p->action != model::actionPrint) p->setOwner(ustring(connection->ownerName));
      if (const char* field = outOfBounds(*p)) {
        PB_LOG(log::warning, "pressbridge::reactor::handleRequest", "printer of account %lld refused: %s too large",
               connection->peerUid, field);
        bindReply(id, reply)(invalidData);
        return;
      }
      updatePrinter(p, bindReply(id, reply));
    } else if (method == "removePrinter") {
      if (!one || !first.isObject()) return;
      smart_ptr<model::printer> p(new model::printer());
      p->fromJSON(first);
      removePrinter(p, bindReply(id, reply));
    } else if (method == "attributes") {
      attributes(bindValueReply(id, reply));
    } else if (method == "saveAttributes") {
      if (!one || !first.isObject()) return;
      bool present;
      int value;
      for (const char* key : {"logLevel", "filenameGenerationFlags", "printMode"})
        if (!integerMember(first, key, present, value)) return;
      saveAttributes(first, bindReply(id, reply));
    } else if (method == "observe") {
      if (one && first.isBool()) observe(first.asBool(), bindReply(id, reply));
    } else if (method == "printEnded") {
      bindReply(id, reply)(dispatch::printEnded(*connection, params));
    } else {
      PB_LOG(log::error, "pressbridge::reactor::handleRequest", "unknown method: %s", method.c_str());
      Json::Value error(Json::objectValue);
      error["error"]["code"] = 32757;
      if (reply) reply(error);
    }
  } catch (const std::exception& e) {
    PB_LOG(log::error, "pressbridge::reactor::handleRequest", "request ignored: %s", e.what());
  }
}

void reactor::authenticate(const std::string& ownerName, result_callback done) {
  if (currentConnection) currentConnection->ownerName = ownerName;
  if (done) done(0);
}

bool reactor::peerIsAdministrator() const {
  return currentConnection && currentConnection->peerUid >= 0 &&
         PbIsPrinterAdministrator(static_cast<ULONG>(currentConnection->peerUid));
}

bool reactor::publishedHere(const std::string& uuid) const {
  if (!currentConnection) return false;
  auto entry = published.find(currentConnection.get());
  return entry != published.end() && entry->second.count(uuid) > 0;
}

void reactor::refuseChange(const smart_ptr<model::printer>& stored, const char* what) {
  PB_LOG(log::warning, "pressbridge::reactor::refuseChange", "%s refused for account %lld", what,
         currentConnection ? currentConnection->peerUid : -1LL);
  // The desktop program shows what holds.
  if (stored && currentConnection)
    currentConnection->sendMessage(notification("printersWereUpdated", printer_list{stored}));
}

void reactor::updatePrinter(smart_ptr<model::printer> printer, result_callback done) {
  if (printer) {
    smart_ptr<model::printer> stored = model::printer::findByUUID(printer->uuid);
    // Only people log on to print: root and system accounts never have
    // their password asked for, so they leave the list. A list left empty
    // would open the printer to everybody: refused instead.
    if (!printer->acl.empty()) {
      printer->acl.remove_if([this](const std::string& name) { return !isPerson(name); });
      if (printer->acl.empty()) {
        refuseChange(stored, "access list without a person");
        if (done) done(refused);
        return;
      }
    }
    // The computer's printers (action 2) come from the set-up pass alone,
    // which calls without a connection: the service prints on them as root.
    if (currentConnection) {
      const bool computerPrinter = stored ? stored->action == model::actionPrint : printer->action == model::actionPrint;
      const bool actionChange = stored && (stored->action == model::actionPrint) != (printer->action == model::actionPrint);
      if ((!stored && computerPrinter) || actionChange || (computerPrinter && !peerIsAdministrator()) ||
          (stored && !computerPrinter && !publishedHere(stored->uuid))) {
        refuseChange(stored, "printer change");
        if (done) done(refused);
        return;
      }
      // A desktop's printer belongs to the connection that published it.
      if (!stored && !computerPrinter) {
        std::set<std::string>& own = published[currentConnection.get()];
        if (own.size() >= maxPublishedPerLink) {
          refuseChange(stored, "printer beyond the link's count");
          if (done) done(refused);
          return;
        }
        own.insert(printer->uuid);
      }
    }
    if (stored) {
      if (stored->action == model::actionPrint) {
        // A printer of the computer: the service acts on these fields as
        // root, so a desktop program may change only what a user edits.
        const int32_t action = stored->action;
        const ustring actionParam = stored->actionParam;
        const ustring directory = stored->directory;
        const ustring name = stored->name;
        const ustring owner = stored->owner;
        stored->update(*printer);
        stored->action = action;
        stored->actionParam = actionParam;
        stored->directory = directory;
        stored->name = name;
        stored->owner = owner;
        stored->modified = true;
      } else {
        stored->update(*printer);
      }
      printersWereUpdated(stored);
      stored->save();
    } else {
      printersWereUpdated(printer);
      printer->save();
    }
  }
  if (done) done(0);
}

void reactor::removePrinter(smart_ptr<model::printer> printer, result_callback done) {
  if (printer) {
    smart_ptr<model::printer> stored = model::printer::findByUUID(printer->uuid);
    const bool computerPrinter = stored && stored->action == model::actionPrint;
    if (stored && currentConnection &&
        (computerPrinter ? !peerIsAdministrator() : !publishedHere(stored->uuid))) {
      refuseChange(stored, "printer removal");
      if (done) done(refused);
      return;
    }
    if (stored && currentConnection && !computerPrinter) published[currentConnection.get()].erase(stored->uuid);
    if (stored) {
      printersWereRemoved(stored);
      stored->remove();
    }
  }
  if (done) done(0);
}

void reactor::attributes(value_callback done) {
  Json::Value value(Json::objectValue);
  value["filenameGenerationFlags"] = filenameGenerationFlags;
  value["logLevel"] = log::level();
  // Whether this link may change the computer's printers and these settings,
  // so that a desktop program offers only what the service will take.
  value["administrator"] = !currentConnection || peerIsAdministrator();
  if (done) done(0, value);
}

void reactor::saveAttributes(const Json::Value& attributes, result_callback done) {
  if (attributes.isObject()) {
    bool present = false;
    int value = 0;
    // The settings hold for every user, and print mode 1 hands over every
    // phone's document for the computer's printers.
    if (currentConnection && !peerIsAdministrator()) {
      bool machineWide = false;
      for (const char* key : {"logLevel", "filenameGenerationFlags"})
        if (integerMember(attributes, key, present, value) && present) machineWide = true;
      if (integerMember(attributes, "printMode", present, value) && present && value != 0) machineWide = true;
      if (machineWide) {
        PB_LOG(log::warning, "pressbridge::reactor::saveAttributes", "settings change refused for account %lld",
               currentConnection->peerUid);
        if (done) done(refused);
        return;
      }
    }
    if (integerMember(attributes, "logLevel", present, value) && present) {
      log::setLevel(value);
      setIntSetting("LogLevel", value);
    }
    if (integerMember(attributes, "filenameGenerationFlags", present, value) && present) {
      filenameGenerationFlags = value;
      setIntSetting("FilenameGenerationFlags", value);
    }
    if (integerMember(attributes, "printMode", present, value) && present && currentConnection)
      currentConnection->printMode = value;
  }
  if (done) done(0);
}

void reactor::observe(bool flag, result_callback done) {
  if (currentConnection) currentConnection->observing = flag;
  if (flag) {
    printer_list printers;
    auto printerRows = model::printer::all();
    for (smart_ptr<model::printer> p = printerRows.current(); p; p = printerRows.next()) printers.push_back(p);
    printersWereUpdated(printers);
    device_list devices;
    auto deviceRows = model::device::all();
    for (smart_ptr<model::device> d = deviceRows.current(); d; d = deviceRows.next()) devices.push_back(d);
    devicesWereUpdated(devices);
  }
  if (done) done(0);
}


bool reactor::printersWereUpdated(const smart_ptr<jsonrpc::connection>& connection, const printer_list& printers) {
  if (!connection || !connection->observing) return false;
  return sendNotification(*connection, "printersWereUpdated", printers);
}

void reactor::printersWereUpdated(const printer_list& printers) {
  for (const auto& c : observers()) printersWereUpdated(c, printers);
}

void reactor::printersWereUpdated(const smart_ptr<model::printer>& printer) {
  printersWereUpdated(printer_list{printer});
}

bool reactor::printersWereRemoved(const smart_ptr<jsonrpc::connection>& connection, const printer_list& printers) {
  if (!connection || !connection->observing) return false;
  return sendNotification(*connection, "printersWereRemoved", printers);
}

void reactor::printersWereRemoved(const printer_list& printers) {
  for (const auto& c : observers()) printersWereRemoved(c, printers);
}

void reactor::printersWereRemoved(const smart_ptr<model::printer>& printer) {
  printersWereRemoved(printer_list{printer});
}

bool reactor::devicesWereUpdated(const smart_ptr<jsonrpc::connection>& connection, const device_list& devices) {
  if (!connection || !connection->observing) return false;
  return sendNotification(*connection, "devicesWereUpdated", devices);
}

void reactor::devicesWereUpdated(const device_list& devices) {
  for (const auto& c : observers()) devicesWereUpdated(c, devices);
}

void reactor::devicesWereUpdated(const smart_ptr<model::device>& device) { devicesWereUpdated(device_list{device}); }

bool reactor::authorizeDevice(const std::string& hardwareAddress, const std::string& address) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  smart_ptr<model::device> known = model::device::findByUUID(hardwareAddress);
  if (known) {
    known->setHost(ustring(address));
    if (known->lastUsed != now) {
      known->lastUsed = now;
      known->modified = true;
    }
    if (instance != nullptr) instance->devicesWereUpdated(known);
    if (!known->save()) PB_LOG(log::error, "pressbridge::reactor::authorizeDevice", "unable to save device");
    return true;
  }
  smart_ptr<model::device> created(new model::device());
  if (!created) {
    PB_LOG(log::error, "pressbridge::reactor::authorizeDevice", "unable to create device object ");
    return true;
  }
  created->setHost(ustring(address));
  created->uuid = hardwareAddress;
  created->lastUsed = now;
  created->modified = true;
  if (created->save()) {
    if (instance != nullptr) instance->devicesWereUpdated(created);
  } else {
    PB_LOG(log::error, "pressbridge::reactor::authorizeDevice", "unable to save device");
  }
  return true;
}


}  // namespace pressbridge
