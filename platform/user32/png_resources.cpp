// Named resources of type "PNG": FindResourceW, SizeofResource,
// LoadResource and LockResource over the program's registered pictures.
#include <windows.h>
#include <libloaderapi.h>
#include <winres.h>

#include <QBuffer>
#include <QImage>

#include <map>
#include <mutex>
#include <string>

#include "user32/theme_icons.h"

namespace {

// An entry starts in one of three forms: ready bytes, raw pixels or a theme picture. The last two
// become bytes in FindResourceW, and the other resource calls read only the bytes.
struct png {
  std::vector<BYTE> bytes;
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // encoded into bytes at the first find
  std::wstring theme, file;    // a theme's picture, drawn at the first find
};

std::mutex lock;
// The map is never destroyed, so resource handles and locked data stay usable while the process
// exits.
std::map<std::wstring, png>& table() {
  static auto* t = new std::map<std::wstring, png>;
  return *t;
}

bool equalNoCase(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b)
    if (towupper(*a) != towupper(*b)) return false;
  // Both texts must end together: "png" equals "PNG", but "PN" does not.
  return *a == *b;
}

// A value below 0x10000 is a number in a pointer's place and must not be read as text.
bool isAtom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// Names are stored and sought in upper case, which makes the lookup ignore case.
std::wstring keyOf(LPCWSTR name) {
  std::wstring key;
  for (const wchar_t* c = name; *c; ++c) key += static_cast<wchar_t>(towupper(*c));
  return key;
}

}  // namespace

namespace pb::res {

void addPNG(const wchar_t* name, std::vector<BYTE> bytes) {
  std::lock_guard<std::mutex> guard(lock);
  png& p = table()[keyOf(name)];
  // Clears whatever form an earlier registration of this name left behind.
  p = png{};
  p.bytes = std::move(bytes);
}

void addPNG(const wchar_t* name, int width, int height, std::vector<uint32_t> argb) {
  std::lock_guard<std::mutex> guard(lock);
  png& p = table()[keyOf(name)];
  p = png{};
  p.width = width, p.height = height, p.argb = std::move(argb);
}

void addThemePNG(const wchar_t* name, const wchar_t* themeName, const wchar_t* file, int width, int height) {
  std::lock_guard<std::mutex> guard(lock);
  png& p = table()[keyOf(name)];
  p = png{};
  p.width = width, p.height = height;
  p.theme = themeName ? themeName : L"";
  p.file = file ? file : L"";
}

}  // namespace pb::res

// Finding also prepares the bytes, so it must come before SizeofResource and LockResource. The
// lock covers both the lookup and the encoding.
HRSRC FindResourceW(HMODULE, LPCWSTR name, LPCWSTR type) {
  if (!type || isAtom(type) || !equalNoCase(type, L"PNG")) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (!name || isAtom(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock);
  auto found = table().find(keyOf(name));
  if (found == table().end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  png& p = found->second;
  if (p.bytes.empty() && (!p.theme.empty() || !p.file.empty())) {
    // Pixels as the lists draw them, by their size in the design.
    const QImage picture = pb::user::themeImage(p.theme, p.file, p.width, p.height, 1.0);
    // Nothing is kept on failure, so a later call tries the theme again.
    if (picture.isNull()) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
    QByteArray encoded;
    QBuffer out(&encoded);
    out.open(QIODevice::WriteOnly);
    picture.save(&out, "PNG");
    p.bytes.assign(encoded.begin(), encoded.end());
  }
  // A 24 x 24 picture must have 576 pixels; otherwise it stays unencoded and its size is reported
  // as 0.
  if (!p.argb.empty() && p.argb.size() == static_cast<size_t>(p.width) * p.height) {
    QImage picture(reinterpret_cast<const uchar*>(p.argb.data()), p.width, p.height, p.width * 4,
                   QImage::Format_ARGB32);
    QByteArray encoded;
    QBuffer out(&encoded);
    out.open(QIODevice::WriteOnly);
    picture.save(&out, "PNG");
    p.bytes.assign(encoded.begin(), encoded.end());
    // Emptying the pixels makes this step run once.
    p.argb.clear();
  }
  // A map's entries keep their address when others are added, so the entry's address can serve as
  // the handle.
  return reinterpret_cast<HRSRC>(&p);
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
  if (!resource) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(reinterpret_cast<png*>(resource)->bytes.size());
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (!resource) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The data is already in memory, so the same pointer passes on to LockResource and there is
  // nothing to free.
  return resource;
}

LPVOID LockResource(HGLOBAL data) {
  if (!data) return nullptr;
  png* p = reinterpret_cast<png*>(data);
  return p->bytes.empty() ? nullptr : p->bytes.data();
}
