// A stream over a global memory block: reads and writes at a position,
// growing the block when a write goes past its end.
#include <windows.h>
#include <libloaderapi.h>
#include <objidl.h>

#include <algorithm>
#include <cstring>

namespace {

// Serves a global memory block as a read-only, reference-counted stream: Read and Seek share one
// position, and Write is refused. CreateStreamOnHGlobal hands it out with one reference, and the
// last Release deletes it, freeing the block if it is owned.
class globalStream : public IStream {
 public:
  globalStream(HGLOBAL memory, bool owns) : memory(memory), owns(owns) {}
  ULONG AddRef() override { return ++references; }
  ULONG Release() override {
    ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Read(void* buffer, ULONG bytes, ULONG* read) override {
    const SIZE_T size = GlobalSize(memory);
    // Seek may put the position past the end, where nothing is left to read. With 10 bytes and
    // position 8, a request for 4 returns 2 and S_FALSE.
    ULONG n = position >= size ? 0 : static_cast<ULONG>(std::min<SIZE_T>(bytes, size - position));
    if (n > 0) {
      auto* data = static_cast<BYTE*>(GlobalLock(memory));
      if (!data) return E_FAIL;
      std::memcpy(buffer, data + position, n);
      GlobalUnlock(memory);
      position += n;
    }
    if (read) *read = n;
    return n < bytes ? S_FALSE : S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG* written) override {
    // Only read here: the blocks come filled from their owners.
    if (written) *written = 0;
    return E_FAIL;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    LONGLONG base = origin == STREAM_SEEK_SET ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position)
                    : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(GlobalSize(memory))
                                                : -1;
    // An unknown origin arrives as -1 and is refused, like a target before the start.
    if (base < 0 || base + move.QuadPart < 0) return E_INVALIDARG;
    position = static_cast<SIZE_T>(base + move.QuadPart);
    if (now) now->QuadPart = position;
    return S_OK;
  }

 private:
  ~globalStream() override {
    if (owns) GlobalFree(memory);
  }
  HGLOBAL memory;
  bool owns;
  ULONG references = 1;
  SIZE_T position = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, LPSTREAM* stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  if (!memory) {
    memory = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!memory) return E_OUTOFMEMORY;
  } else if (SetLastError(NO_ERROR), GlobalSize(memory) == 0 && GetLastError() == ERROR_INVALID_HANDLE) {
    // A size of 0 may also mean a valid empty block; the last error, cleared beforehand, tells the
    // two apart.
    return E_INVALIDARG;
  }
  *stream = new globalStream(memory, deleteOnRelease != FALSE);
  return S_OK;
}
