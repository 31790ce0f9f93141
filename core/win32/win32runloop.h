// The service's run loop over WSAEventSelect and WaitForMultipleObjects.
//
// One wait covers at most 64 handles: the run-loop thread waits on its wake
// event and up to 63 sources; beyond that, extra threads wait on 63 more each
// and only forward what they see to the run-loop thread. An extra thread
// whose wait fails for good hands its sources back to be placed anew.
#pragma once
#include <list>
#include <utility>
#include <vector>
#include <windows.h>
#include <winsock2.h>
#include "core/object.h"
#include "core/runloop.h"

class win32runloop : public pressbridge::runloop {
 public:
  static constexpr int kind_socket = 1;
  static constexpr int kind_handle = 2;

  struct worker;

  // Counted, so that an extra worker that has not yet let go of a removed
  // record (or of its event) never sees it freed.
  struct source : pressbridge::ref_counted_object {
    source();
    ~source() override;

    pressbridge::smart_ptr<pressbridge::socket> socket;
    HANDLE handle;  // the WSA event of a socket source (owned), else the watched handle
    void* context;
    win32runloop::worker* worker;
    int kind;
    union {
      socket_callback onSocket;
      handle_callback onHandle;
    } callback;

    int events = 0;     // the run-loop bits registered for
    SOCKET sock;        // the connection selected into `handle`
    bool removed;       // run-loop thread only: unregistered
    bool held;          // its worker's thread only: out of the wait array while its event is forwarded
  };

  typedef std::pair<source*, pressbridge::task> tagged_task;

  struct worker {
    explicit worker(win32runloop* owner);
    ~worker();
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    bool valid() const { return wake != nullptr; }
    void add(const pressbridge::smart_ptr<source>& record);
    void unregister_source(source* record);
    void let_go(source* record);
    void post(source* tag, pressbridge::task work);
    size_t purge(source* tag);
    bool run(int timeout);
    void drainTasks();
    static unsigned __stdcall threadMain(void* self);
    static void wakeNotification(HANDLE handle, void* context);

    HANDLE thread;
    HANDLE wake;
    int count;
    pressbridge::smart_ptr<source> items[MAXIMUM_WAIT_OBJECTS];
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    std::list<tagged_task> tasks;
    CRITICAL_SECTION queueLock;
    CRITICAL_SECTION runningLock;
    bool running;
    bool recovered;  // the last failed wait found and dropped its culprit
    bool served;     // it has forwarded a source's event
    // Under queueLock: the thread has ended, and its arrays belong to the
    // run-loop thread, which runs what it posts here at once.
    bool stopped;

    win32runloop* owner;
    int assigned;  // run-loop thread only: sources handed to this worker
    int nextFirst = 1;  // the source the next wait looks at first
    bool retired;    // run-loop thread only: its sources were handed back
    bool successor;  // run-loop thread only: started to take handed-back sources

   private:
    void serve(const pressbridge::smart_ptr<source>& record);
    bool dropFailingHandles();
    void stop();
  };

  win32runloop();

  bool registerSource(pressbridge::smart_ptr<pressbridge::socket> socket, int events, socket_callback callback,
                      void* context) override;
  void unregisterSource(pressbridge::smart_ptr<pressbridge::socket> socket) override;
  void dispatch(pressbridge::task work) override;
  bool run(int timeout) override;

  // Watch any waitable handle; it is not closed by the run loop.
  bool registerHandle(HANDLE handle, handle_callback callback, void* context) override;
  void unregisterHandle(HANDLE handle) override;

  // Number of extra waiting threads made so far.
  size_t extraWorkers() const { return workers.size(); }

 private:
  friend struct win32runloop_access;  // tests hold a worker's thread

  int addSource(const pressbridge::smart_ptr<source>& record);
  int place(const pressbridge::smart_ptr<source>& record, bool mainMayTake, bool newWorker);
  void handBack(worker* stopped);
  bool superseded(const source* record) const;
  void unregisterSource(const pressbridge::smart_ptr<source>& record);
  void dispatchSource(const pressbridge::smart_ptr<source>& record);
  void forward(const pressbridge::smart_ptr<source>& record);

  std::vector<pressbridge::smart_ptr<source>> sources;
  worker main;
  std::vector<worker*> workers;
};
