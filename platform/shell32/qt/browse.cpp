// The folder chooser on Qt's own directory dialog, in a modal loop of the
// layer's; its window answers BFFM_SETSELECTIONW and BFFM_SETSTATUSTEXTW.
#include <windows.h>
#include <shlobj.h>

#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>

#include <cstring>
#include <string>

#include "kernel32/text.h"
#include "user32/window.h"

namespace {

// Lets the user pick a folder and returns it as an item identifier, here a CoTaskMemAlloc block of
// this marker followed by the path in UTF-8 and a zero. SHBrowseForFolderW registers a Qt dialog
// as a window of the layer, so that the caller's callback can send it messages, and runs a modal
// loop until the dialog finishes. SHGetPathFromIDListW checks the marker and turns the block back
// into a path.
const char magic[4] = {'P', 'B', 'I', 'D'};

// The caller owns the block and frees it with CoTaskMemFree; null means that the allocation
// failed.
PIDLIST_ABSOLUTE itemOf(const QString& path) {
  const std::string bytes = path.toStdString();
  auto* block = static_cast<char*>(CoTaskMemAlloc(sizeof magic + bytes.size() + 1));
  if (!block) return nullptr;
  std::memcpy(block, magic, sizeof magic);
  std::memcpy(block + sizeof magic, bytes.c_str(), bytes.size() + 1);
  return reinterpret_cast<PIDLIST_ABSOLUTE>(block);
}

class folderDialog : public QFileDialog {
 public:
  folderDialog(LPBROWSEINFOW info, QWidget* parent) : QFileDialog(parent), info(info) {}
  // Only an existing folder reaches the base class and closes the dialog as accepted. Without a
  // callback, any other entry cancels it.
  void accept() override {
    const QStringList chosen = selectedFiles();
    const QFileInfo folder(chosen.isEmpty() ? QString() : chosen.front());
    if (!folder.isDir()) {
      // The callback decides: 0 ends without a choice, else the dialog stays.
      std::wstring typed = folder.filePath().toStdWString();
      if (info->lpfn && info->lpfn(handle, BFFM_VALIDATEFAILEDW, reinterpret_cast<LPARAM>(typed.c_str()), info->lParam))
        return;
      reject();
      return;
    }
    QFileDialog::accept();
  }
  LPBROWSEINFOW info;
  // Filled in after construction, because createWindow needs the finished dialog first.
  HWND handle = nullptr;
};

}  // namespace

PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info) {
  // With a quit pending no dialog opens, and the caller sees the same null as for a cancel.
  if (!info || pb::user::quitPending()) return nullptr;
  QWidget* owner = info->hwndOwner ? pb::user::widgetOf(info->hwndOwner) : nullptr;
  folderDialog dialog(info, owner ? owner->window() : nullptr);
  dialog.setObjectName("pbFolderDialog");
  // Qt's own dialog has a layout to which the status line can be added; a native one offers none.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setFileMode(QFileDialog::Directory);
  if (info->lpszTitle) dialog.setWindowTitle(QString::fromWCharArray(info->lpszTitle));
  QLabel* status = nullptr;
  if (info->ulFlags & BIF_STATUSTEXT) {
    status = new QLabel(&dialog);
    status->setObjectName("pbStatusText");
    if (dialog.layout()) dialog.layout()->addWidget(status);
  }
  HWND handle = pb::user::createWindow(
      &dialog,
      [&dialog, status](UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        // With wParam FALSE, lParam must be a block made by itemOf, since the path is read from
        // just behind the marker.
        if (message == BFFM_SETSELECTIONW && lParam) {
          // wParam TRUE: a path; an item identifier otherwise.
          QString path = wParam ? QString::fromWCharArray(reinterpret_cast<const wchar_t*>(lParam))
                                : QString::fromUtf8(reinterpret_cast<const char*>(lParam) + sizeof magic);
          dialog.setDirectory(path);
          return TRUE;
        }
        if (message == BFFM_SETSTATUSTEXTW && status) {
          status->setText(lParam ? QString::fromWCharArray(reinterpret_cast<const wchar_t*>(lParam)) : QString());
          return TRUE;
        }
        return 0;
      },
      info->hwndOwner, WS_POPUP);
  dialog.handle = handle;
  QObject::connect(&dialog, &QFileDialog::currentChanged, [info, handle](const QString& path) {
    if (!info->lpfn) return;
    // The item lives only for the length of the callback, which must copy what it wants to keep.
    PIDLIST_ABSOLUTE item = itemOf(path);
    info->lpfn(handle, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(item), info->lParam);
    CoTaskMemFree(item);
  });
  // Accepting ends the modal loop with 1, every other way of finishing with 0.
  QObject::connect(&dialog, &QDialog::finished, [handle](int code) { pb::user::endModal(handle, code == QDialog::Accepted ? 1 : 0); });
  // Called once the handle is in place but before the dialog shows, so a callback can choose the
  // starting folder with BFFM_SETSELECTIONW.
  if (info->lpfn) info->lpfn(handle, BFFM_INITIALIZED, 0, info->lParam);
  dialog.setModal(true);
  dialog.show();
  const int result = pb::user::runModal(handle);
  pb::user::destroyWindow(handle);
  if (result != 1 || dialog.selectedFiles().isEmpty()) return nullptr;
  const QFileInfo folder(dialog.selectedFiles().front());
  if (info->pszDisplayName) {
    std::wstring name = folder.fileName().toStdWString();
    // The display name is only the last part of the path, cut to 259 characters and a zero.
    if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
    wmemcpy(info->pszDisplayName, name.c_str(), name.size() + 1);
  }
  return itemOf(folder.absoluteFilePath());
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path) {
  if (!item || !path) return FALSE;
  const char* block = reinterpret_cast<const char*>(item);
  // A block without the marker leaves path untouched, whereas an empty or overlong path below sets
  // it to an empty string.
  if (std::memcmp(block, magic, sizeof magic) != 0) return FALSE;
  const std::wstring wide = pb::fromUtf8(block + sizeof magic);
  if (wide.empty() || wide.size() >= MAX_PATH) {
    path[0] = 0;
    return FALSE;
  }
  wmemcpy(path, wide.c_str(), wide.size() + 1);
  return TRUE;
}
