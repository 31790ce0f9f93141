// The object model: intrusive reference counts, the smart pointer over them,
// components (process-wide singletons started by hooks), protocol handlers
// and the workspace.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include "core/ustring.h"

namespace pressbridge {

class ref_counted_object {
 public:
  ref_counted_object() : refCount(0) {}
  // A copy is a new object: it starts without references.
  ref_counted_object(const ref_counted_object&) : refCount(0) {}
  ref_counted_object& operator=(const ref_counted_object&) { return *this; }
  virtual ~ref_counted_object() = 0;

  // Atomic: smart pointers are copied and dropped on worker threads too.
  void retain() { refCount.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object when the count reaches 0.
  void release() {
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<int> refCount;
};

inline ref_counted_object::~ref_counted_object() = default;

template <class T>
class smart_ptr {
 public:
  smart_ptr() : ptr(nullptr) {}
  smart_ptr(std::nullptr_t) : ptr(nullptr) {}
  smart_ptr(T* object) : ptr(object) {
    if (ptr) ptr->retain();
  }
  smart_ptr(const smart_ptr& other) : ptr(other.ptr) {
    if (ptr) ptr->retain();
  }
  smart_ptr(smart_ptr&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
  template <class U>
  smart_ptr(const smart_ptr<U>& other) : ptr(other.get()) {
    if (ptr) ptr->retain();
  }
  ~smart_ptr() {
    if (ptr) ptr->release();
  }

  // The new object is retained before the old one is released, so assigning
  // a pointer to the object it already holds keeps it alive.
  smart_ptr& operator=(const smart_ptr& other) {
    if (this != &other) reset(other.ptr);
    return *this;
  }
  smart_ptr& operator=(smart_ptr&& other) noexcept {
    if (this != &other) {
      T* old = ptr;
      ptr = other.ptr;
      other.ptr = nullptr;
      if (old) old->release();
    }
    return *this;
  }
  smart_ptr& operator=(T* object) {
    reset(object);
    return *this;
  }

  void reset(T* object = nullptr) {
    if (object) object->retain();
    T* old = ptr;
    ptr = object;
    if (old) old->release();
  }

  T* get() const { return ptr; }
  T* operator->() const { return ptr; }
  T& operator*() const { return *ptr; }
  explicit operator bool() const { return ptr != nullptr; }

  template <class U>
  bool operator==(const smart_ptr<U>& other) const { return ptr == other.get(); }
  bool operator==(const T* other) const { return ptr == other; }
  bool operator==(std::nullptr_t) const { return ptr == nullptr; }

 private:
  T* ptr;
};

// A checked downcast between smart pointers (null when the object is not a U).
template <class U, class T>
smart_ptr<U> dynamic_pointer_cast(const smart_ptr<T>& p) {
  return smart_ptr<U>(dynamic_cast<U*>(p.get()));
}

// A process-wide singleton in static storage. Constructing it links it at the
// head of the component list; it is never unlinked.
class component {
 public:
  component();
  virtual ~component();

  // 0 when ready (at once when it already was), non-zero while not ready;
  // a later call tries again.
  virtual int applicationWillInitialize() = 0;
  virtual int applicationDidInitialize() = 0;
  virtual void applicationWillTerminate() = 0;

  int needsInitialization;
  component* next;

  // Newest component first.
  static component* first;
};

class socket;
// What socket::closed_callback is: called once when a connection has closed.
typedef std::function<void(smart_ptr<socket>&)> socket_closed_callback;

// A component that can take over a freshly accepted connection when its first
// bytes belong to its protocol.
class ipc : public component {
 public:
  ipc();

  // The protocol's name in the front end's log lines ("jsonrpc", "ipp").
  virtual std::string name() = 0;
  // `bytes` are the first bytes received (still unread on the socket). True
  // when they are this protocol's and a connection now owns the socket.
  virtual bool adopt(socket& accepted, const char* bytes, int length, socket_closed_callback closed) = 0;

  ipc* nextHandler;

  // Newest handler first.
  static ipc* firstHandler;
};

// The component that knows the data folder.
class workspace : public component {
 public:
  // The data folder (wide text); empty until start-up has set it.
  virtual ustring dataDirectory() = 0;

  // The program's workspace. Each program defines it beside its workspace
  // class: the service's is in core/win32/win32workspace.cpp.
  static workspace& instance();
};

}  // namespace pressbridge
