// Global memory blocks: a handle of ours over the bytes, with a lock count
// so that a block may be locked more than once.
#include <windows.h>
#include <libloaderapi.h>

#include <mutex>
#include <set>
#include <vector>

namespace {

struct block {
  std::vector<BYTE> bytes;
  int locks = 0;
};

std::mutex lock;
std::set<block*>& blocks() {
  static auto* all = new std::set<block*>;  // outlives static destructors
  return *all;
}

block* find(HGLOBAL memory) {
  auto* b = static_cast<block*>(memory);
  if (!b || !blocks().count(b)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return b;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT, SIZE_T bytes) {
  auto* b = new (std::nothrow) block();
  if (!b) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    b->bytes.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    delete b;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock);
  blocks().insert(b);
  return b;
}

LPVOID GlobalLock(HGLOBAL memory) {
  std::lock_guard<std::mutex> guard(lock);
  block* b = find(memory);
  if (!b) return nullptr;
  ++b->locks;
  // A block of no bytes still has an address.
  return b->bytes.empty() ? static_cast<void*>(b) : b->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL memory) {
  std::lock_guard<std::mutex> guard(lock);
  block* b = find(memory);
  if (!b || b->locks == 0) return FALSE;
  --b->locks;
  if (b->locks == 0) SetLastError(NO_ERROR);
  return b->locks > 0;
}

SIZE_T GlobalSize(HGLOBAL memory) {
  std::lock_guard<std::mutex> guard(lock);
  block* b = find(memory);
  return b ? b->bytes.size() : 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  std::lock_guard<std::mutex> guard(lock);
  block* b = find(memory);
  if (!b) return memory;
  blocks().erase(b);
  delete b;
  return nullptr;
}
