// The run loop: every socket event, signalled handle and posted closure is
// delivered on one thread, so the objects it serves need no locks.
#pragma once
#include <functional>
#include <windef.h>
#include "core/object.h"

namespace pressbridge {

class socket;

typedef std::function<void()> task;

// No virtual destructor: the one instance lives until the process ends.
class runloop {
 public:
  typedef void (*socket_callback)(smart_ptr<socket> source, int events, void* context);
  typedef void (*handle_callback)(HANDLE handle, void* context);

  static constexpr int event_connect = 1;
  static constexpr int event_accept = 2;
  static constexpr int event_read = 4;
  static constexpr int event_write = 8;
  // The peer's close (its FIN or a reset) alone, without the socket's data:
  // a connection that reads nothing for now still learns that its peer left.
  static constexpr int event_close = 16;

  // Watch a socket for the given event bits; the callback runs on the loop's
  // thread with the bits that occurred (0 when they could not be read). A
  // close is reported as readable to a registration for reading, and as
  // event_close to one that asked for it.
  virtual bool registerSource(smart_ptr<socket> socket, int events, socket_callback callback, void* context) = 0;
  // After this returns the callback is never called again for that socket.
  // A socket that took another's connection over removes that registration
  // too. Events are cancelled only while the socket still holds the
  // descriptor it was registered with: a closed socket's late removal leaves
  // a newer connection on the same number alone.
  virtual void unregisterSource(smart_ptr<socket> socket) = 0;
  // The only call other threads may make: runs the task on the loop's thread.
  virtual void dispatch(task work) = 0;
  // One round of waiting; false only when the wait itself failed.
  virtual bool run(int timeout) = 0;
  // Watch any waitable handle (a timer, an event); it is not closed by the
  // run loop. False where the loop cannot watch handles.
  virtual bool registerHandle(HANDLE handle, handle_callback callback, void* context) { return false; }
  virtual void unregisterHandle(HANDLE handle) {}

  // The process's run loop, made on first use (call it first on the main thread).
  static runloop* instance();

 protected:
  ~runloop() = default;
};

}  // namespace pressbridge
