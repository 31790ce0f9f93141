// The kernel object model behind HANDLE, for the layer's own modules.
//
// A HANDLE is a key in one process-wide table that holds a shared_ptr to the
// object; CloseHandle erases the key. Whoever is using an object (a wait in
// progress, a running thread) holds its own shared_ptr, so closing a handle
// never frees an object under a user. Keys are never reused.
//
// Waitable objects describe themselves to WaitForMultipleObjects as up to
// maxPollFds poll entries; the wait polls all of them at once (no thread,
// no busy polling) and then asks the objects, in handle order, whether they
// are signalled.
#pragma once
#include <windef.h>
#include <poll.h>
#include <memory>
#include <mutex>

namespace pb::kernel {

class Object {
 public:
  virtual ~Object() = default;
};

class Waitable : public Object {
 public:
  static constexpr int maxPollFds = 3;
  // Fills fds (room for maxPollFds) for one poll and returns how many it
  // used (at least 1). 'state' is kept by the wait for this poll and handed
  // back to afterPoll.
  virtual int preparePoll(pollfd* fds, std::shared_ptr<void>& state) = 0;
  // Sees the poll's results before the signalled checks.
  virtual void afterPoll(const pollfd* fds, int count, const std::shared_ptr<void>& state) {}
  // Signalled now, without changing the state.
  virtual bool isSignalled() = 0;
  // Takes the signalled state (an auto-reset event becomes non-signalled);
  // false when it was not signalled (another waiter may have taken it).
  virtual bool tryAcquire() = 0;
  // Gives back what tryAcquire took (a wait for all that could not finish).
  virtual void undoAcquire() {}
};

// An event on an eventfd: the counter is non-zero exactly while the event is
// signalled, so an auto-reset event is taken by one read() and only one
// waiter can win it. A flag under a lock mirrors the counter, so that
// setting a set event, resetting a reset one or asking costs no system call.
class Event : public Waitable {
 public:
  // Something that feeds the event, polled together with it (a socket's
  // network event selection).
  class Source {
   public:
    virtual ~Source() = default;
    // Fills up to 'room' entries; sets 'signal' when the event must be set
    // now (something is already recorded).
    virtual int preparePoll(pollfd* fds, int room, bool& signal) = 0;
    // True when the poll's results recorded something that sets the event.
    virtual bool afterPoll(const pollfd* fds, int count) = 0;
  };

  Event(bool manualReset, bool initialState);
  ~Event() override;
  bool valid() const { return fd >= 0; }
  bool set();
  bool reset();

  // One source at a time; attach replaces, detach removes it only when it
  // is still the attached one.
  void attach(std::shared_ptr<Source> source);
  void detach(const Source* source);
  std::shared_ptr<Source> attached();

  int preparePoll(pollfd* fds, std::shared_ptr<void>& state) override;
  void afterPoll(const pollfd* fds, int count, const std::shared_ptr<void>& state) override;
  bool isSignalled() override;
  bool tryAcquire() override;
  void undoAcquire() override;

 private:
  bool clearLocked();

  int fd;
  bool manualReset;
  std::mutex stateLock;
  bool signalled;  // under stateLock: the counter is non-zero
  std::mutex sourceLock;
  std::shared_ptr<Source> source;
};

// A file descriptor owned by a handle (closed with it).
class File : public Object {
 public:
  explicit File(int descriptor) : fd(descriptor) {}
  ~File() override;
  int fd;
};

// Adds the object to the table; NULL when the table cannot take it.
HANDLE insert(std::shared_ptr<Object> object);
// The object behind a handle, or null for a handle that is not open.
std::shared_ptr<Object> lookup(HANDLE handle);
template <class T>
std::shared_ptr<T> lookupAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookup(handle));
}
// Erases the handle; false when it was not open.
bool erase(HANDLE handle);

}  // namespace pb::kernel

// The descriptor behind a file handle, -1 for any other handle.
int pbHandleFileDescriptor(HANDLE handle);
