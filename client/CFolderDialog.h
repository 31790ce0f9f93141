// The program's folder chooser around the shell's folder browser, and its
// program chooser, which takes only a file that the user may run.
#pragma once
#include <afxwin.h>
#include <afxdlgs.h>
#include <shlobj.h>

#include <string>

class CFolderDialog {
 public:
  CFolderDialog(const wchar_t* title = nullptr, const wchar_t* initialPath = nullptr, CWnd* parent = nullptr,
                UINT flags = BIF_RETURNONLYFSDIRS);
  virtual ~CFolderDialog() = default;
  // IDOK with a folder, IDCANCEL, -1 when the choice has no file-system path.
  INT_PTR DoModal();
  std::wstring GetFolderPath() const { return selectedPath; }

  BROWSEINFOW info{};
  wchar_t displayName[MAX_PATH] = {0};
  wchar_t selectedPath[MAX_PATH] = {0};
  std::wstring initialPath;

 protected:
  virtual void OnInitialized(HWND window);
  virtual void OnSelectionChanged(HWND window, LPCITEMIDLIST item);
  // Nonzero keeps the dialog open.
  virtual int OnValidateFailed(HWND window, const wchar_t* typed);

 private:
  static int CALLBACK callback(HWND window, UINT message, LPARAM lParam, LPARAM data);
};

class MyFileDialog : public CFileDialog {
 public:
  explicit MyFileDialog(CWnd* parent = nullptr);
  void OnInitDone() override;
  // A folder, a missing file or one without the right to run it is refused.
  BOOL OnFileNameOK() override;
};
