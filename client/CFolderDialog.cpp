// The two choosers of the details page.
#include "client/CFolderDialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>

#include "core/ustring.h"

CFolderDialog::CFolderDialog(const wchar_t* title, const wchar_t* initial, CWnd* parent, UINT flags) {
  // Without a parent the main window becomes the owner, so the modal chooser does not leave it
  // open to input.
  if (!parent && AfxGetApp()) parent = AfxGetApp()->m_pMainWnd;
  info.hwndOwner = parent ? parent->m_hWnd : nullptr;
  info.pidlRoot = nullptr;
  info.pszDisplayName = displayName;
  // Only the pointer is kept: the title has to live until DoModal has returned.
  info.lpszTitle = title;
  info.ulFlags = flags;
  info.lpfn = callback;
  // The shell hands this pointer back to the static callback, which forwards to the virtual
  // handlers; the object must not move while the dialog is open.
  info.lParam = reinterpret_cast<LPARAM>(this);
  if (initial) initialPath = initial;
}

INT_PTR CFolderDialog::DoModal() {
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
  if (!item) return IDCANCEL;
  const BOOL converted = SHGetPathFromIDListW(item, selectedPath);
  // The shell allocates the item list and leaves it to the caller, so it is freed on both
  // outcomes, after the path has been taken from it.
  CoTaskMemFree(item);
  if (!converted) {
    selectedPath[0] = 0;
    return -1;
  }
  return IDOK;
}

int CALLBACK CFolderDialog::callback(HWND window, UINT message, LPARAM lParam, LPARAM data) {
  auto* self = reinterpret_cast<CFolderDialog*>(data);
  switch (message) {
    case BFFM_INITIALIZED: self->OnInitialized(window); return 0;
    case BFFM_SELCHANGED: self->OnSelectionChanged(window, reinterpret_cast<LPCITEMIDLIST>(lParam)); return 0;
    case BFFM_VALIDATEFAILEDW: return self->OnValidateFailed(window, reinterpret_cast<const wchar_t*>(lParam));
    default: return 0;
  }
}

void CFolderDialog::OnInitialized(HWND window) {
  // TRUE tells the browser that the value is a path string and not an item list.
  if (!initialPath.empty())
    ::SendMessageW(window, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(initialPath.c_str()));
}

void CFolderDialog::OnSelectionChanged(HWND window, LPCITEMIDLIST item) {
  // The status line exists only with BIF_STATUSTEXT, which the default flags lack.
  if (!(info.ulFlags & BIF_STATUSTEXT)) return;
  wchar_t path[MAX_PATH] = {0};
  if (SHGetPathFromIDListW(item, path)) ::SendMessageW(window, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(path));
}

int CFolderDialog::OnValidateFailed(HWND, const wchar_t*) {
  MessageBeep(MB_OK_BEEP);
  return 1;
}

MyFileDialog::MyFileDialog(CWnd* parent)
    : CFileDialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST,
                  L"Programs (*)|*||", parent ? parent : (AfxGetApp() ? AfxGetApp()->m_pMainWnd : nullptr), 0, TRUE) {}

void MyFileDialog::OnInitDone() { SetWindowTextW(L"Choose Executable"); }

BOOL MyFileDialog::OnFileNameOK() {
  const std::string path = pressbridge::ustring(GetPathName()).utf8();
  struct stat st;
  // A nonzero result keeps the dialog open, hence the negation: a runnable regular file gives 0
  // and is accepted, while a folder fails S_ISREG and gives 1.
  return !(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0);
}
