// The service's network front end: start-up in order, the listeners, telling
// the protocols apart (TLS among them) without letting any peer wait on the
// run loop, and the clean-up when a desktop program's link closes.
#include "service/reactor.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include "airprint/spooler/spooler_win32.h"
#include "core/deadline.h"
#include "core/http.h"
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
  // Ready, as a rule, before the first TLS client: made on a worker thread.
  socket::prepareTLS();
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
  cleanSpoolFolder();
  return true;
}

void reactor::cleanSpoolFolder() {
  namespace fs = std::filesystem;
  const std::string folder = spooler_impl::instance().spoolFolder().utf8();
  if (folder.empty()) return;
  std::set<fs::path> named;
  auto jobs = model::job::all();
  for (smart_ptr<model::job> j = jobs.current(); j; j = jobs.next())
    if (!j->filename.wide.empty()) named.insert(fs::path(j->filename.utf8()).lexically_normal());
  std::error_code error;
  int removed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::error_code ignored;
    if (entry.is_directory(ignored) || named.count(entry.path().lexically_normal()) != 0) continue;
    if (fs::remove(entry.path(), ignored)) ++removed;
  }
  if (removed > 0)
    PB_LOG(log::info, "pressbridge::reactor::cleanSpoolFolder", "removed %d files left in the spool folder", removed);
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
    if (::listen(fd, listenBacklog) != 0) {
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
    if (!self->admit(*accepted)) continue;  // closed with its last reference
    const int on = 1;
    setsockopt(accepted->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    accepted->delegate = static_cast<jsonrpc::connection::delegate*>(self);
    if (!runloop::instance()->registerSource(accepted, runloop::event_read, socketPeekNotification, instance))
      continue;  // closed with its last reference
    self->watchUnadopted(accepted);
  }
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return;
  PB_LOG(log::error, "pressbridge::reactor::acceptNotification", "accept() failed: %d", error);
  if (error == WSAEMFILE || error == WSAENOBUFS) self->pauseListening();
}

bool reactor::admit(socket& accepted) {
  int fromAddress = http::object::openFrom(accepted.addressText);
  for (const auto& entry : unadopted)
    if (entry.first->addressText == accepted.addressText) ++fromAddress;
  const int inAll = http::object::openInAll() + static_cast<int>(unadopted.size());
  if (fromAddress < maxConnectionsFromOneAddress && inAll < maxConnections) return true;
  PB_LOG(log::warning, "pressbridge::reactor::admit",
         "refusing connection from %s: %d connections open from that address, %d in all",
         accepted.addressText.c_str(), fromAddress, inAll);
  accepted.close();
  return false;
}

void reactor::pauseListening() {
  if (listeningPaused) return;
  listeningPaused = true;
  for (auto& listener : listeners) runloop::instance()->unregisterSource(listener);
  listenAgainLater();
}

// Registering a listener takes a descriptor of its own: while none is free
// it fails, and the listeners rest for another moment.
void reactor::listenAgainLater() {
  reactor* self = this;
  deadline::schedule(acceptPause, [self] {
    bool listening = true;
    for (auto& listener : self->listeners)
      if (!runloop::instance()->registerSource(listener, runloop::event_accept, acceptNotification, self))
        listening = false;
    if (listening) {
      self->listeningPaused = false;
      return;
    }
    PB_LOG(log::warning, "pressbridge::reactor::listenAgainLater", "cannot listen again yet: %d", WSAGetLastError());
    for (auto& listener : self->listeners) runloop::instance()->unregisterSource(listener);
    self->listenAgainLater();
  });
}

void reactor::watchUnadopted(const smart_ptr<socket>& accepted) {
  socket* key = accepted.get();
  smart_ptr<socket> held = accepted;
  unadopted[key] = deadline::schedule(adoptionTimeout, [this, key, held] {
    unadopted.erase(key);
    if (held->sock == INVALID_SOCKET) return;
    PB_LOG(log::verbose, "pressbridge::reactor::watchUnadopted", "closing unidentified connection from %s",
           held->addressText.c_str());
    runloop::instance()->unregisterSource(held);
    held->close();
  });
}

void reactor::forgetUnadopted(socket* accepted) {
  auto found = unadopted.find(accepted);
  if (found == unadopted.end()) return;
  const deadline::id which = found->second;
  unadopted.erase(found);
  deadline::cancel(which);
}

void reactor::drop(const smart_ptr<socket>& accepted) {
  runloop::instance()->unregisterSource(accepted);
  accepted->close();
  forgetUnadopted(accepted.get());
}

bool reactor::mayBeNetstring(const std::string& bytes) {
  if (bytes.size() >= jsonrpc::maxLengthDigits) return false;
  for (char c : bytes)
    if (c < '0' || c > '9') return false;
  return true;
}

void reactor::socketPeekNotification(smart_ptr<socket> accepted, int events, void* context) {
  auto* self = static_cast<reactor*>(context);
  // The first bytes are taken, not peeked, so that a peer that sends part
  // of them and waits raises no event until it sends more; the adopter's
  // reads give them out first.
  std::string& first = accepted->readAhead;
  char bytes[peekSize];
  const int count = static_cast<int>(::recv(accepted->sock, bytes, peekSize - first.size(), 0));
  if (count > 0) {
    first.append(bytes, static_cast<size_t>(count));
  } else if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
    if (first.empty()) return;
  } else if (first.empty()) {
    self->drop(accepted);  // closed or failed before sending anything
    return;
  }
  // Still a possible length prefix: wait for its colon.
  if (count != 0 && first.size() < peekSize && mayBeNetstring(first)) return;

  // From here on the socket belongs to whoever adopts it.
  runloop::instance()->unregisterSource(accepted);
  const std::string peeked = first;
  if (ipc* handler = offer(*accepted, peeked.data(), static_cast<int>(peeked.size()), self, false)) {
    self->forgetUnadopted(accepted.get());
    PB_LOG(log::info, "pressbridge::reactor::socketPeekNotification", "%s: accepted %s connection from %s (%s)",
           handler->name().c_str(), familyName(*accepted), accepted->addressText.c_str(),
           accepted->hardwareAddressText.c_str());
    return;
  }

  // Neither protocol: a client that opens with TLS. The handshake runs on
  // the run loop; the first decrypted bytes are offered again.
  if (!runloop::instance()->registerSource(accepted, runloop::event_read | runloop::event_write,
                                           securePeekNotification, self) ||
      accepted->startTLS() != 0) {
    self->drop(accepted);
  }
}

void reactor::securePeekNotification(smart_ptr<socket> accepted, int events, void* context) {
  auto* self = static_cast<reactor*>(context);
  if ((events & runloop::event_write) != 0 || events == 0) accepted->writeNotification();
  if (accepted->sock == INVALID_SOCKET) {  // the handshake failed or ran out of time
    self->forgetUnadopted(accepted.get());
    return;
  }
  char first[peekSize];
  const int count = accepted->recv(first, sizeof first, 0);
  if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;  // handshake under way, or nothing sent yet
  if (count <= 0) {
    self->drop(accepted);
    return;
  }
  runloop::instance()->unregisterSource(accepted);
  // TLS has no peek: the bytes stay with the socket for the connection
  // that takes it over.
  accepted->readAhead.assign(first, static_cast<size_t>(count));
  const std::string family = familyName(*accepted);
  const std::string address = accepted->addressText;
  const std::string hardware = accepted->hardwareAddressText;
  if (ipc* handler = offer(*accepted, first, count, self, true)) {
    self->forgetUnadopted(accepted.get());
    PB_LOG(log::info, "pressbridge::reactor::socketPeekNotification",
           "%s: accepted secure %s connection from %s (%s)", handler->name().c_str(), family.c_str(), address.c_str(),
           hardware.c_str());
    return;
  }
  self->drop(accepted);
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
  // What the link published itself, whatever name it gave: another link may
  // name itself after this one's owner.
  for (const std::string& uuid : own) {
    smart_ptr<model::printer> p = model::printer::findByUUID(uuid);
    if (p && p->action != model::actionPrint) p->remove();
  }
}

bool reactor::isLoopback(const sockaddr_storage& address) { return isLoopbackAddress(address); }

}  // namespace pressbridge
