// One TCP endpoint: a listening socket, an accepted connection or an outgoing
// connection, optionally switched to server-side TLS.
#pragma once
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

  // One thread serves every connection: a peer that stops reading may hold a
  // send this long, a peer that stalls a TLS handshake this long, no longer.
  static constexpr int sendTimeout = 30000;       // milliseconds
  static constexpr int handshakeTimeout = 10000;  // milliseconds

  // A new IPv4 stream socket (the desktop program's connection to the service).
  socket();
  // Owns the given handle.
  explicit socket(SOCKET handle);
  // Takes over the other's handle, addresses, delegate and TLS state; the
  // other is left holding nothing, so its destruction closes nothing.
  explicit socket(socket& other);
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;
  ~socket() override;

  virtual int connect(const sockaddr* address, int length);
  virtual int listen();
  virtual smart_ptr<socket> accept();
  // Sends everything; the bytes sent, or -1. Waits while the socket would
  // block, sendTimeout in all at most; then -1 with WSAETIMEDOUT.
  virtual int send(const char* data, int length, int flags);
  // One read (one TLS read with TLS); -1 with WSAEWOULDBLOCK when nothing is
  // there yet, 0 at the end of the stream.
  virtual int recv(char* buffer, int size, int flags);
  virtual int close();

  // Server-side TLS on an accepted connection; 0 on success, -1 on failure,
  // which leaves the plain connection as it was. The handshake runs in this
  // call in non-blocking mode against handshakeTimeout; the socket is left
  // non-blocking (registering it with the run loop does so anyway).
  int startTLS();
  // Fills hardwareAddressText for an IPv4 peer ("localhost" when unknown).
  void peerHardwareAddress();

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
  // Bytes already taken from the connection (the first decrypted bytes of a
  // client that opened with TLS); recv gives them out before reading again.
  std::string readAhead;

 private:
  // Waits until the socket is readable (or writable) or the deadline (a
  // GetTickCount64 value) has passed; true when ready.
  bool waitUntil(bool forWriting, unsigned long long deadline);
  void freeTLS();
};

}  // namespace pressbridge
