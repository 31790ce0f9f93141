// A socket's network event selection (WSAEventSelect): the record of
// network events, fed by polling the socket together with its event.
#pragma once
#define PB_WINSOCK_NO_WRAPPERS
#include <winsock2.h>
#include <memory>
#include <mutex>
#include "kernel32/handle.h"

namespace pb::ws {

// Winsock code for an errno value (codes at or above WSABASEERR pass).
int wsaFromErrno(int error);

class Selection : public pb::kernel::Event::Source {
 public:
  Selection(SOCKET socket, long networkEvents, std::weak_ptr<pb::kernel::Event> event);
  ~Selection() override;
  bool valid() const { return kick >= 0; }

  int preparePoll(pollfd* fds, int room, bool& signal) override;
  bool afterPoll(const pollfd* fds, int count) override;

  // Looks at the socket now (no waiting) and moves the record out.
  void take(WSANETWORKEVENTS& out);
  // A send would have blocked: FD_WRITE is due once the socket is writable.
  void wouldBlock();
  // The socket is closed or its selection ended: stop looking at it.
  void end();

  SOCKET socket() const { return fd; }
  std::weak_ptr<pb::kernel::Event> event;

 private:
  enum State { unconnected, connecting, connected, listening, finished };
  void refresh();                // lock held
  short interest() const;        // lock held
  bool absorb(short revents);    // lock held; true when something new was recorded
  bool record(int bit, int error);
  void connectDone(int error);
  int pendingBytes() const;
  void wake();

  std::mutex lock;
  SOCKET fd;
  long mask;
  State state;
  long recorded = 0;
  int errors[FD_MAX_EVENTS] = {};
  bool writeArmed = false;
  bool eof = false;            // the peer's end of stream (FIN) was seen
  bool closeReported = false;  // FD_CLOSE is recorded at most once
  int kick;                    // eventfd that makes waiters look again
};

// The selection of a socket, or null.
std::shared_ptr<Selection> selectionOf(SOCKET socket);
// Ends the socket's selection, if any; the caller may hold nothing else.
void endSelection(SOCKET socket);

// Set by the window-message selection (WSAAsyncSelect): told of every send
// that would block, so FD_WRITE follows once the socket takes bytes again.
extern void (*asyncWouldBlock)(SOCKET socket);

}  // namespace pb::ws
