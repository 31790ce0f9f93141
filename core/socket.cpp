// Sockets, the peer's addresses, and server-side TLS over a BIO of our own.
#include "core/socket.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <iphlpapi.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include "core/certificate.h"
#include "core/deadline.h"
#include "core/log.h"
#include "core/runloop.h"
#include "core/thread.h"
#include "core/utility.h"

namespace pressbridge {

// A handshake whose costly part runs on a worker: the session reads the
// peer's bytes from one memory buffer and writes its answer into another,
// so that a step touches nothing the run loop uses. A step under way owns
// the session; the run loop hands it bytes and takes its answer between
// steps.
struct handshakeSteps : ref_counted_object {
  SSL* session = nullptr;
  BIO* in = nullptr;  // both owned by the session
  BIO* out = nullptr;
  socket* owner = nullptr;  // run-loop thread; null once its socket let go
  bool running = false;     // run-loop thread
  bool started = false;     // run-loop thread: a step has had the first bytes
  int result = 0;           // the step's, set before it is handed back
  int error = 0;
  std::string peer;         // whose queue it waits in (the socket's identity)
};

// The BIO's reads: the bytes the front end took before TLS began come first.
struct socketBio {
  static void recordSeen(int written, int version, int type, const void* bytes, size_t length, SSL* session,
                         void* context);
  static int read(socket* owner, char* buffer, int size) {
    if (!owner->tlsInput.empty()) {
      const size_t count = std::min(owner->tlsInput.size(), static_cast<size_t>(size));
      std::memcpy(buffer, owner->tlsInput.data(), count);
      owner->tlsInput.erase(0, count);
      return static_cast<int>(count);
    }
    return static_cast<int>(::recv(owner->sock, buffer, static_cast<size_t>(size), 0));
  }
};

namespace {

// Socket BIO: reads and writes the SOCKET of the socket object it is bound to.
constexpr int bioType = 0x0505;
constexpr int bioBindSocket = 106;
constexpr int bioGetSocket = 107;

// Made on a worker thread at start-up (or at the first startTLS), handed
// to the run-loop thread and kept for the life of the process.
X509* serverCertificate = nullptr;
EVP_PKEY* privateKey = nullptr;
BIO_METHOD* bioMethod = nullptr;
enum class keyState { none, making };
keyState keyMaking = keyState::none;  // run-loop thread only
// Connections whose handshake waits for the key (run-loop thread only).
std::set<socket*> waitingForKey;
// One context for every connection, so that sessions can be resumed: its
// ticket keys and session cache live as long as the process.
SSL_CTX* serverContext = nullptr;
unsigned long long handshakeCount = 0;
unsigned long long resumedCount = 0;

// The workers that run handshake steps, started at the first one and kept
// for the life of the process. Steps wait in one queue per peer and are
// taken in turn from each, so that a peer with many handshakes delays a
// peer with one by no more than one step; the queue is bounded, and past
// its bound the peer that holds the most steps gives up its oldest.
struct stepPool {
  std::mutex lock;
  std::condition_variable ready;
  std::map<std::string, std::deque<smart_ptr<handshakeSteps>>> byPeer;
  std::deque<std::string> turns;  // peers with waiting steps, next first
  size_t waiting = 0;
  int threads = 0;  // run-loop thread
};

stepPool& stepWorkers() {
  static stepPool* pool = new stepPool;  // outlives static destructors, like its threads
  return *pool;
}

// The costly part, on a worker: the peer's bytes are in the session's memory
// input, its answer goes to the memory output.
void runStep(const smart_ptr<handshakeSteps>& job) {
  ERR_clear_error();
  const int result = SSL_accept(job->session);
  job->result = result;
  job->error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(job->session, result);
  ERR_clear_error();
}

void serveSteps() {
  stepPool& pool = stepWorkers();
  for (;;) {
    smart_ptr<handshakeSteps> job;
    {
      std::unique_lock<std::mutex> guard(pool.lock);
      pool.ready.wait(guard, [&pool] { return pool.waiting > 0; });
      const std::string peer = pool.turns.front();
      pool.turns.pop_front();
      auto& steps = pool.byPeer[peer];
      job = steps.front();
      steps.pop_front();
      --pool.waiting;
      if (steps.empty())
        pool.byPeer.erase(peer);
      else
        pool.turns.push_back(peer);
    }
    runStep(job);
    runloop::instance()->dispatch([job] { socket::stepDone(job.get()); });
  }
}

// Takes a step out of the queue before a worker has it; false when one has.
// Run-loop thread.
bool withdrawStep(handshakeSteps* job) {
  stepPool& pool = stepWorkers();
  std::lock_guard<std::mutex> guard(pool.lock);
  auto found = pool.byPeer.find(job->peer);
  if (found == pool.byPeer.end()) return false;
  auto& steps = found->second;
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    if (it->get() != job) continue;
    steps.erase(it);
    --pool.waiting;
    if (steps.empty()) {
      pool.byPeer.erase(found);
      pool.turns.erase(std::find(pool.turns.begin(), pool.turns.end(), job->peer));
    }
    return true;
  }
  return false;
}

// Run-loop thread. Without a worker the step runs at once. The step that
// gives way to this one (perhaps this one) is returned to be failed.
smart_ptr<handshakeSteps> postStep(const smart_ptr<handshakeSteps>& job) {
  stepPool& pool = stepWorkers();
  while (pool.threads < socket::handshakeThreads) {
    smart_ptr<thread> worker(new thread);
    if (!worker->start([worker] { serveSteps(); })) break;
    ++pool.threads;
  }
  if (pool.threads == 0) {
    runStep(job);
    runloop::instance()->dispatch([job] { socket::stepDone(job.get()); });
    return nullptr;
  }
  smart_ptr<handshakeSteps> evicted;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.waiting >= socket::maxWaitingSteps) {
      // The peer that holds the most, counting this one; its oldest goes.
      std::string greediest = job->peer;
      size_t most = pool.byPeer.count(job->peer) ? pool.byPeer[job->peer].size() + 1 : 1;
      for (const auto& entry : pool.byPeer)
        if (entry.second.size() > most) {
          most = entry.second.size();
          greediest = entry.first;
        }
      auto found = pool.byPeer.find(greediest);
      if (found == pool.byPeer.end()) return job;  // a peer alone with this one: it is refused
      evicted = found->second.front();
      found->second.pop_front();
      --pool.waiting;
      if (found->second.empty()) {
        pool.byPeer.erase(found);
        pool.turns.erase(std::find(pool.turns.begin(), pool.turns.end(), greediest));
      }
    }
    auto& steps = pool.byPeer[job->peer];
    if (steps.empty()) pool.turns.push_back(job->peer);
    steps.push_back(job);
    ++pool.waiting;
  }
  pool.ready.notify_one();
  return evicted;
}

socket* boundSocket(BIO* bio) { return static_cast<socket*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  socket* owner = boundSocket(bio);
  if (owner == nullptr || length < 0) return -1;
  int result = static_cast<int>(::send(owner->sock, data, static_cast<size_t>(length), 0));
  // A would-block is reported as a retry, so that the TLS library lets the
  // caller try again; the thread's last error stays WSAEWOULDBLOCK.
  if (result < 0 && WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_write(bio);
  return result;
}

int bioPuts(BIO* bio, const char* text) { return bioWrite(bio, text, static_cast<int>(std::strlen(text))); }

int bioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  socket* owner = boundSocket(bio);
  if (owner == nullptr || size < 0) return -1;
  int result = socketBio::read(owner, buffer, size);
  if (result < 0 && WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_read(bio);
  return result;
}

long bioControl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case bioBindSocket:
      BIO_set_data(bio, pointer);
      BIO_set_init(bio, 1);
      return 1;
    case bioGetSocket:
      if (pointer == nullptr) return 0;
      *static_cast<socket**>(pointer) = boundSocket(bio);
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_RESET:
      BIO_set_data(bio, nullptr);
      return 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  BIO_clear_flags(bio, ~0);
  return 1;
}

// The socket is never closed by the BIO.
int bioDestroy(BIO* bio) {
  if (bio == nullptr) return 0;
  if (BIO_get_shutdown(bio)) {
    BIO_set_init(bio, 0);
    BIO_clear_flags(bio, ~0);
  }
  return 1;
}

BIO_METHOD* socketBioMethod() {
  if (bioMethod != nullptr) return bioMethod;
  BIO_METHOD* method = BIO_meth_new(bioType, "http");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, bioWrite);
  BIO_meth_set_read(method, bioRead);
  BIO_meth_set_puts(method, bioPuts);
  BIO_meth_set_ctrl(method, bioControl);
  BIO_meth_set_create(method, bioCreate);
  BIO_meth_set_destroy(method, bioDestroy);
  bioMethod = method;
  return bioMethod;
}

// The Winsock code for a failed TLS read or write that is not a would-block.
void setTLSFailure() {
  int code = WSAGetLastError();
  if (code == 0 || code == WSAEWOULDBLOCK) WSASetLastError(WSAECONNABORTED);
}

// The server side with the process's key. TLS 1.2 sessions are resumed by
// ticket or from the cache. RSA key exchange and finite-field groups are
// left out (the one has no forward secrecy, the others cost a hundred times
// what X25519 does, at the client's choice); so are signatures below SHA-256.
SSL_CTX* makeServerContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  static const unsigned char sessionContext[] = "pressbridge";
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, "DEFAULT:!kRSA:!kDHE") != 1 ||
      SSL_CTX_set1_groups_list(context, "X25519:P-256") != 1 ||
      SSL_CTX_set1_sigalgs_list(context, "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
                                         "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512") != 1 ||
      SSL_CTX_use_PrivateKey(context, privateKey) != 1 || SSL_CTX_use_certificate(context, serverCertificate) != 1 ||
      SSL_CTX_set_session_id_context(context, sessionContext, sizeof sessionContext - 1) != 1) {
    ERR_clear_error();
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  // TLS 1.3 resumes only by a ticket sent after the handshake, and libcups
  // over GnuTLS reads one as a read that gave nothing: with a time-out set
  // (ipptool -T) it takes that for a failure, gives up the answer behind the
  // ticket and connects again at once, over and over. So TLS 1.3 sessions
  // get none and are not resumed.
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(context, socket::sessionCacheSize);
  // Writes that would block are retried from the queue, which may have moved.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

}  // namespace

socket::delegate::~delegate() = default;

int socket::sendTimeout = 30000;
int socket::handshakeTimeout = 10000;

socket::socket() : socket(::socket(AF_INET, SOCK_STREAM, 0)) {}

socket::socket(SOCKET handle)
    : sock(handle),
      peerAddress(),
      peerAddressLength(0),
      delegate(nullptr),
      tlsContext(nullptr),
      tlsSession(nullptr),
      peerUid(-1) {}

socket::socket(socket& other)
    : ref_counted_object(),
      sock(other.sock),
      peerAddress(other.peerAddress),
      peerAddressLength(other.peerAddressLength),
      addressText(other.addressText),
      hardwareAddressText(other.hardwareAddressText),
      delegate(other.delegate),
      tlsContext(other.tlsContext),
      tlsSession(other.tlsSession),
      peerUid(other.peerUid),
      readAhead(std::move(other.readAhead)),
      identity(other.identity),
      output(std::move(other.output)),
      outputSent(other.outputSent),
      clearOutput(other.clearOutput),
      tlsRetryLength(other.tlsRetryLength),
      tlsInput(std::move(other.tlsInput)),
      broken(other.broken) {
  const unsigned long long due = other.handshakeDue;
  const bool stalled = other.stallDeadline != 0;
  if (other.awaitingKey) {
    waitingForKey.erase(&other);
    other.awaitingKey = false;
    awaitingKey = true;
    waitingForKey.insert(this);
  }
  other.cancelDeadlines();
  other.readAhead.clear();
  other.output.clear();
  other.outputSent = 0;
  other.clearOutput = 0;
  other.tlsRetryLength = 0;
  other.tlsInput.clear();
  other.sock = INVALID_SOCKET;
  other.tlsContext = nullptr;
  other.tlsSession = nullptr;
  steps = other.steps;
  other.steps = nullptr;
  if (steps != nullptr) steps->owner = this;
  // The session's transport and the deadlines follow the SOCKET to its new owner.
  if (tlsSession != nullptr && steps == nullptr) {
    BIO_ctrl(SSL_get_rbio(tlsSession), bioBindSocket, 0, this);
    SSL_set_msg_callback_arg(tlsSession, this);
  }
  recordsRead = other.recordsRead;
  keyUpdatesRead = other.keyUpdatesRead;
  recordWindowStart = other.recordWindowStart;
  windowEmptyRecords = other.windowEmptyRecords;
  windowKeyUpdates = other.windowKeyUpdates;
  if (due != 0) scheduleHandshakeDeadline(due);
  if (stalled) scheduleStallDeadline();
}

socket::~socket() { socket::close(); }

int socket::connect(const sockaddr* address, int length) {
  if (sock == INVALID_SOCKET) sock = ::socket(AF_INET, SOCK_STREAM, 0);
  broken = false;
  if (sock == INVALID_SOCKET || ::connect(sock, address, static_cast<socklen_t>(length)) != 0) {
    PB_LOG(log::error, "pressbridge::socket::connect", "connect failed: %d", WSAGetLastError());
    return -1;
  }
  return 0;
}

int socket::listen() { return ::listen(sock, 5); }

smart_ptr<socket> socket::accept() {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  SOCKET handle = ::accept(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (handle == INVALID_SOCKET) return nullptr;
  smart_ptr<socket> accepted(new socket(handle));
  std::memcpy(&accepted->peerAddress, &address, sizeof address);
  accepted->peerAddressLength = static_cast<int>(length);

  // The text of the address alone, without its port.
  sockaddr_storage withoutPort = address;
  if (withoutPort.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&withoutPort)->sin_port = 0;
  else if (withoutPort.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&withoutPort)->sin6_port = 0;
  char text[256];
  DWORD textLength = sizeof text;
  if (WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&withoutPort), sizeof withoutPort, nullptr, text,
                          &textLength) != 0)
    return accepted;
  accepted->addressText = text;
  if (address.ss_family == AF_INET) accepted->peerHardwareAddress();
  // The peer's account is looked up only where it is needed (a desktop
  // link, an administrator's Cancel-Job), not for every connection.
  return accepted;
}

void socket::findPeerAccount() {
  peerUid = -1;
  if (!isLoopbackAddress(peerAddress)) return;
  sockaddr_storage local;
  socklen_t length = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  ULONG uid = 0;
  if (PbGetTcpPeerAccount(reinterpret_cast<const sockaddr*>(&local), reinterpret_cast<const sockaddr*>(&peerAddress),
                          &uid) == NO_ERROR)
    peerUid = uid;
}

bool isLoopbackAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  if (address.ss_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

void socket::peerHardwareAddress() {
  hardwareAddressText = "localhost";
  // A peer on this computer has no neighbour entry: no table to read.
  if (peerAddress.ss_family != AF_INET || isLoopbackAddress(peerAddress)) return;
  const IPAddr peer = reinterpret_cast<const sockaddr_in*>(&peerAddress)->sin_addr.s_addr;

  BYTE found[MAXLEN_PHYSADDR] = {};
  bool known = false;
  BYTE reply[512];
  ULONG replyLength = sizeof reply;
  if (SendARP(peer, 0, reply, &replyLength) == NO_ERROR && replyLength != 0) {
    std::memcpy(found, reply, replyLength < 6 ? replyLength : 6);
    known = true;
  } else {
    ULONG size = 0;
    if (GetIpNetTable(nullptr, &size, FALSE) == ERROR_INSUFFICIENT_BUFFER) {
      std::vector<unsigned char> buffer(size);
      auto* table = reinterpret_cast<PMIB_IPNETTABLE>(buffer.data());
      if (GetIpNetTable(table, &size, FALSE) == NO_ERROR) {
        const MIB_IPNETROW* rows = table->table;
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
          if (rows[i].dwPhysAddrLen != 0 && rows[i].dwAddr == peer) {
            std::memcpy(found, rows[i].bPhysAddr, 6);
            known = true;
            break;
          }
        }
      }
    }
  }
  if (!known) return;
  char text[32];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", found[0], found[1], found[2], found[3], found[4],
                found[5]);
  hardwareAddressText = text;
}

void socket::cancelDeadlines() {
  deadline::cancel(turnDeadline);
  turnDeadline = 0;
  turnRecords = 0;
  deadline::cancel(handshakeDeadline);
  deadline::cancel(stallDeadline);
  deadline::cancel(readDeadline);
  handshakeDeadline = 0;
  stallDeadline = 0;
  readDeadline = 0;
  handshakeDue = 0;
}

bool socket::readableWithoutEvent() {
  if (sock == INVALID_SOCKET) return false;
  // Whole records may wait in the session, not only the decrypted rest of
  // one.
  if (!readAhead.empty()) return true;
  if (tlsSession != nullptr && !handshaking() && (SSL_has_pending(tlsSession) == 1 || !tlsInput.empty())) return true;
  char byte;
  return ::recv(sock, &byte, 1, MSG_PEEK) == 0;
}

void socket::readLater(std::function<void()> work) {
  if (readDeadline != 0 || sock == INVALID_SOCKET) return;
  smart_ptr<socket> self(this);
  readDeadline = deadline::schedule(0, [self, work] {
    self->readDeadline = 0;
    if (self->sock != INVALID_SOCKET) work();
  });
}

void socket::scheduleHandshakeDeadline(unsigned long long due) {
  deadline::cancel(handshakeDeadline);
  handshakeDue = due;
  const unsigned long long now = GetTickCount64();
  smart_ptr<socket> self(this);
  handshakeDeadline = deadline::schedule(static_cast<int>(due > now ? due - now : 0), [self] {
    self->handshakeDeadline = 0;
    if (self->handshaking()) self->fail("TLS handshake timed out");
  });
}

// From the first byte that could not be written, or the last that was.
void socket::scheduleStallDeadline() {
  deadline::cancel(stallDeadline);
  smart_ptr<socket> self(this);
  stallDeadline = deadline::schedule(sendTimeout, [self] {
    self->stallDeadline = 0;
    if (self->queuedOutput() > 0) self->fail("peer took no data");
  });
}

void socket::fail(const char* reason) {
  if (sock == INVALID_SOCKET) return;
  PB_LOG(log::warning, "pressbridge::socket::fail", "closing connection from %s: %s", addressText.c_str(), reason);
  broken = true;
  abandon();
}

void socket::abandon() {
  smart_ptr<socket> self(this);  // the run loop's registration may be the last reference
  runloop::instance()->unregisterSource(self);
  close();
}

int socket::writeSome(const char* data, int length, int flags, bool clear) {
  int written = 0;
  while (written < length) {
    if (tlsSession != nullptr && !clear) {
      // A write that would block is retried with the same length (the bytes
      // stay at the front of the queue); one record at most otherwise.
      const int chunk = tlsRetryLength > 0 ? tlsRetryLength : std::min(length - written, 16384);
      ERR_clear_error();
      const int result = SSL_write(tlsSession, data + written, chunk);
      if (result > 0) {
        tlsRetryLength = 0;
        written += result;
        continue;
      }
      const int error = SSL_get_error(tlsSession, result);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        tlsRetryLength = chunk;
        break;
      }
      setTLSFailure();
      return -1;
    }
    const int result =
        static_cast<int>(::send(sock, data + written, static_cast<size_t>(length - written), flags));
    if (result > 0) {
      written += result;
      continue;
    }
    if (result < 0 && WSAGetLastError() == WSAEWOULDBLOCK) break;
    if (result == 0) WSASetLastError(WSAECONNRESET);
    return -1;
  }
  return written;
}

void socket::flushOutput() {
  if (sock == INVALID_SOCKET || queuedOutput() == 0) return;
  // Bytes queued before TLS began go out in the clear, before the handshake's.
  const bool clear = clearOutput > 0;
  if (handshaking() && !clear) return;
  const size_t count = clear ? clearOutput : queuedOutput();
  const int written = writeSome(output.data() + outputSent, static_cast<int>(std::min<size_t>(count, 1 << 30)), 0, clear);
  if (written < 0) {
    fail("write failed");
    return;
  }
  if (written == 0) return;
  outputSent += static_cast<size_t>(written);
  if (clear) clearOutput -= static_cast<size_t>(written);
  // The handshake's last records went out (its last step ran on a worker):
  // what waited for its end follows, encrypted, with no event to wait for.
  if (clear && clearOutput == 0 && !handshaking() && queuedOutput() > 0) return flushOutput();
  if (queuedOutput() == 0) {
    output.clear();
    outputSent = 0;
    deadline::cancel(stallDeadline);
    stallDeadline = 0;
    return;
  }
  // Keeps the memory of what went out from growing with the connection's life.
  if (outputSent > output.size() / 2) {
    output.erase(0, outputSent);
    outputSent = 0;
  }
  scheduleStallDeadline();
}

int socket::send(const char* data, int length, int flags) {
  if (length == 0) return 0;
  if (length < 0 || data == nullptr) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  if (sock == INVALID_SOCKET || broken) {
    WSASetLastError(sock == INVALID_SOCKET ? WSAENOTSOCK : WSAECONNABORTED);
    return -1;
  }
  int taken = 0;
  if (queuedOutput() == 0 && !handshaking()) {
    taken = writeSome(data, length, flags, false);
    if (taken < 0) return -1;
    if (taken == length) return length;
  }
  const size_t rest = static_cast<size_t>(length - taken);
  if (queuedOutput() + rest > outputCap) {
    fail("output over the limit");
    WSASetLastError(WSAENOBUFS);
    return -1;
  }
  const bool wasEmpty = queuedOutput() == 0;
  output.append(data + taken, rest);
  if (wasEmpty) scheduleStallDeadline();
  return length;
}

bool socket::continueHandshake() {
  if (clearOutput > 0) {
    flushOutput();
    if (clearOutput > 0 || sock == INVALID_SOCKET) return sock != INVALID_SOCKET;
  }
  if (awaitingKey) return keepHello();
  if (steps != nullptr) return continueOnWorker();
  ERR_clear_error();
  const int result = SSL_accept(tlsSession);
  if (result == 1) {
    handshakeFinished();
    return true;
  }
  const int error = SSL_get_error(tlsSession, result);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
  PB_LOG(log::warning, "pressbridge::socket::continueHandshake", "TLS handshake with %s failed",
         addressText.c_str());
  deadline::cancel(handshakeDeadline);
  handshakeDeadline = 0;
  handshakeDue = 0;
  broken = true;
  return false;
}

void socket::handshakeFinished() {
  deadline::cancel(handshakeDeadline);
  handshakeDeadline = 0;
  handshakeDue = 0;
  ++handshakeCount;
  if (SSL_session_reused(tlsSession) == 1) {
    ++resumedCount;
    PB_LOG(log::info, "pressbridge::socket::handshakeFinished", "TLS session of %s resumed", addressText.c_str());
  }
  // From here on the run loop reads the session: what it reads is counted,
  // and a read ends after a record without data, so that a peer that sends
  // nothing else cannot keep one read going.
  SSL_clear_mode(tlsSession, SSL_MODE_AUTO_RETRY);
  SSL_set_msg_callback(tlsSession, socketBio::recordSeen);
  SSL_set_msg_callback_arg(tlsSession, this);
  flushOutput();
}

bool socket::countRecords(unsigned records, unsigned keyUpdates, bool gaveData) {
  const unsigned empty = records > (gaveData ? 1u : 0u) ? records - (gaveData ? 1u : 0u) : 0u;
  if (empty == 0 && keyUpdates == 0) return true;
  const unsigned long long now = GetTickCount64();
  if (now - recordWindowStart >= 1000) {
    recordWindowStart = now;
    windowEmptyRecords = 0;
    windowKeyUpdates = 0;
  }
  windowEmptyRecords += empty;
  windowKeyUpdates += keyUpdates;
  if (windowKeyUpdates > maxKeyUpdatesPerSecond || windowEmptyRecords > maxEmptyRecordsPerSecond) {
    PB_LOG(log::warning, "pressbridge::socket::recv", "%s sent %u key updates and %u records without data in a second",
           addressText.c_str(), windowKeyUpdates, windowEmptyRecords);
    return false;
  }
  if (turnRecords == 0 && sock != INVALID_SOCKET) {
    // A new turn gives a new allowance.
    smart_ptr<socket> self(this);
    deadline::cancel(turnDeadline);
    turnDeadline = deadline::schedule(0, [self] {
      self->turnDeadline = 0;
      self->turnRecords = 0;
    });
  }
  turnRecords += empty;
  return true;
}

// Received records, as the session reads them after its handshake.
void socketBio::recordSeen(int written, int, int type, const void* bytes, size_t length, SSL*, void* context) {
  if (written != 0 || context == nullptr) return;
  auto* owner = static_cast<socket*>(context);
  if (type == SSL3_RT_HEADER)
    ++owner->recordsRead;
  else if (type == SSL3_RT_HANDSHAKE && length > 0 && static_cast<const unsigned char*>(bytes)[0] == SSL3_MT_KEY_UPDATE)
    ++owner->keyUpdatesRead;
}

unsigned long long socket::handshakesDone() { return handshakeCount; }
unsigned long long socket::handshakesResumed() { return resumedCount; }

// The peer's hello and the signed answer: what came is handed to a step
// on a worker, and what comes meanwhile is kept for the next one, so that
// its read events are taken and nothing spins.
bool socket::continueOnWorker() {
  if (!keepHello()) return false;
  if (steps->running || tlsInput.empty()) return true;
  // A peer that opens with anything but a TLS handshake record is known at
  // once, without a step: a plain connection stays usable.
  if (!steps->started && (tlsInput[0] != 0x16 || (tlsInput.size() > 1 && tlsInput[1] != 0x03))) return false;
  steps->started = true;
  launchStep();
  return true;
}

void socket::launchStep() {
  BIO_write(steps->in, tlsInput.data(), static_cast<int>(tlsInput.size()));
  tlsInput.clear();
  steps->running = true;
  steps->peer = identity;
  smart_ptr<handshakeSteps> evicted = postStep(smart_ptr<handshakeSteps>(steps));
  if (!evicted) return;
  // It never ran: the session is still its socket's, which gives up.
  evicted->running = false;
  socket* owner = evicted->owner;
  if (owner == nullptr) return;
  smart_ptr<socket> keep(owner);
  PB_LOG(log::warning, "pressbridge::socket::launchStep", "%s (%s): too many TLS handshakes waiting",
         owner->addressText.c_str(), owner->identity.c_str());
  owner->fail("TLS handshake queue full");
}

void socket::stepDone(handshakeSteps* job) {
  job->running = false;
  socket* owner = job->owner;
  if (owner == nullptr) {  // its socket closed while the step ran
    if (job->session != nullptr) SSL_free(job->session);
    job->session = nullptr;
    return;
  }
  smart_ptr<socket> keep(owner);
  owner->stepped();
}

void socket::stepped() {
  // The step's answer is TLS records already: it goes out as it is, ahead
  // of what waits for the handshake's end.
  char* data = nullptr;
  const long length = BIO_get_mem_data(steps->out, &data);
  if (length > 0) {
    const bool wasEmpty = queuedOutput() == 0;
    output.insert(outputSent + clearOutput, data, static_cast<size_t>(length));
    clearOutput += static_cast<size_t>(length);
    (void)BIO_reset(steps->out);
    if (wasEmpty) scheduleStallDeadline();
  }
  const int result = steps->result;
  const int error = steps->error;
  if (result != 1 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    PB_LOG(log::warning, "pressbridge::socket::continueHandshake", "TLS handshake with %s failed",
           addressText.c_str());
    flushOutput();  // the alert, when the peer takes it
    fail("TLS handshake failed");
    return;
  }
  // Once the server's Finished is written what is left costs little (the
  // client's Finished), and the client's first request may follow it at
  // once: the session reads the connection itself from then on. The key
  // exchange of a full TLS 1.2 handshake comes after the server's flight:
  // that step runs on a worker too.
  const OSSL_HANDSHAKE_STATE state = SSL_get_state(tlsSession);
  if (result == 1 || state == TLS_ST_EARLY_DATA || state == TLS_ST_SW_FINISHED) switchToSocket();
  if (sock == INVALID_SOCKET) return;
  if (result == 1) {
    handshakeFinished();
    return;
  }
  flushOutput();
  if (sock == INVALID_SOCKET) return;
  // Bytes that came while the step ran raise no event any more.
  if (!tlsInput.empty() && !continueHandshake()) fail("TLS handshake failed");
}

// From here on the session reads and writes the connection itself; bytes
// it had not consumed yet are read first.
void socket::switchToSocket() {
  std::string left;
  char buffer[4096];
  for (int count; (count = BIO_read(steps->in, buffer, sizeof buffer)) > 0;)
    left.append(buffer, static_cast<size_t>(count));
  tlsInput.insert(0, left);
  BIO_METHOD* method = socketBioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    fail("TLS unavailable");
    return;
  }
  BIO_ctrl(bio, bioBindSocket, 0, this);
  SSL_set_bio(tlsSession, bio, bio);  // frees the memory pair
  steps->owner = nullptr;
  steps->session = nullptr;
  steps->release();
  steps = nullptr;
}

// Waiting for the key: what the peer sends is its hello, kept for the
// handshake, so that its read events are taken and nothing spins.
bool socket::keepHello() {
  char buffer[4096];
  for (;;) {
    const int count = static_cast<int>(::recv(sock, buffer, sizeof buffer, 0));
    if (count > 0) {
      tlsInput.append(buffer, static_cast<size_t>(count));
      if (tlsInput.size() > maxHelloBytes) return false;
      continue;
    }
    if (count < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return true;
    return false;  // closed or failed before the key came
  }
}

void socket::writeNotification() {
  if (sock == INVALID_SOCKET) return;
  if (handshaking()) {
    if (!continueHandshake()) {
      fail("TLS handshake failed");
      return;
    }
    if (handshaking()) return;
  }
  flushOutput();
}

int socket::recv(char* buffer, int size, int flags) {
  if (!readAhead.empty() && size > 0) {
    const size_t count = std::min(readAhead.size(), static_cast<size_t>(size));
    std::memcpy(buffer, readAhead.data(), count);
    if ((flags & MSG_PEEK) == 0) readAhead.erase(0, count);
    return static_cast<int>(count);
  }
  if (tlsSession == nullptr && !awaitingKey)
    return static_cast<int>(::recv(sock, buffer, static_cast<size_t>(size), flags));
  if (broken) {
    WSASetLastError(WSAECONNABORTED);
    return -1;
  }
  if (handshaking()) {
    if (!continueHandshake()) {
      WSASetLastError(WSAECONNABORTED);
      return -1;
    }
    if (handshaking()) {
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    }
    // Sending what waited for the handshake may have failed and closed us.
    if (sock == INVALID_SOCKET || tlsSession == nullptr) {
      WSASetLastError(WSAECONNABORTED);
      return -1;
    }
  }
  // Records that carry no data (key updates, alerts, empty records) are
  // read a few a turn: the rest wait for the next, behind everyone else.
  if (turnRecords >= maxRecordsPerTurn && SSL_pending(tlsSession) == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  const unsigned recordsBefore = recordsRead;
  const unsigned keyUpdatesBefore = keyUpdatesRead;
  ERR_clear_error();
  int result = SSL_read(tlsSession, buffer, size);
  if (recordsRead != recordsBefore && !countRecords(recordsRead - recordsBefore, keyUpdatesRead - keyUpdatesBefore,
                                                    result > 0)) {
    ERR_clear_error();
    fail("too many TLS records without data");
    WSASetLastError(WSAECONNABORTED);
    return -1;
  }
  if (result > 0) return result;
  const int error = SSL_get_error(tlsSession, result);
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      if (result == 0) return 0;  // the peer closed without a closing alert
      setTLSFailure();
      return -1;
    default:
      setTLSFailure();
      return -1;
  }
}

void socket::freeTLS() {
  if (steps != nullptr) {
    steps->owner = nullptr;
    // A step that waits is withdrawn, so that a peer gone costs no worker;
    // one under way still uses the session: its end frees it.
    if (steps->running && withdrawStep(steps)) steps->running = false;
    if (steps->running)
      tlsSession = nullptr;
    else
      steps->session = nullptr;
    steps->release();
    steps = nullptr;
  }
  // A session that ended well stays in the cache for its client's return;
  // no closing alert is sent.
  if (tlsSession != nullptr && !broken && SSL_is_init_finished(tlsSession))
    SSL_set_shutdown(tlsSession, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  if (tlsSession != nullptr) SSL_free(tlsSession);  // frees the BIO too
  if (tlsContext != nullptr) SSL_CTX_free(tlsContext);
  tlsSession = nullptr;
  tlsContext = nullptr;
  tlsRetryLength = 0;
  tlsInput.clear();
}

int socket::close() {
  if (awaitingKey) {
    waitingForKey.erase(this);
    awaitingKey = false;
  }
  if (sock != INVALID_SOCKET) {
    closesocket(sock);
    sock = INVALID_SOCKET;
  }
  cancelDeadlines();
  freeTLS();
  readAhead.clear();
  output.clear();
  outputSent = 0;
  clearOutput = 0;
  return 0;
}

bool socket::tlsReady() { return serverCertificate != nullptr; }

std::string socket::certificateFolder;

void socket::prepareTLS() {
  if (serverCertificate != nullptr || keyMaking == keyState::making) return;
  // No clean-up at exit: the handshake workers live as long as the process
  // and may be inside a step when it ends.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  keyMaking = keyState::making;
  // A 2048-bit key takes up to a second or more: never on the run loop.
  smart_ptr<thread> worker(new thread);
  const std::string folder = certificateFolder;
  const std::string host = hostName().utf8();
  const bool started = worker->start([worker, folder, host] {
    X509* made = nullptr;
    EVP_PKEY* key = nullptr;
    const bool ok = certificate::loadOrMake(folder, host, made, key);
    runloop::instance()->dispatch([ok, made, key] { keyWasMade(ok, made, key); });
  });
  if (!started) {
    PB_LOG(log::error, "pressbridge::socket::prepareTLS", "unable to start making the TLS key");
    keyWasMade(false, nullptr, nullptr);
  }
}

void socket::keyWasMade(bool made, X509* madeCertificate, EVP_PKEY* madeKey) {
  // A failed key is tried again at the next TLS connection.
  keyMaking = keyState::none;
  if (made) {
    serverCertificate = madeCertificate;
    privateKey = madeKey;
  } else {
    PB_LOG(log::error, "pressbridge::socket::keyWasMade", "unable to make the TLS key and certificate");
  }
  // Each waiting handshake goes on (or fails); a fail closes and leaves the set.
  std::vector<smart_ptr<socket>> waiting;
  for (socket* s : waitingForKey) waiting.push_back(smart_ptr<socket>(s));
  waitingForKey.clear();
  for (const smart_ptr<socket>& s : waiting) {
    if (s->sock == INVALID_SOCKET || !s->awaitingKey) continue;
    s->awaitingKey = false;
    if (!made || !s->beginSession()) {
      s->fail("TLS unavailable");
      continue;
    }
    if (!s->continueHandshake()) s->fail("TLS handshake failed");
  }
}

bool socket::beginSession() {
  if (serverContext == nullptr) serverContext = makeServerContext();
  if (serverContext == nullptr) return false;
  SSL* session = SSL_new(serverContext);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (session == nullptr || in == nullptr || out == nullptr) {
    ERR_clear_error();
    SSL_free(session);
    BIO_free(in);
    BIO_free(out);
    return false;
  }
  BIO_set_mem_eof_return(in, -1);  // nothing there yet: try again, not the end
  SSL_set_bio(session, in, out);
  SSL_set_accept_state(session);
  SSL_CTX_up_ref(serverContext);
  tlsContext = serverContext;
  tlsSession = session;
  steps = new handshakeSteps();
  steps->retain();
  steps->session = session;
  steps->in = in;
  steps->out = out;
  steps->owner = this;
  return true;
}

int socket::startTLS() {
  if (sock == INVALID_SOCKET || tlsSession != nullptr || awaitingKey || broken) return -1;
  if (serverCertificate == nullptr) prepareTLS();
  if (serverCertificate == nullptr && keyMaking != keyState::making) return -1;
  if (serverCertificate != nullptr && !beginSession()) return -1;

  // What the front end read to tell the protocols apart is the hello.
  tlsInput.swap(readAhead);
  readAhead.clear();

  u_long nonBlocking = 1;
  ioctlsocket(sock, FIONBIO, &nonBlocking);
  scheduleHandshakeDeadline(GetTickCount64() + handshakeTimeout);
  // Output queued before the switch (an upgrade's answer) goes out in the
  // clear first; what is sent from here on waits for the handshake.
  clearOutput = queuedOutput();
  if (serverCertificate == nullptr) {
    // The key is still being made: the hello is read into tlsInput as it
    // comes, and the handshake starts when the key is there.
    awaitingKey = true;
    waitingForKey.insert(this);
    flushOutput();
    return 0;
  }
  if (!continueHandshake()) {
    // What was read is the plain connection's.
    readAhead = std::move(tlsInput);
    deadline::cancel(handshakeDeadline);
    handshakeDeadline = 0;
    handshakeDue = 0;
    clearOutput = 0;
    freeTLS();
    broken = false;
    return -1;
  }
  return 0;
}

}  // namespace pressbridge
