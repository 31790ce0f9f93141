// A GDI+ bitmap owned by its holder, and one loaded from a "PNG" resource
// of the program, whose memory block stays locked while the bitmap lives
// (GDI+ may read its stream at any time).
#pragma once
#include <windows.h>
#include <gdiplus.h>

class CGdiPlusBitmap {
 public:
  CGdiPlusBitmap() = default;
  CGdiPlusBitmap(const CGdiPlusBitmap&) = delete;
  CGdiPlusBitmap& operator=(const CGdiPlusBitmap&) = delete;
  virtual ~CGdiPlusBitmap() { Empty(); }
  virtual void Empty() {
    delete m_pBitmap;
    m_pBitmap = nullptr;
  }
  operator Gdiplus::Bitmap*() const { return m_pBitmap; }

  Gdiplus::Bitmap* m_pBitmap = nullptr;
};

class CGdiPlusBitmapResource : public CGdiPlusBitmap {
 public:
  CGdiPlusBitmapResource() = default;
  explicit CGdiPlusBitmapResource(const wchar_t* name) { Load(name); }
  ~CGdiPlusBitmapResource() override { Empty(); }
  void Empty() override {
    CGdiPlusBitmap::Empty();
    if (m_hBuffer) {
      ::GlobalUnlock(m_hBuffer);
      ::GlobalFree(m_hBuffer);
      m_hBuffer = nullptr;
    }
  }
  // Replaces what it held by the named resource; false leaves it empty.
  bool Load(const wchar_t* name);

  HGLOBAL m_hBuffer = nullptr;
};
