// Winsock start-up, error codes, closesocket, ioctlsocket, and the send and
// recv wrappers that keep network events right.
#include <sys/resource.h>
#include "ws2_32/selection.h"
#include <cerrno>
#include <cstring>

namespace pb::ws {

// The switch covers native errno values, and one it does not list becomes WSAEINVAL. errno may
// already hold a Winsock code, so 10054 (WSAECONNRESET) passes the first test unchanged and
// converting twice is harmless.
int wsaFromErrno(int error) {
  if (error >= WSABASEERR) return error;  // stored by WSASetLastError
  switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so it is covered here and a case of its
    // own would not compile.
    case EAGAIN:
    case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect says so on Windows
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;  // writing after the peer went away
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

namespace {

// Inverts wsaFromErrno() by trying each listed errno until one maps to the code. Where several
// share a code, the listed one wins: WSAECONNRESET gives ECONNRESET, not EPIPE. A code newly added
// to the switch needs its errno here too, or it is stored untranslated.
int errnoFromWsa(int code) {
  static const int errnos[] = {EINTR, EACCES, EFAULT, EINVAL, EMFILE, EWOULDBLOCK, EALREADY, ENOTSOCK,
                               EDESTADDRREQ, EMSGSIZE, EPROTOTYPE, ENOPROTOOPT, EPROTONOSUPPORT,
                               ESOCKTNOSUPPORT, EOPNOTSUPP, EPFNOSUPPORT, EAFNOSUPPORT, EADDRINUSE,
                               EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET,
                               ENOBUFS, EISCONN, ENOTCONN, ESHUTDOWN, ETIMEDOUT, ECONNREFUSED, ENAMETOOLONG,
                               EHOSTDOWN, EHOSTUNREACH};
  if (code == 0) return 0;
  for (int e : errnos) {
    if (wsaFromErrno(e) == code) return e;
  }
  // For example 10093 (WSANOTINITIALISED) goes into errno as it is, and WSAGetLastError() hands it
  // back unchanged because it is above WSABASEERR.
  return code;  // no errno of its own: kept as it is
}

}  // namespace
}  // namespace pb::ws

// Errors are returned directly and not stored for WSAGetLastError().
int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  BYTE major = LOBYTE(versionRequested), minor = HIBYTE(versionRequested);
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  memset(data, 0, sizeof *data);
  // The major version is in the low byte. A request for 1.1 or 2.2 is echoed, while 3.0 is
  // answered with 2.2.
  data->wVersion = major > 2 || (major == 2 && minor > 2) ? MAKEWORD(2, 2) : versionRequested;
  data->wHighVersion = MAKEWORD(2, 2);
  strcpy(data->szDescription, "BSD sockets");
  strcpy(data->szSystemStatus, "Running");
  // Winsock has no per-process limit near a thousand sockets; every watched
  // socket here also holds an eventfd.
  rlimit files;
  // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored, and
  // start-up then succeeds with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return 0;
}

int WSACleanup() { return 0; }

// Reads errno, not the Win32 last error, so a plain socket call that failed is reported too.
// Another library call in between may change the answer.
int WSAGetLastError() { return pb::ws::wsaFromErrno(errno); }

// Keeps both error stores in step: the Winsock code for GetLastError(), a native value for code
// that reads errno. errno is written last so that nothing done by SetLastError() can disturb it.
void WSASetLastError(int error) {
  SetLastError(DWORD(error));
  errno = pb::ws::errnoFromWsa(error);
}

int closesocket(SOCKET s) {
  // Must come before the close: once closed, the number can be given to a new socket, which would
  // then find the old selection.
  pb::ws::endSelection(s);
  if (::close(s) != 0) {
    WSASetLastError(pb::ws::wsaFromErrno(errno));
    return SOCKET_ERROR;
  }
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  if (!argp) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  if (cmd == long(FIONBIO)) {
    // Winsock keeps a selected socket non-blocking.
    if (*argp == 0 && pb::ws::selectionOf(s)) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, *argp ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
      WSASetLastError(pb::ws::wsaFromErrno(errno));
      return SOCKET_ERROR;
    }
    return 0;
  }
  if (cmd == long(FIONREAD)) {
    // The kernel writes an int here, whatever the width of u_long.
    int bytes = 0;
    if (ioctl(s, FIONREAD, &bytes) != 0) {
      WSASetLastError(pb::ws::wsaFromErrno(errno));
      return SOCKET_ERROR;
    }
    *argp = u_long(bytes);
    return 0;
  }
  WSASetLastError(WSAEINVAL);
  return SOCKET_ERROR;
}

// Null until the first WSAAsyncSelect() call installs its function, so it is tested before each
// use.
void (*pb::ws::asyncWouldBlock)(SOCKET) = nullptr;

ssize_t pb_ws_send(int s, const void* data, size_t length, int flags) {
  // Winsock never raises SIGPIPE.
  ssize_t result = ::send(s, data, length, flags | MSG_NOSIGNAL);
  if (result < 0) {
    // Saved first, because the calls below may change errno, and put back at the end for callers
    // that test it.
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (auto selection = pb::ws::selectionOf(s)) selection->wouldBlock();
      if (pb::ws::asyncWouldBlock) pb::ws::asyncWouldBlock(s);
    }
    SetLastError(DWORD(pb::ws::wsaFromErrno(error)));
    errno = error;
  }
  return result;
}

// Only failures are translated; a result of 0, the end of the stream, passes through with no error
// set.
ssize_t pb_ws_recv(int s, void* buffer, size_t length, int flags) {
  ssize_t result = ::recv(s, buffer, length, flags);
  if (result < 0) {
    int error = errno;
    SetLastError(DWORD(pb::ws::wsaFromErrno(error)));
    errno = error;
  }
  return result;
}
