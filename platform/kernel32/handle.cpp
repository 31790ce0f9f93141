// The handle table and CloseHandle.
#include <windows.h>
#include <unistd.h>
#include <unordered_map>
#include "kernel32/handle.h"

namespace pb::kernel {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  // Multiples of 4 from 0x100 as Windows hands them out; never reused, so a
  // stale handle cannot reach a newer object.
  uintptr_t next = 0x100;
};

Table& table() {
  static Table* t = new Table;  // outlives every static destructor
  return *t;
}

}  // namespace

HANDLE insert(std::shared_ptr<Object> object) {
  if (!object) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t key = t.next;
  t.next += 4;
  t.objects.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<Object> lookup(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool erase(HANDLE handle) {
  std::shared_ptr<Object> object;  // released after the lock
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  object = std::move(it->second);
  t.objects.erase(it);
  return true;
}

File::~File() {
  if (fd >= 0) ::close(fd);
}

}  // namespace pb::kernel

BOOL CloseHandle(HANDLE object) {
  if (!pb::kernel::erase(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

int pbHandleFileDescriptor(HANDLE handle) {
  auto file = pb::kernel::lookupAs<pb::kernel::File>(handle);
  return file ? file->fd : -1;
}
