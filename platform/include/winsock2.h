// Winsock over BSD sockets. Plain socket calls (socket, bind, listen,
// accept, connect, select, getsockopt, ...) keep their Linux names and
// types; a SOCKET is a file descriptor. WSAGetLastError maps errno to the
// Winsock codes (EAGAIN and EINPROGRESS give WSAEWOULDBLOCK, as a
// non-blocking Winsock call reports).
//
// Network events (WSAEventSelect) follow Winsock: the event is signalled
// while the socket has a recorded event in its mask and stays so until
// WSAEnumNetworkEvents takes the record. FD_READ and FD_ACCEPT are recorded
// while the socket is readable, FD_CLOSE once when the peer has closed or
// reset the connection, FD_CONNECT once when a connect in progress at or
// after the selection completes, FD_WRITE once for a connected socket at
// selection or connect completion and then only after a send that would
// have blocked, when the socket is writable again. A wait on the event
// (WaitForMultipleObjects) polls the socket itself; no thread is involved.
//
// send and recv are replaced below by pb_ws_send/pb_ws_recv (same Linux
// signatures): they notice a send that would block (to re-arm FD_WRITE),
// never raise SIGPIPE, and leave the Winsock code in GetLastError on
// failure. Every token "send"/"recv" after this header is renamed, members
// of that name included, which is harmless as long as both sides of a call
// see this header. Define PB_WINSOCK_NO_WRAPPERS before including it to keep
// the plain calls. Close selected sockets with closesocket, not close.
//
// Unlike Winsock, an accepted socket inherits neither the listener's
// selection nor its non-blocking mode (accept is the plain call). A connect
// is noticed when a wait on the event starts, so start it on the thread
// that waits (or before the wait).
#pragma once
#include <windef.h>
#include <winerror.h>
#include <winbase.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;
typedef struct sockaddr_storage SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;
typedef struct in_addr IN_ADDR;
typedef struct in6_addr IN6_ADDR;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

// Nothing to start; fills data with version 2.2. WSAVERNOTSUPPORTED below 1.1.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();

int WSAGetLastError();
// Sets errno (to the matching errno value, or to the code itself) and
// GetLastError.
void WSASetLastError(int error);

// close() that also ends the socket's event selection, before the number
// is free for the next socket. As in Winsock, the calls below act on
// whichever socket holds a number now: a caller that kept a closed socket's
// number must not cancel or enumerate with it.
int closesocket(SOCKET s);
// FIONBIO (non-zero: non-blocking) and FIONREAD (bytes readable). Turning
// FIONBIO off while an event selection is active fails with WSAEINVAL.
int ioctlsocket(SOCKET s, long cmd, u_long* argp);

// Event objects: ordinary manual-reset events (see winbase.h).
typedef HANDLE WSAEVENT;
typedef HANDLE* LPWSAEVENT;
#define WSA_INVALID_EVENT ((WSAEVENT)NULL)
#define WSA_MAXIMUM_WAIT_EVENTS MAXIMUM_WAIT_OBJECTS
#define WSA_WAIT_EVENT_0 WAIT_OBJECT_0
#define WSA_WAIT_FAILED WAIT_FAILED
#define WSA_WAIT_TIMEOUT WAIT_TIMEOUT
#define WSA_INFINITE INFINITE

WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
BOOL WSASetEvent(WSAEVENT event);
BOOL WSAResetEvent(WSAEVENT event);
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout, BOOL alertable);

#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10
#define FD_ALL_EVENTS ((1 << FD_MAX_EVENTS) - 1)

typedef struct _WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

// Associates the socket with the event for the events in mask and makes it
// non-blocking; event NULL and mask 0 end the association (the socket stays
// non-blocking). One socket per event. 0 or SOCKET_ERROR (WSAENOTSOCK,
// WSAEINVAL).
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents);
// Takes the socket's recorded events (and their error codes, indexed by
// the _BIT values) and resets the event when one is given.
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents);

// Address text (ws2_32/address.cpp).
struct _WSAPROTOCOL_INFOA;
typedef struct _WSAPROTOCOL_INFOA* LPWSAPROTOCOL_INFOA;
INT WSAAddressToStringA(LPSOCKADDR address, DWORD addressLength, LPWSAPROTOCOL_INFOA protocolInfo,
                        LPSTR addressString, LPDWORD addressStringLength);

ssize_t pb_ws_send(int s, const void* data, size_t length, int flags);
ssize_t pb_ws_recv(int s, void* buffer, size_t length, int flags);
#ifndef PB_WINSOCK_NO_WRAPPERS
#define send pb_ws_send
#define recv pb_ws_recv
#endif

// The desktop program's sockets: readiness posted to a window as `message`
// (wParam the socket, lParam the event), watched again once the window has
// handled it. events 0 cancels; the socket becomes non-blocking.
#ifndef WSAMAKESELECTREPLY
#define WSAMAKESELECTREPLY(event, error) ((LONG)(((WORD)(event)) | ((DWORD)((WORD)(error))) << 16))
#define WSAGETSELECTEVENT(lParam) ((WORD)((DWORD)(lParam) & 0xFFFF))
#define WSAGETSELECTERROR(lParam) ((WORD)((DWORD)(lParam) >> 16))
#endif
int WSAAsyncSelect(SOCKET s, HWND window, unsigned int message, long events);
