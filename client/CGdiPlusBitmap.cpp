/*
 * Copies a PNG resource into a global memory block and decodes it from a stream over that block; a
 * load that fails at any step leaves the holder empty.
 */
#include "client/CGdiPlusBitmap.h"

#include <cstring>

bool CGdiPlusBitmapResource::Load(const wchar_t* name) {
  Empty();
  HINSTANCE module = nullptr;
  HRSRC resource = ::FindResourceW(module, name, L"PNG");
  if (!resource) return false;
  const DWORD size = ::SizeofResource(module, resource);
  if (size == 0) return false;
  const void* data = ::LockResource(::LoadResource(module, resource));
  if (!data) return false;
  m_hBuffer = ::GlobalAlloc(GMEM_MOVEABLE, size);
  if (!m_hBuffer) return false;
  void* buffer = ::GlobalLock(m_hBuffer);
  if (!buffer) {
    ::GlobalFree(m_hBuffer);
    m_hBuffer = nullptr;
    return false;
  }
  std::memcpy(buffer, data, size);
  IStream* stream = nullptr;
  // FALSE keeps the block from being freed with the stream; Empty frees it, after the bitmap.
  if (::CreateStreamOnHGlobal(m_hBuffer, FALSE, &stream) == S_OK) {
    m_pBitmap = Gdiplus::Bitmap::FromStream(stream);
    stream->Release();
    if (m_pBitmap && m_pBitmap->GetLastStatus() == Gdiplus::Ok) return true;
  }
  Empty();
  return false;
}
