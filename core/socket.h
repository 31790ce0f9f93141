// One TCP endpoint: a listening socket, an accepted connection or an outgoing
// connection, optionally switched to server-side TLS.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <winsock2.h>
#include <openssl/types.h>
#include "core/object.h"

namespace pressbridge {

class socket : public ref_counted_object {
 public:
  // The owner of a connection; connections find richer interfaces by downcast.
  class delegate {
   public:
    virtual ~delegate();
  };

  // Called once by a connection after it has unregistered and closed itself
  // (the same type as ipc::adopt's socket_closed_callback).
  typedef socket_closed_callback closed_callback;

  // One thread serves every connection, so nothing here ever waits for a
  // peer. A peer that takes none of the queued output this long, or holds a
  // TLS handshake this long, is disconnected; so is one whose unread output
  // grows over the cap.
  // Milliseconds; tests shorten them.
  static int sendTimeout;       // 30000
  static int handshakeTimeout;  // 10000
  static constexpr size_t outputCap = 8 * 1024 * 1024;

  // A new IPv4 stream socket (the desktop program's connection to the service).
  socket();
  // Owns the given handle.
  explicit socket(SOCKET handle);
  // Takes over the other's handle, addresses, delegate, TLS state and
  // queued output; the other is left holding nothing, so its destruction
  // closes nothing.
  explicit socket(socket& other);
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;
  ~socket() override;

  virtual int connect(const sockaddr* address, int length);
  virtual int listen();
  virtual smart_ptr<socket> accept();
  // Takes every byte or none: writes what the connection takes now and
  // queues the rest for writeNotification. The length, or -1 when the
  // connection is closed or broken, or when the queue would pass outputCap
  // (the connection is then failed). Queued bytes keep their order; no
  // message is ever cut.
  virtual int send(const char* data, int length, int flags);
  // One read (one TLS read with TLS, which first drives a handshake still
  // under way); -1 with WSAEWOULDBLOCK when nothing is there yet, 0 at the
  // end of the stream.
  virtual int recv(char* buffer, int size, int flags);
  virtual int close();
  // Ends a connection that cannot go on (output over the cap, a peer that
  // takes nothing, a TLS handshake that failed or ran out of time): logs
  // the reason and abandons it.
  void fail(const char* reason);
  // How a failed connection ends: the owners of connections close
  // themselves as on the peer's close; a bare socket leaves the run loop
  // and closes.
  virtual void abandon();

  // Server-side TLS on an accepted connection: 0 when the handshake has
  // started, -1 when TLS cannot start, which leaves the plain connection as
  // it was. recv and writeNotification drive the handshake; its costly
  // part (the peer's hello and the server's signed answer) runs on a
  // worker, the rest on the run loop. Output waits in the queue until it is
  // done, and a handshake that fails or outlasts handshakeTimeout fails the
  // connection. The socket must be registered for reading and writing.
  // TLS 1.2 sessions are resumed (tickets, and a cache for clients without
  // them) for as long as the process runs.
  int startTLS();
  // Bytes read from the connection before TLS began that belong to the
  // handshake: read by the session first.
  void unreadWire(const char* data, size_t length) { tlsInput.insert(0, data, length); }
  // Starts making the process's key and certificate on a worker thread
  // (start-up calls it, before the listeners take TLS clients); a handshake
  // that comes earlier waits for it on the run loop. Run-loop thread.
  static void prepareTLS();
  // Where the key and certificate are kept between runs (the service's data
  // folder); empty keeps them in memory only. Set before prepareTLS.
  static std::string certificateFolder;
  static bool tlsReady();
  // A hello larger than this while the key is made fails the connection.
  static constexpr size_t maxHelloBytes = 64 * 1024;
  // Handshake steps that may run on workers at once, and that may wait for
  // them; past that the peer with the most waiting gives up its oldest.
  static constexpr int handshakeThreads = 2;
  static constexpr size_t maxWaitingSteps = 64;
  // Records without data (key updates, alerts, empty records) read from
  // one connection in a turn of the run loop, and in a second before the
  // connection is closed.
  static constexpr unsigned maxRecordsPerTurn = 4;
  static constexpr unsigned maxKeyUpdatesPerSecond = 32;
  static constexpr unsigned maxEmptyRecordsPerSecond = 100;
  // Sessions the cache keeps for clients that resume without a ticket.
  static constexpr long sessionCacheSize = 1024;
  // Full handshakes and resumed ones, since the process started.
  static unsigned long long handshakesDone();
  static unsigned long long handshakesResumed();
  // A worker's step came back (run-loop thread).
  static void stepDone(struct handshakeSteps* steps);
  // Write readiness: drives a handshake under way and writes queued bytes.
  void writeNotification();
  bool handshaking() const { return handshakeDue != 0; }
  size_t queuedOutput() const { return output.size() - outputSent; }
  // A read now would give something that no run-loop event announces: bytes
  // taken before, decrypted bytes TLS holds, or the end of the stream.
  bool readableWithoutEvent();
  // Runs the task in a later turn of the run loop (once; a second call
  // before it ran does nothing). Closing the socket cancels it.
  void readLater(std::function<void()> work);
  // Fills hardwareAddressText for an IPv4 peer ("localhost" when unknown).
  void peerHardwareAddress();
  // Fills peerUid for a peer on this computer.
  void findPeerAccount();

  SOCKET sock;
  sockaddr_storage peerAddress;
  int peerAddressLength;
  std::string addressText;
  std::string hardwareAddressText;
  class delegate* delegate;
  SSL_CTX* tlsContext;
  SSL* tlsSession;
  // The local account of a loopback peer, from the kernel; -1 for a peer on
  // another computer or when it cannot be found.
  long long peerUid;
  // Bytes already taken from the connection that recv gives out before
  // reading again: the first bytes the front end looked at, or the first
  // decrypted bytes of a client that opened with TLS.
  std::string readAhead;
  // Who the peer is for the connection caps (peerIdentity's key), set by
  // the front end at accept.
  std::string identity;

 private:
  // Writes as much as the connection takes now; the count, or -1 when it is
  // broken (the last error set).
  int writeSome(const char* data, int length, int flags, bool clear);
  // True while the handshake goes on or has finished, false when it failed.
  bool continueHandshake();
  // The TLS context and session with the process's key; false when they
  // cannot be made.
  bool beginSession();
  bool keepHello();
  // The costly part of the handshake, on a worker: what the peer sent goes
  // to the session's memory input, its answer comes back from memory.
  bool continueOnWorker();
  bool takeWire();
  void launchStep();
  void stepped();
  void switchToSocket();
  void handshakeFinished();
  static void keyWasMade(bool made, X509* madeCertificate, EVP_PKEY* madeKey);
  void flushOutput();
  void cancelDeadlines();
  void scheduleHandshakeDeadline(unsigned long long due);
  void scheduleStallDeadline();
  void freeTLS();
  // False when the peer sent more records without data than it may.
  bool countRecords(unsigned records, unsigned keyUpdates, bool gaveData);

  std::string output;        // queued bytes are [outputSent, size)
  size_t outputSent = 0;
  size_t clearOutput = 0;    // queued before TLS began: goes out unencrypted
  int tlsRetryLength = 0;    // a TLS write that would block is retried with this length
  std::string tlsInput;      // wire bytes read before TLS began, for the handshake
  bool broken = false;       // failed: nothing more is written
  bool awaitingKey = false;  // TLS started before the process's key was made
  struct handshakeSteps* steps = nullptr;  // while the handshake's costly part runs
  unsigned long long handshakeDue = 0;  // GetTickCount64 time, 0 when no handshake runs
  uint64_t handshakeDeadline = 0;
  uint64_t stallDeadline = 0;
  uint64_t readDeadline = 0;
  uint64_t turnDeadline = 0;
  unsigned recordsRead = 0;     // record headers the session read after its handshake
  unsigned keyUpdatesRead = 0;
  unsigned turnRecords = 0;     // records without data in this turn
  unsigned long long recordWindowStart = 0;
  unsigned windowEmptyRecords = 0;
  unsigned windowKeyUpdates = 0;
  friend struct socketBio;
};

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool isLoopbackAddress(const sockaddr_storage& address);

}  // namespace pressbridge
