// The service's network front end and the desktop programs' JSON-RPC link.
#include "service/reactor.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include "core/log.h"
#include "core/runloop.h"
#include "data/database.h"

namespace pressbridge {

reactor* reactor::instance = nullptr;

namespace {

const char* familyName(const socket& s) { return s.peerAddress.ss_family == AF_INET ? "IPv4" : "IPv6"; }

// Offers the first bytes to every protocol handler in list order; the
// handler that took the connection, or null.
ipc* offer(socket& accepted, const char* bytes, int length, reactor* owner, bool secure) {
  for (ipc* handler = ipc::firstHandler; handler != nullptr; handler = handler->nextHandler) {
    if (handler->adopt(accepted, bytes, length, owner->closedCallback(handler, secure))) return handler;
  }
  return nullptr;
}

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

reactor::reactor() : dnsService(nullptr), ippPort(0), filenameGenerationFlags(0) { instance = this; }

reactor::~reactor() {
  if (dnsService != nullptr) {
    DNSServiceRefDeallocate(dnsService);
    dnsService = nullptr;
  }
  for (auto& listener : listeners) runloop::instance()->unregisterSource(listener);
  listeners.clear();
  currentConnection = nullptr;
  if (instance == this) instance = nullptr;
}

bool reactor::initialize() {
  filenameGenerationFlags = intSetting("FilenameGenerationFlags", 0);
  log::setLevel(intSetting("LogLevel", 3));

  for (component* c = component::first; c != nullptr; c = c->next) c->applicationWillInitialize();
  if (!setupSockets()) {
    PB_LOG(log::error, "pressbridge::reactor::initialize", "unable to setup sockets");
    return false;
  }
  for (component* c = component::first; c != nullptr; c = c->next) c->applicationDidInitialize();

  // Printers published by desktop programs in an earlier run; they publish
  // them again when they connect.
  auto rows = model::printer::all();
  for (smart_ptr<model::printer> p = rows.current(); p; p = rows.next())
    if (p->action != model::actionPrint) p->remove();

  if (model::job::count() != 0) {
    model::job::removeAll();
    database::manager::instance().exec("VACUUM;");
  }
  return true;
}

void reactor::terminate() {
  for (component* c = component::first; c != nullptr; c = c->next) c->applicationWillTerminate();
}

bool reactor::setupSockets() {
  ippPort = servicePort;
  char service[16];
  std::snprintf(service, sizeof service, "%d", ippPort);

  addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  addrinfo* addresses = nullptr;
  const int code = getaddrinfo(nullptr, service, &hints, &addresses);
  if (code != 0) {
    PB_LOG(log::error, "pressbridge::reactor::setupSockets", "%s", gai_strerror(code));
    return false;
  }

  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    SOCKET fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd == INVALID_SOCKET) {
      PB_LOG(log::error, "pressbridge::reactor::setupSockets", "socket() failed: %d", WSAGetLastError());
      continue;
    }
    const int on = 1;
    // One listener per family, as Winsock has it; and a restart may bind
    // while connections of the previous run linger in TIME_WAIT.
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      PB_LOG(log::error, "pressbridge::reactor::setupSockets", "bind failed: %d", WSAGetLastError());
      closesocket(fd);
      continue;
    }
    if (::listen(fd, 5) != 0) {
      PB_LOG(log::error, "pressbridge::reactor::setupSockets", "listen failed: %d\n", WSAGetLastError());
      closesocket(fd);
      continue;
    }
    smart_ptr<socket> listener(new socket(fd));
    if (!runloop::instance()->registerSource(listener, runloop::event_accept, acceptNotification, this)) {
      PB_LOG(log::error, "pressbridge::reactor::setupSockets", "registerSource failed: %d", WSAGetLastError());
      continue;
    }
    listeners.push_back(listener);
  }
  freeaddrinfo(addresses);

  if (listeners.empty()) {
    PB_LOG(log::error, "pressbridge::reactor::setupSockets", "unable to create any sockets");
    return false;
  }

  if (dnsService != nullptr) {
    DNSServiceRefDeallocate(dnsService);
    dnsService = nullptr;
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (DNSServiceCreateConnection(&dnsService) == kDNSServiceErr_NoError) return true;
    dnsService = nullptr;
    Sleep(1000);
  }
  PB_LOG(log::error, "pressbridge::reactor::setupSockets", "unable to create connection to Bonjour service");
  return false;
}

void reactor::acceptNotification(smart_ptr<socket> listener, int events, void* context) {
  auto* self = static_cast<reactor*>(context);
  for (;;) {
    smart_ptr<socket> accepted = listener->accept();
    if (!accepted) break;
    const int on = 1;
    setsockopt(accepted->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    accepted->delegate = static_cast<jsonrpc::connection::delegate*>(self);
    runloop::instance()->registerSource(accepted, runloop::event_read, socketPeekNotification, instance);
  }
  const int error = WSAGetLastError();
  if (error != WSAEWOULDBLOCK) PB_LOG(log::error, "pressbridge::reactor::acceptNotification", "accept() failed: %d", error);
}

void reactor::socketPeekNotification(smart_ptr<socket> accepted, int events, void* context) {
  auto* self = static_cast<reactor*>(context);
  // From here on the socket belongs to whoever adopts it.
  runloop::instance()->unregisterSource(accepted);

  char bytes[peekSize];
  const int count = accepted->recv(bytes, sizeof bytes, MSG_PEEK);
  if (count <= 0) return;

  if (ipc* handler = offer(*accepted, bytes, count, self, false)) {
    PB_LOG(log::info, "pressbridge::reactor::socketPeekNotification", "%s: accepted %s connection from %s (%s)",
           handler->name().c_str(), familyName(*accepted), accepted->addressText.c_str(),
           accepted->hardwareAddressText.c_str());
    return;
  }

  // Neither protocol: a client that opens with TLS.
  if (accepted->startTLS() != 0) return;
  self->offerSecure(accepted);
}

void reactor::securePeekNotification(smart_ptr<socket> accepted, int events, void* context) {
  runloop::instance()->unregisterSource(accepted);
  static_cast<reactor*>(context)->offerSecure(accepted);
}

void reactor::offerSecure(smart_ptr<socket>& accepted) {
  // The handlers are shown the first decrypted bytes; TLS has no peek, so
  // they stay with the socket for the connection that takes it over.
  char first[peekSize];
  const int count = accepted->recv(first, sizeof first, 0);
  if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
    // Not sent yet: wait for it like for a plain connection's first bytes.
    runloop::instance()->registerSource(accepted, runloop::event_read, securePeekNotification, this);
    return;
  }
  if (count <= 0) return;
  accepted->readAhead.assign(first, static_cast<size_t>(count));
  const std::string family = familyName(*accepted);
  const std::string address = accepted->addressText;
  const std::string hardware = accepted->hardwareAddressText;
  if (ipc* handler = offer(*accepted, first, count, this, true)) {
    PB_LOG(log::info, "pressbridge::reactor::socketPeekNotification",
           "%s: accepted secure %s connection from %s (%s)", handler->name().c_str(), family.c_str(), address.c_str(),
           hardware.c_str());
  }
}

socket::closed_callback reactor::closedCallback(ipc* handler, bool secure) {
  reactor* owner = this;
  return [handler, owner, secure](smart_ptr<socket>& closing) {
    if (!closing) return;
    PB_LOG(log::info, "pressbridge::reactor::closed",
           secure ? "%s: closing secure %s connection from %s (%s)" : "%s: closing %s connection from %s (%s)",
           handler != nullptr ? handler->name().c_str() : "", familyName(*closing), closing->addressText.c_str(),
           closing->hardwareAddressText.c_str());
    auto* link = dynamic_cast<jsonrpc::connection*>(closing.get());
    if (link == nullptr) return;
    if (!secure) PB_LOG(log::verbose, "pressbridge::reactor::closed", "removing printers");
    owner->removePrintersOfConnection(*link);
  };
}

bool reactor::removePrintersOfOwner(const std::string& owner) {
  // The empty name is every printer of the computer and of every desktop
  // program that did not name itself.
  if (owner.empty()) return true;
  const std::wstring wide = fromUTF8(owner);
  auto rows = model::printer::allLike("owner", owner);
  for (smart_ptr<model::printer> p = rows.current(); p; p = rows.next())
    if (p->action != model::actionPrint && p->owner.wide == wide) p->remove();
  return true;
}

void reactor::removePrintersOfConnection(jsonrpc::connection& connection) {
  std::set<std::string> own;
  auto entry = published.find(&connection);
  if (entry != published.end()) {
    own.swap(entry->second);
    published.erase(entry);
  }
  if (!connection.ownerName.empty()) {
    removePrintersOfOwner(connection.ownerName);
    return;
  }
  for (const std::string& uuid : own) {
    smart_ptr<model::printer> p = model::printer::findByUUID(uuid);
    if (p && p->action != model::actionPrint && p->owner.wide.empty()) p->remove();
  }
}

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
      if (p->action != model::actionPrint) {
        p->setOwner(ustring(connection->ownerName));
        if (connection->ownerName.empty()) published[connection.get()].insert(p->uuid);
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

void reactor::updatePrinter(smart_ptr<model::printer> printer, result_callback done) {
  if (printer) {
    smart_ptr<model::printer> stored = model::printer::findByUUID(printer->uuid);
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
  if (done) done(0, value);
}

void reactor::saveAttributes(const Json::Value& attributes, result_callback done) {
  if (attributes.isObject()) {
    bool present = false;
    int value = 0;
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
  return connection->sendMessage(notification("printersWereUpdated", printers));
}

void reactor::printersWereUpdated(const printer_list& printers) {
  for (const auto& c : observers()) printersWereUpdated(c, printers);
}

void reactor::printersWereUpdated(const smart_ptr<model::printer>& printer) {
  printersWereUpdated(printer_list{printer});
}

bool reactor::printersWereRemoved(const smart_ptr<jsonrpc::connection>& connection, const printer_list& printers) {
  if (!connection || !connection->observing) return false;
  return connection->sendMessage(notification("printersWereRemoved", printers));
}

void reactor::printersWereRemoved(const printer_list& printers) {
  for (const auto& c : observers()) printersWereRemoved(c, printers);
}

void reactor::printersWereRemoved(const smart_ptr<model::printer>& printer) {
  printersWereRemoved(printer_list{printer});
}

bool reactor::devicesWereUpdated(const smart_ptr<jsonrpc::connection>& connection, const device_list& devices) {
  if (!connection || !connection->observing) return false;
  return connection->sendMessage(notification("devicesWereUpdated", devices));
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

bool reactor::isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace pressbridge
