// The system image list over the desktop's icon theme: a file's icon comes
// from QFileIconProvider, keeps one index for as long as the process runs,
// and is drawn at the size of the list asked for.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <afxcmn.h>

#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <map>
#include <vector>

#include <winres.h>

// Hands out file icons by index and draws them on demand. SHGetFileInfoW asks Qt for a file's
// icon, and indexOf files it in one vector for the whole process. The image lists are merely sizes
// over that vector, so an index is good in each of them. ImageList_GetIcon draws an entry at its
// list's size and registers the pixels as a runtime image. Vector and map have no lock; calls
// belong on the GUI thread, which QPixmap needs anyway.
const IID IID_IImageList = {0x46EB5926, 0x582E, 0x4017, {0x9F, 0xDF, 0xE8, 0x99, 0x8D, 0xAA, 0x09, 0x50}};

struct _IMAGELIST {
  int size;  // pixels, square
};

namespace {

// Entries are only ever appended, since removing one would shift the indexes already given out.
std::vector<QIcon>& systemIcons() {
  static std::vector<QIcon> icons;
  return icons;
}

// The lists are static: callers get the same pointer each time and must not free it.
_IMAGELIST* systemList(int kind) {
  static _IMAGELIST large{32}, small{16}, extraLarge{48};
  switch (kind) {
    case SHIL_LARGE: return &large;
    case SHIL_SMALL: return &small;
    case SHIL_EXTRALARGE: return &extraLarge;
    default: return nullptr;
  }
}

// The same icon (by its theme name, else Qt's key) keeps its index.
int indexOf(const QIcon& icon) {
  static std::map<QString, int> byName;
  const QString key = icon.name().isEmpty() ? QString::number(icon.cacheKey()) : icon.name();
  auto found = byName.find(key);
  if (found != byName.end()) return found->second;
  systemIcons().push_back(icon);
  const int index = static_cast<int>(systemIcons().size()) - 1;
  byName[key] = index;
  return index;
}

}  // namespace

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD, SHFILEINFOW* info, UINT size, UINT flags) {
  if (!path || !info || size < sizeof(SHFILEINFOW)) return 0;
  const QFileInfo file(QString::fromWCharArray(path));
  if (!file.exists()) return 0;
  static QFileIconProvider provider;
  const QIcon icon = provider.icon(file);
  if (icon.isNull()) return 0;
  info->iIcon = indexOf(icon);
  info->hIcon = nullptr;
  // szDisplayName has 260 characters, one of them for the zero.
  const std::wstring name = file.fileName().toStdWString().substr(0, 259);
  wmemcpy(info->szDisplayName, name.c_str(), name.size() + 1);
  if (flags & SHGFI_ICON) info->hIcon = ImageList_GetIcon(reinterpret_cast<HIMAGELIST>(systemList(SHIL_LARGE)), info->iIcon, ILD_NORMAL);
  // The result is then a list handle in place of the plain 1, and iIcon is the index to use with
  // it.
  if (flags & SHGFI_SYSICONINDEX) return reinterpret_cast<DWORD_PTR>(systemList(SHIL_SMALL));
  return 1;
}

HRESULT SHGetImageList(int kind, REFIID, void** list) {
  if (!list) return E_INVALIDARG;
  _IMAGELIST* found = systemList(kind);
  *list = found;
  return found ? S_OK : E_INVALIDARG;
}

HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT) {
  if (!list || index < 0 || index >= static_cast<int>(systemIcons().size())) return nullptr;
  const int side = list->size;
  QImage picture = systemIcons()[static_cast<size_t>(index)].pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
  if (picture.isNull()) return nullptr;
  // A pixmap can be smaller than asked for, so a 16-pixel icon is enlarged here for the 32-pixel
  // list. The aspect ratio stays: 32 by 16 becomes 48 by 24 in the 48-pixel list, which is why the
  // code below uses the picture's own width and height.
  picture = picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  std::vector<uint32_t> argb(static_cast<size_t>(picture.width() * picture.height()));
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      argb[static_cast<size_t>(y * picture.width() + x)] = picture.pixel(x, y);
  // The HICON is this id as a number, not a pointer; Shell_NotifyIconW converts it back the same
  // way.
  const UINT id = pb::res::addRuntimeImage(picture.width(), picture.height(), std::move(argb));
  return reinterpret_cast<HICON>(static_cast<uintptr_t>(id));
}
