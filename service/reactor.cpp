// The service's network front end: start-up in order, the listeners, telling
// the protocols apart (TLS among them) without letting any peer wait on the
// run loop, and the clean-up when a desktop program's link closes.
#include "service/reactor.h"

#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <algorithm>
#include <cstdarg>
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
#include <iphlpapi.h>
#include "airprint/spooler/renderer_process.h"
#include "airprint/spooler/spooler_win32.h"
#include "core/deadline.h"
#include "core/http.h"
#include "core/log.h"
#include "core/peer_identity.h"
#include "core/runloop.h"
#include "data/database.h"

namespace pressbridge {

reactor* reactor::instance = nullptr;
reactor::adopted_lister reactor::listAdopted = nullptr;
reactor::byte_test reactor::mayBeRequest = nullptr;
reactor::byte_test reactor::isRequest = nullptr;

namespace {

const char* familyName(const socket& s) { return s.peerAddress.ss_family == AF_INET ? "IPv4" : "IPv6"; }

std::string lineOf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string lineOf(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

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
  // Their tasks name this object.
  deadline::cancel(linesFlush);
  deadline::cancel(trimDue);
  if (instance == this) instance = nullptr;
}

bool reactor::initialize() {
  filenameGenerationFlags = intSetting("FilenameGenerationFlags", 0);
  log::setLevel(intSetting("LogLevel", 3));

  for (component* c = component::first; c != nullptr; c = c->next) c->applicationWillInitialize();
  // Ready, as a rule, before the first TLS client: read or made on a worker
  // thread, and kept in the data folder for the next start.
  socket::certificateFolder = workspace::instance().dataDirectory().utf8();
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
  // Renderers' folders and unfinished outputs go whole, whatever they hold.
  int removed = renderer::removeLeftovers(folder);
  std::error_code error;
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

namespace {

// The peer went before a byte of it was read: reset, or closed with
// nothing sent. Nobody is left to look up or to answer.
bool goneAlready(SOCKET s) {
  tcp_info info;
  socklen_t length = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  if (info.tcpi_state == TCP_CLOSE) return true;
  if (info.tcpi_state != TCP_CLOSE_WAIT) return false;
  int pending = 0;
  return ioctl(s, SIOCINQ, &pending) == 0 && pending == 0;
}

// The peer reset the connection: whatever it sent cannot be answered.
bool resetAlready(SOCKET s) {
  tcp_info info;
  socklen_t length = sizeof info;
  return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Bytes of the peer wait to be read: its next request has come.
bool hasUnreadInput(socket& s) {
  if (s.sock == INVALID_SOCKET) return false;
  if (!s.readAhead.empty()) return true;
  int pending = 0;
  return ioctl(s.sock, SIOCINQ, &pending) == 0 && pending > 0;
}

// One connection that counts towards the caps.
struct slot {
  smart_ptr<socket> which;
  bool adopted;
  unsigned long long since;  // without a complete request since then
  bool mayGiveWay;
  bool halfSent;
  bool checked;  // mayGiveWay holds all there is to know
  bool busy;     // a request under way
};

const char* stateOf(const slot& s) {
  if (!s.adopted) return "unidentified";
  return s.halfSent ? "half-sent" : "idle";
}

// Accepted and not yet taken by a handler: it may always give way.
slot unidentifiedSlot(const smart_ptr<socket>& which, unsigned long long since) {
  return {which, false, since, true, false, true, false};
}

}  // namespace

struct reactor::caps_view {
  bool read = false;
  int inAll = 0;
  std::map<std::string, std::vector<slot>> byKey;

  void add(slot s) {
    const std::string key = s.which->identity;
    byKey[key].push_back(std::move(s));
    ++inAll;
  }
};

void reactor::acceptNotification(smart_ptr<socket> listener, int events, void* context) {
  auto* self = static_cast<reactor*>(context);
  // The devices on the links, read at most once for this turn's newcomers.
  const peer_tables tables = peer_tables::once();
  // A bounded number per turn: peers that reconnect as fast as they are
  // taken would otherwise keep this loop going for ever. Those closed at
  // once cost little and have a bound of their own, so that the kernel's
  // queue, where a well-behaved client waits behind them, drains sooner.
  int turnedAway = 0;
  caps_view view;
  for (int taken = 0; taken < maxAcceptsPerTurn && turnedAway < maxClosedPerTurn;) {
    smart_ptr<socket> accepted = listener->accept();
    if (!accepted) {
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return;
      PB_LOG(log::error, "pressbridge::reactor::acceptNotification", "accept() failed: %d", error);
      if (error == WSAEMFILE || error == WSAENOBUFS) self->pauseListening();
      return;
    }
    ++self->acceptedInAll;
    if (goneAlready(accepted->sock)) {
      accepted->close();
      ++turnedAway;
      continue;
    }
    accepted->identity = identityOf(*accepted, tables);
    if (self->mustWait(accepted->identity, GetTickCount64())) {
      accepted->close();
      ++turnedAway;
      continue;
    }
    ++taken;
    const int on = 1;
    setsockopt(accepted->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    accepted->delegate = static_cast<jsonrpc::connection::delegate*>(self);
    if (!self->admit(accepted, !self->hasWaited(accepted->identity, GetTickCount64()), view))
      continue;  // refused: closed, or waiting to be told
    if (!runloop::instance()->registerSource(accepted, runloop::event_read, socketPeekNotification, instance))
      continue;  // closed with its last reference
    self->watchUnadopted(accepted);
    if (view.read) view.add(unidentifiedSlot(accepted, self->unadopted[accepted.get()].since));
  }
  // The listener stays readable while more wait: the next turn takes them.
}

std::string reactor::identityOf(socket& accepted, const peer_tables& tables) {
  return peerIdentity(
      accepted.peerAddress, peer_use::connections,
      [&accepted]() -> long long {
        sockaddr_storage local;
        socklen_t length = sizeof local;
        if (getsockname(accepted.sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
        ULONG uid = 0;
        if (PbGetTcpPeerAccount(reinterpret_cast<const sockaddr*>(&local),
                                reinterpret_cast<const sockaddr*>(&accepted.peerAddress), &uid) != NO_ERROR)
          return -1;
        return uid;
      },
      tables);
}

bool reactor::hasWaited(const std::string& key, unsigned long long now) const {
  auto found = struckDevices.find(key);
  return found != struckDevices.end() && found->second.waitEnds != 0 &&
         now < found->second.waitEnds + forgetAfter;
}

bool reactor::mustWait(const std::string& key, unsigned long long now) {
  auto found = struckDevices.find(key);
  if (found == struckDevices.end()) return false;
  struck& d = found->second;
  if (now < d.waitEnds) {
    ++d.closedUnread;
    return true;
  }
  if (d.closedUnread > 0) {
    PB_LOG(log::info, "pressbridge::reactor::mustWait", "%s: %d connections were closed unread while it waited",
           key.c_str(), d.closedUnread);
    d.closedUnread = 0;
  }
  return false;
}

void reactor::strike(const std::string& key, unsigned long long now) {
  if (struckDevices.size() >= maxStruckDevices && struckDevices.count(key) == 0) {
    // Forget the devices that are neither waiting nor recently struck.
    for (auto it = struckDevices.begin(); it != struckDevices.end();) {
      const struck& d = it->second;
      const bool recent = now < d.last + strikeWindow || (d.waitEnds != 0 && now < d.waitEnds + forgetAfter);
      it = recent ? std::next(it) : struckDevices.erase(it);
    }
    if (struckDevices.size() >= maxStruckDevices) return;
  }
  struck& d = struckDevices[key];
  if (d.strikes == 0 || now >= d.windowStart + strikeWindow) {
    d.windowStart = now;
    d.strikes = 0;
  }
  d.last = now;
  if (++d.strikes < strikesToWait) return;
  d.strikes = 0;
  d.repeats = d.waitEnds != 0 && now < d.waitEnds + forgetAfter ? std::min(d.repeats + 1, 30) : 1;
  long long wait = firstWait;
  for (int i = 1; i < d.repeats && wait < longestWait; ++i) wait *= 2;
  wait = std::min<long long>(wait, longestWait);
  const bool waiting = now < d.waitEnds;
  d.waitEnds = std::max(d.waitEnds, now + static_cast<unsigned long long>(wait));
  if (waiting) return;  // its older connections still give way; the wait is extended, not told again
  const int closedBefore = d.closedUnread;
  d.closedUnread = 0;
  if (closedBefore > 0)
    PB_LOG(log::info, "pressbridge::reactor::strike", "%s: %d connections were closed unread while it waited",
           key.c_str(), closedBefore);
  PB_LOG(log::warning, "pressbridge::reactor::strike",
         "%s: its connections gave way to others %d times within %d ms; its new connections are closed for %lld ms",
         key.c_str(), strikesToWait, strikeWindow, wait);
}

void reactor::logConnection(int level, const char* function, const std::string& text, const std::string& shape) {
  if (level > log::threshold.load(std::memory_order_relaxed)) return;
  lineCount& line = connectionLines[shape.empty() ? text : shape];
  if (line.written < linesPerInterval) {
    ++line.written;
    PB_LOG(level, function, "%s", text.c_str());
  } else {
    ++line.repeats;
    line.level = level;
    line.function = function;
  }
  if (linesFlush != 0) return;
  reactor* self = this;
  linesFlush = deadline::schedule(logInterval, [self] {
    self->linesFlush = 0;
    std::map<std::string, lineCount> ended;
    ended.swap(self->connectionLines);
    for (const auto& entry : ended)
      if (entry.second.repeats > 0)
        PB_LOG(entry.second.level, entry.second.function, "%s: %d more times in %d s", entry.first.c_str(),
               entry.second.repeats, logInterval / 1000);
  });
}

void reactor::connectionEnded() {
  if (trimDue != 0) return;
  acceptedAtTrim = acceptedInAll;
  reactor* self = this;
  // What a burst of connections and handshakes took stays with the
  // allocator's arenas (one per thread) until it is handed back; while
  // connections keep coming, the look is taken again later.
  trimDue = deadline::schedule(idleTrimDelay, [self] {
    self->trimDue = 0;
    if (self->acceptedInAll - self->acceptedAtTrim > static_cast<unsigned long long>(idleAccepts)) {
      self->connectionEnded();
      return;
    }
    malloc_trim(0);
  });
}

void reactor::readCaps(caps_view& view) {
  std::vector<adopted_connection> open;
  if (listAdopted != nullptr) listAdopted(open);
  for (const auto& c : open) view.add({c.connection, true, c.quietSince, !c.busy, c.halfSent, false, c.busy});
  for (const auto& entry : unadopted) view.add(unidentifiedSlot(smart_ptr<socket>(entry.first), entry.second.since));
  view.read = true;
}

bool reactor::admit(const smart_ptr<socket>& accepted, bool mayMakeRoom, caps_view& view) {
  if (!view.read) readCaps(view);
  const int inAll = view.inAll;
  const std::string& key = accepted->identity;
  const auto own = view.byKey.find(key);
  const int fromKey = own != view.byKey.end() ? static_cast<int>(own->second.size()) : 0;
  if (fromKey < maxConnectionsFromOneAddress && inAll < maxConnections) return true;

  // A device that has had to wait takes free room only: back from its wait,
  // it would otherwise push the others out at once.
  if (!mayMakeRoom) {
    const unsigned long long now = GetTickCount64();
    accepted->close();
    ++struckDevices[key].closedUnread;
    strike(key, now);
    return false;
  }

  // An idle connection whose next request has come (the run loop has not
  // read it yet) is busy: looked at only for the connections considered.
  auto givesWay = [](slot& s) {
    if (!s.checked) {
      s.checked = true;
      s.mayGiveWay = s.mayGiveWay && !hasUnreadInput(*s.which);
    }
    return s.mayGiveWay;
  };
  // The key that gives way: the newcomer's own at its cap, else the one
  // holding the most that has a connection to spare.
  std::vector<slot>* from = nullptr;
  std::string fromName;
  if (fromKey >= maxConnectionsFromOneAddress) {
    from = &own->second;
    fromName = key;
  } else {
    for (auto& entry : view.byKey) {
      if (from != nullptr && entry.second.size() <= from->size()) continue;
      if (std::any_of(entry.second.begin(), entry.second.end(), givesWay)) {
        from = &entry.second;
        fromName = entry.first;
      }
    }
  }
  slot* victim = nullptr;
  if (from != nullptr)
    for (slot& s : *from)
      if ((victim == nullptr || s.since < victim->since) && givesWay(s)) victim = &s;
  if (victim == nullptr) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "refusing connection from %s (%s): every connection is busy with a request, %d of its own, %d in all",
                  accepted->addressText.c_str(), key.c_str(), fromKey, inAll);
    logConnection(log::warning, "pressbridge::reactor::admit", text,
                  "refusing connections from " + accepted->addressText + " (" + key + ")");
    refuse(accepted);
    return false;
  }
  const unsigned long long now = GetTickCount64();
  char text[512];
  std::snprintf(text, sizeof text,
                "making room for %s (%s): closing %s connection from %s (%s), %llu ms without a request, one of %d",
                accepted->addressText.c_str(), key.c_str(), stateOf(*victim), victim->which->addressText.c_str(),
                fromName.c_str(), now > victim->since ? now - victim->since : 0ULL, static_cast<int>(from->size()));
  logConnection(log::warning, "pressbridge::reactor::admit", text,
                "making room for " + key + ": closing " + stateOf(*victim) + " connections from " + fromName);
  // Struck: a device whose connection gave way to another device's and that
  // is not being served (no request of it under way or answered within the
  // strike window). Room it makes for itself, or a phone printing with
  // connections to spare, is no reason to wait.
  if (fromName != key) {
    const bool served = std::any_of(from->begin(), from->end(), [now](const slot& s) {
      return s.adopted && !s.halfSent && (s.busy || now < s.since + strikeWindow);
    });
    if (!served) strike(fromName, now);
  }
  smart_ptr<socket> closing = victim->which;
  const bool adopted = victim->adopted;
  from->erase(from->begin() + (victim - from->data()));
  --view.inAll;
  if (adopted)
    closing->abandon();
  else
    drop(closing);
  return true;
}

void reactor::refuse(const smart_ptr<socket>& accepted) {
  if (refusedPeers.size() >= maxRefusedWaiting ||
      !runloop::instance()->registerSource(accepted, runloop::event_read, refusedNotification, this)) {
    accepted->close();
    return;
  }
  socket* key = accepted.get();
  refusal& r = refusedPeers[key];
  r.held = accepted;
  r.timeout = deadline::schedule(refusalWait, [this, key] {
    auto found = refusedPeers.find(key);
    if (found == refusedPeers.end()) return;
    found->second.timeout = 0;
    forgetRefused(key);
  });
}

void reactor::forgetRefused(socket* accepted) {
  auto found = refusedPeers.find(accepted);
  if (found == refusedPeers.end()) return;
  smart_ptr<socket> held = found->second.held;
  if (found->second.timeout != 0) deadline::cancel(found->second.timeout);
  refusedPeers.erase(found);
  runloop::instance()->unregisterSource(held);
  held->close();
}

// A refused peer is read until its first bytes tell: HTTP gets 503 and is
// read on to its close (closing over unread bytes would reset the answer
// away), anything else is closed.
void reactor::refusedNotification(smart_ptr<socket> accepted, int events, void* context) {
  auto* self = static_cast<reactor*>(context);
  auto found = self->refusedPeers.find(accepted.get());
  if (found == self->refusedPeers.end()) return;
  char bytes[4096];
  if (found->second.answered) {
    for (;;) {
      const int count = static_cast<int>(::recv(accepted->sock, bytes, sizeof bytes, 0));
      if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;
      if (count <= 0) break;
    }
    self->forgetRefused(accepted.get());
    return;
  }
  std::string& first = accepted->readAhead;
  for (;;) {
    const int count = static_cast<int>(::recv(accepted->sock, bytes, peekSize - first.size(), 0));
    if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (needsMoreBytes(first, true)) return;
      break;
    }
    if (count <= 0) {
      self->forgetRefused(accepted.get());
      return;
    }
    first.append(bytes, static_cast<size_t>(count));
    if (!needsMoreBytes(first, true)) break;
  }
  // A desktop link is no HTTP connection: its own cap per account holds.
  if (first[0] >= '0' && first[0] <= '9') {
    auto held = self->refusedPeers.find(accepted.get());
    if (held->second.timeout != 0) deadline::cancel(held->second.timeout);
    self->refusedPeers.erase(held);
    runloop::instance()->unregisterSource(accepted);
    if (!runloop::instance()->registerSource(accepted, runloop::event_read, socketPeekNotification, self)) {
      accepted->close();
      return;
    }
    self->watchUnadopted(accepted);
    socketPeekNotification(accepted, runloop::event_read, self);
    return;
  }
  if (isRequest == nullptr || !isRequest(first.data(), first.size())) {
    self->forgetRefused(accepted.get());
    return;
  }
  const std::string body = "503 - " + http::statusText(503) + "\n";
  const std::string answer = "HTTP/1.1 503 " + http::statusText(503) + "\r\nRetry-After: " +
                             std::to_string(retryAfterSeconds) +
                             "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  found->second.answered = true;
  if (::send(accepted->sock, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
    self->forgetRefused(accepted.get());
    return;
  }
  ::shutdown(accepted->sock, SHUT_WR);
  self->logConnection(log::info, "pressbridge::reactor::refusedNotification", "answered 503 to " + accepted->addressText);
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
  unidentified& entry = unadopted[key];
  entry.since = GetTickCount64();
  entry.timeout = deadline::schedule(adoptionTimeout, [this, key, held] {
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
  const deadline::id which = found->second.timeout;
  unadopted.erase(found);
  deadline::cancel(which);
}

void reactor::drop(const smart_ptr<socket>& accepted) {
  runloop::instance()->unregisterSource(accepted);
  accepted->close();
  forgetUnadopted(accepted.get());
  connectionEnded();
}

bool reactor::mayBeNetstring(const std::string& bytes) {
  if (bytes.size() >= jsonrpc::maxLengthDigits) return false;
  for (char c : bytes)
    if (c < '0' || c > '9') return false;
  return true;
}

// A handshake record: content type 22, then the version's major byte 3.
bool reactor::mayBeTLSRecord(const std::string& bytes) {
  if (bytes.empty() || bytes.size() >= 3) return false;
  return bytes[0] == 0x16 && (bytes.size() < 2 || bytes[1] == 0x03);
}

bool reactor::needsMoreBytes(const std::string& bytes, bool secure) {
  if (bytes.empty()) return true;
  if (bytes.size() >= peekSize) return false;
  // A length prefix and its colon: the link is told by the brace after it.
  const bool prefixEnded = bytes.size() >= 2 && bytes.back() == ':' && mayBeNetstring(bytes.substr(0, bytes.size() - 1));
  return mayBeNetstring(bytes) || prefixEnded || (mayBeRequest != nullptr && mayBeRequest(bytes.data(), bytes.size())) ||
         (!secure && mayBeTLSRecord(bytes));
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
  // Too few bytes to tell (a client that writes byte by byte): wait for
  // more, within the unidentified deadline.
  if (count != 0 && needsMoreBytes(first, false)) return;

  // From here on the socket belongs to whoever adopts it.
  runloop::instance()->unregisterSource(accepted);
  const std::string peeked = first;
  if (ipc* handler = offer(*accepted, peeked.data(), static_cast<int>(peeked.size()), self, false)) {
    self->forgetUnadopted(accepted.get());
    self->logConnection(log::info, "pressbridge::reactor::socketPeekNotification",
                        lineOf("%s: accepted %s connection from %s (%s)", handler->name().c_str(),
                               familyName(*accepted), accepted->addressText.c_str(),
                               accepted->hardwareAddressText.c_str()));
    return;
  }

  // Neither protocol: a client that opens with TLS. The handshake runs on
  // the run loop; the first decrypted bytes are offered again. One that
  // reset the connection after its hello gets no work done for it.
  if (resetAlready(accepted->sock) ||
      !runloop::instance()->registerSource(accepted, runloop::event_read | runloop::event_write,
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
  // Decrypted bytes gather until they tell the protocol; TLS has no peek,
  // so they stay with the socket for the connection that takes it over.
  std::string alone;
  auto entry = self->unadopted.find(accepted.get());
  std::string& got = entry != self->unadopted.end() ? entry->second.secureFirst : alone;
  for (;;) {
    char bytes[peekSize];
    const int count = accepted->recv(bytes, static_cast<int>(peekSize - got.size()), 0);
    // The handshake under way, nothing sent yet, or not enough to tell.
    if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;
    if (count <= 0) {
      if (got.empty()) {
        self->drop(accepted);
        return;
      }
      break;  // the end of the stream: what came is all there is to tell
    }
    got.append(bytes, static_cast<size_t>(count));
    if (!needsMoreBytes(got, true)) break;
  }
  runloop::instance()->unregisterSource(accepted);
  const std::string first = got;
  got.clear();
  const int count = static_cast<int>(first.size());
  accepted->readAhead = first;
  const std::string family = familyName(*accepted);
  const std::string address = accepted->addressText;
  const std::string hardware = accepted->hardwareAddressText;
  if (ipc* handler = offer(*accepted, first.data(), count, self, true)) {
    self->forgetUnadopted(accepted.get());
    self->logConnection(log::info, "pressbridge::reactor::socketPeekNotification",
                        lineOf("%s: accepted secure %s connection from %s (%s)", handler->name().c_str(),
                               family.c_str(), address.c_str(), hardware.c_str()));
    return;
  }
  self->drop(accepted);
}

socket::closed_callback reactor::closedCallback(ipc* handler, bool secure) {
  reactor* owner = this;
  return [handler, owner, secure](smart_ptr<socket>& closing) {
    if (!closing) return;
    owner->logConnection(
        log::info, "pressbridge::reactor::closed",
        lineOf(secure ? "%s: closing secure %s connection from %s (%s)" : "%s: closing %s connection from %s (%s)",
               handler != nullptr ? handler->name().c_str() : "", familyName(*closing), closing->addressText.c_str(),
               closing->hardwareAddressText.c_str()));
    owner->connectionEnded();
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
