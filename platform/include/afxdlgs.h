// The class library's common dialogs: the file-open and file-save dialog,
// on Qt's own (non-native) file dialog, so that a test can drive it.
#pragma once
#include <afxwin.h>

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000

class CFileDialog : public CDialog {
 public:
  // filter: "Name|pattern;pattern|...||", as the class library has it.
  CFileDialog(BOOL openFileDialog, const wchar_t* defaultExtension = nullptr, const wchar_t* fileName = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, const wchar_t* filter = nullptr,
              CWnd* parent = nullptr, DWORD size = 0, BOOL vistaStyle = TRUE);
  // IDOK with a chosen file, IDCANCEL, -1 when the program is quitting.
  INT_PTR DoModal() override;
  std::wstring GetPathName() const { return m_pathName; }
  // The part after the last separator.
  std::wstring GetFileName() const;
  std::wstring GetFolderPath() const;

  // The dialog's window exists: a derived class may set its title.
  virtual void OnInitDone() {}
  // The user chose GetPathName(); TRUE refuses it and keeps the dialog open.
  virtual BOOL OnFileNameOK() { return FALSE; }

  // Qt's name filters of a class-library filter ("Name (pattern pattern)").
  static std::vector<std::wstring> nameFilters(const wchar_t* filter);

  BOOL m_bOpenFileDialog;
  DWORD m_dwFlags;
  std::wstring m_defaultExtension, m_fileName, m_filter, m_pathName;
};
