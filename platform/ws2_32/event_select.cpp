// WSAEventSelect and WSAEnumNetworkEvents over poll, with Winsock's rules
// for when each network event is recorded (see winsock2.h).
#include "ws2_32/selection.h"
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace pb::ws {
namespace {

// Records Winsock network events for sockets by polling them. WSAEventSelect creates a Selection,
// registers it by socket and attaches it to the event object. A wait asks preparePoll what to poll
// and gives the result to afterPoll, and WSAEnumNetworkEvents takes the record and clears it. An
// eventfd in each Selection wakes a waiter whose poll set is out of date. The registry lock guards
// the map and each Selection's lock its state; the two are not held together.
struct Registry {
  std::mutex lock;
  std::unordered_map<SOCKET, std::shared_ptr<Selection>> sockets;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives static destructors
  return *r;
}

// Reading SO_ERROR also clears it, so a caller must use the value at once: a second call would
// return 0.
int socketError(SOCKET s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

bool hasPeer(SOCKET s) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  return getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// Returns -1 for a socket that is not TCP, which equals no TCP state, so the callers' comparisons
// simply fail.
int tcpState(SOCKET s) {
  tcp_info info;
  socklen_t length = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_state;
}

bool isSocket(SOCKET s) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

}  // namespace

// The Selection is moved out under the registry lock but ended after its release. The event is
// held weakly and may already be gone.
void endSelection(SOCKET s) {
  std::shared_ptr<Selection> old;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.sockets.find(s);
    if (it == r.sockets.end()) return;
    old = std::move(it->second);
    r.sockets.erase(it);
  }
  old->end();
  if (auto event = old->event.lock()) event->detach(old.get());
}

// The caller shares ownership, so the Selection stays usable even if endSelection removes it
// meanwhile.
std::shared_ptr<Selection> selectionOf(SOCKET s) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.sockets.find(s);
  return it == r.sockets.end() ? nullptr : it->second;
}

Selection::Selection(SOCKET s, long networkEvents, std::weak_ptr<pb::kernel::Event> e)
    : event(std::move(e)), fd(s), mask(networkEvents), state(unconnected) {
  // Non-blocking, so that draining it can never hang a waiter.
  kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int accepting = 0, type = 0;
  socklen_t length = sizeof accepting, typeLength = sizeof type;
  getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &typeLength);
  if (type == SOCK_DGRAM) {
    state = connected;  // datagrams need no connection to be read or sent
    writeArmed = true;
  } else if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting) {
    state = listening;
  } else if (hasPeer(s)) {
    // A connected socket has its first FD_WRITE due, as after connect/accept.
    state = connected;
    writeArmed = true;
  } else if (tcpState(s) == TCP_SYN_SENT) {
    state = connecting;
  }
}

Selection::~Selection() {
  if (kick >= 0) ::close(kick);
}

// Ignores events that were not selected. Returns true only when the bit was not yet set; a repeat
// replaces the error code. FD_CLOSE, bit 5, is kept as 1 << 5 = 32.
bool Selection::record(int bit, int error) {
  if (!(mask & (1L << bit))) return false;
  bool fresh = !(recorded & (1L << bit));
  recorded |= 1L << bit;
  errors[bit] = error;
  return fresh;
}

// Arming the write here makes the first FD_WRITE follow a successful connect.
void Selection::connectDone(int error) {
  record(FD_CONNECT_BIT, error ? wsaFromErrno(error) : 0);
  if (error) {
    state = unconnected;  // a failed connect leaves nothing to watch
  } else {
    state = connected;
    writeArmed = true;
  }
}

int Selection::pendingBytes() const {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

// What can be known without waiting: a connect started or finished since
// the last look, data left behind the peer's end of stream.
void Selection::refresh() {
  if (fd < 0) return;
  if (state == unconnected) {
    int tcp = tcpState(fd);
    if (tcp == TCP_SYN_SENT) {
      state = connecting;
    } else if (hasPeer(fd)) {
      connectDone(0);
    } else if (int error = socketError(fd)) {
      connectDone(error);
    }
  } else if (state == connecting && tcpState(fd) != TCP_SYN_SENT) {
    int error = socketError(fd);
    // A connect that ended with neither an error nor a peer is reported as refused.
    connectDone(error ? error : hasPeer(fd) ? 0 : ECONNREFUSED);
  }
  // After end of stream the socket is no longer polled for reading, so leftover data is noticed
  // here. If 5000 bytes remain and 2000 are read, FD_READ is recorded again for the other 3000.
  if ((state == connected || state == finished) && eof && pendingBytes() > 0) record(FD_READ_BIT, 0);
}

short Selection::interest() const {
  if (fd < 0) return 0;
  switch (state) {
    case listening:
      return (mask & FD_ACCEPT) ? POLLIN : 0;
    case connecting:
      // Polled whatever the mask says, because the later events depend on leaving this state.
      return POLLOUT;
    case connected: {
      short want = 0;
      if (!eof && (mask & FD_READ)) want |= POLLIN | POLLRDHUP;
      if (!eof && (mask & FD_CLOSE)) want |= POLLRDHUP;
      // A writable socket stays writable, so polling for it unarmed would end every wait at once.
      if (writeArmed && (mask & FD_WRITE)) want |= POLLOUT;
      return want;
    }
    default:
      return 0;
  }
}

// Called with the lock held; returns whether an event was added to the record.
bool Selection::absorb(short revents) {
  long before = recorded;
  if (revents & POLLNVAL) {
    state = finished;  // closed behind our back
    return false;
  }
  if (state == listening) {
    if (revents & POLLIN) record(FD_ACCEPT_BIT, 0);
    if (revents & (POLLERR | POLLHUP)) state = finished;
    return recorded != before;
  }
  if (state == connecting) {
    int error = socketError(fd);
    if (!error && !hasPeer(fd)) {
      // Without an error, a peer or a hang-up the connect is still under way.
      if (!(revents & (POLLERR | POLLHUP))) return false;
      error = ECONNREFUSED;
    }
    connectDone(error);
    // After a successful connect the same poll result may also carry data or writability, so it is
    // examined further.
    if (state != connected) return recorded != before;
  }
  if (state != connected) return recorded != before;
  if (revents & POLLERR) {
    if (int error = socketError(fd)) {
      // FD_CLOSE is recorded at most once per Selection, here or at end of stream.
      if (!closeReported) record(FD_CLOSE_BIT, wsaFromErrno(error));
      closeReported = true;
      eof = true;
      state = finished;
      return recorded != before;
    }
  }
  if ((revents & (POLLRDHUP | POLLHUP)) && !eof) {
    eof = true;
    if (pendingBytes() > 0) record(FD_READ_BIT, 0);
    if (!closeReported) record(FD_CLOSE_BIT, 0);
    closeReported = true;
  } else if ((revents & POLLIN) && !eof) {
    record(FD_READ_BIT, 0);
  }
  if ((revents & POLLOUT) && writeArmed && (mask & FD_WRITE)) {
    record(FD_WRITE_BIT, 0);
    // Stays off until wouldBlock arms it again, so FD_WRITE is not repeated while the socket
    // remains writable.
    writeArmed = false;
  }
  // Both directions are down: the hang-up would be reported forever.
  if (revents & POLLHUP) state = finished;
  return recorded != before;
}

int Selection::preparePoll(pollfd* fds, int room, bool& signal) {
  std::lock_guard<std::mutex> guard(lock);
  refresh();
  short want = interest();
  // poll skips a descriptor of -1. The eventfd is polled in any case, so a wake gets through even
  // when the socket has nothing to wait for.
  fds[0] = {want ? fd : -1, want, 0};
  fds[1] = {kick, POLLIN, 0};
  signal = recorded != 0;
  return 2;
}

bool Selection::afterPoll(const pollfd* fds, int count) {
  if (count > 1 && (fds[1].revents & POLLIN)) {
    // One read resets the counter, however many wakes have added to it.
    uint64_t value;
    (void)::read(kick, &value, sizeof value);
  }
  std::lock_guard<std::mutex> guard(lock);
  // A descriptor that changed since the poll is not this socket's news.
  if (fd < 0 || fds[0].fd != fd || !fds[0].revents) return false;
  return absorb(fds[0].revents);
}

void Selection::take(WSANETWORKEVENTS& out) {
  std::lock_guard<std::mutex> guard(lock);
  refresh();
  short want = interest();
  // What the wait just recorded is news enough; anything newer is seen by
  // the next wait, whose poll is level-triggered.
  if (want && recorded == 0) {
    // A timeout of 0 only looks and does not wait.
    pollfd p = {fd, want, 0};
    if (::poll(&p, 1, 0) == 1) absorb(p.revents);
  }
  out.lNetworkEvents = recorded;
  memcpy(out.iErrorCode, errors, sizeof errors);
  recorded = 0;
  memset(errors, 0, sizeof errors);
}

// Arms FD_WRITE again. A waiter already polling needs the wake, since its poll set does not
// include writability yet.
void Selection::wouldBlock() {
  bool due;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (state != connected) return;
    due = !writeArmed && (mask & FD_WRITE);
    writeArmed = true;
  }
  if (due) wake();  // a waiter polls for writability from now on
}

// With fd at -1 the other methods leave the socket alone; the wake makes a waiter drop the
// descriptor from its poll.
void Selection::end() {
  {
    std::lock_guard<std::mutex> guard(lock);
    fd = -1;
  }
  wake();
}

void Selection::wake() {
  uint64_t one = 1;
  (void)::write(kick, &one, sizeof one);
}

}  // namespace pb::ws

using pb::ws::Selection;

int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents) {
  if (!pb::ws::isSocket(s)) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (networkEvents == 0) {  // ends the selection; the socket stays non-blocking
    pb::ws::endSelection(s);
    return 0;
  }
  auto target = pb::kernel::lookupAs<pb::kernel::Event>(event);
  if (!target || (networkEvents & ~long(FD_ALL_EVENTS))) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  // An event may be reused once its earlier selection has ended, or for the same socket.
  if (auto current = std::dynamic_pointer_cast<Selection>(target->attached())) {
    if (current->socket() >= 0 && current->socket() != s) {
      WSASetLastError(WSAEINVAL);  // one socket per event
      return SOCKET_ERROR;
    }
  }
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    WSASetLastError(pb::ws::wsaFromErrno(errno));
    return SOCKET_ERROR;
  }
  // Built and checked before the old selection ends, so a failure up to here leaves the old one
  // working.
  auto selection = std::make_shared<Selection>(s, networkEvents, target);
  if (!selection->valid()) {
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
  pb::ws::endSelection(s);
  {
    auto& r = pb::ws::registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.sockets[s] = selection;
  }
  target->attach(selection);
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents) {
  if (!networkEvents) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // A selected socket is known to be one; only others cost a system call.
  auto selection = pb::ws::selectionOf(s);
  if (!selection && !pb::ws::isSocket(s)) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  std::shared_ptr<pb::kernel::Event> target;
  if (event) {
    target = pb::kernel::lookupAs<pb::kernel::Event>(event);
    if (!target) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    // Reset before taking the record: what is recorded after the take sets
    // the event again, so nothing is lost.
    target->reset();
  }
  memset(networkEvents, 0, sizeof *networkEvents);
  // A socket without a selection succeeds with an empty record.
  if (selection) selection->take(*networkEvents);
  return 0;
}

WSAEVENT WSACreateEvent() {
  // Manual reset and initially unset, as Winsock events are.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
  return event;
}

BOOL WSACloseEvent(WSAEVENT event) {
  if (!CloseHandle(event)) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WSASetEvent(WSAEVENT event) {
  if (!SetEvent(event)) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WSAResetEvent(WSAEVENT event) {
  if (!ResetEvent(event)) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout, BOOL alertable) {
  DWORD result = WaitForMultipleObjects(count, events, waitAll, timeout);
  // Winsock's handle, memory and parameter errors have the same values as the Win32 ones, so the
  // code carries over unchanged.
  if (result == WAIT_FAILED) WSASetLastError(int(GetLastError()));
  return result;
}
