// The file-open and file-save dialog on Qt's own file dialog (never the
// desktop's native one, so that tests can find and drive it), in a modal
// loop of the layer's.
#include <afxdlgs.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

#include "user32/window.h"

namespace {

// Runs a Qt file dialog as a modal window and leaves the chosen path in m_pathName. The
// constructor stores the settings, and DoModal turns them into dialog options and starts the loop.
// On acceptance, this subclass checks the path against the owner's flags, stores it and lets
// OnFileNameOK refuse it. GetFileName and GetFolderPath then split the stored path. The owner is
// used through a plain pointer, so it must outlive the widget, which DoModal ensures by keeping
// the dialog on its stack.
class fileDialogWidget : public QFileDialog {
 public:
  fileDialogWidget(CFileDialog* owner, QWidget* parent) : QFileDialog(parent), owner(owner) {}
  void accept() override {
    const QStringList files = selectedFiles();
    // A folder is opened, not chosen.
    if (files.size() == 1 && !QFileInfo(files.front()).isDir()) {
      const QFileInfo chosen(files.front());
      if ((owner->m_dwFlags & OFN_FILEMUSTEXIST) && !chosen.isFile()) return;
      if ((owner->m_dwFlags & OFN_PATHMUSTEXIST) && !chosen.dir().exists()) return;
      // Stored before OnFileNameOK runs, so that an override can read the path. A nonzero answer
      // means refusal: the path is cleared and the dialog stays open.
      owner->m_pathName = chosen.absoluteFilePath().toStdWString();
      if (owner->OnFileNameOK()) {
        owner->m_pathName.clear();
        return;
      }
    }
    QFileDialog::accept();
  }
  CFileDialog* owner;
};

}  // namespace

CFileDialog::CFileDialog(BOOL openFileDialog, const wchar_t* defaultExtension, const wchar_t* fileName, DWORD flags,
                         const wchar_t* filter, CWnd* parent, DWORD, BOOL)
    : CDialog(0, parent), m_bOpenFileDialog(openFileDialog), m_dwFlags(flags | OFN_EXPLORER) {
  if (defaultExtension) m_defaultExtension = defaultExtension;
  if (fileName) m_fileName = fileName;
  if (filter) m_filter = filter;
}

// Splits name|patterns pairs and rebuilds them in Qt's form. "Programs (*.exe)|*.exe; *.com||"
// gives the one entry "Programs (*.exe *.com)". A last name without patterns is dropped.
std::vector<std::wstring> CFileDialog::nameFilters(const wchar_t* filter) {
  std::vector<std::wstring> result;
  if (!filter) return result;
  std::wstring text = filter, name;
  size_t at = 0;
  bool isName = true;
  while (at < text.size()) {
    size_t bar = text.find(L'|', at);
    std::wstring part = text.substr(at, bar == std::wstring::npos ? std::wstring::npos : bar - at);
    at = bar == std::wstring::npos ? text.size() : bar + 1;
    if (part.empty()) break;  // "||" ends the filter
    if (isName) {
      name = part;
    } else {
      // "*.exe; *.com" -> "*.exe *.com"; the name keeps its own text.
      std::wstring patterns;
      size_t p = 0;
      while (p < part.size()) {
        size_t semi = part.find(L';', p);
        std::wstring one = part.substr(p, semi == std::wstring::npos ? std::wstring::npos : semi - p);
        while (!one.empty() && one.front() == L' ') one.erase(0, 1);
        while (!one.empty() && one.back() == L' ') one.pop_back();
        if (!one.empty()) patterns += (patterns.empty() ? L"" : L" ") + one;
        p = semi == std::wstring::npos ? part.size() : semi + 1;
      }
      // The name is cut at its first parenthesis, because Qt reads the patterns from the
      // parentheses and they are added anew below.
      const size_t open = name.find(L'(');
      const std::wstring label = open == std::wstring::npos ? name : name.substr(0, open);
      std::wstring trimmed = label;
      while (!trimmed.empty() && trimmed.back() == L' ') trimmed.pop_back();
      result.push_back(trimmed + L" (" + patterns + L")");
    }
    isName = !isName;
  }
  return result;
}

std::wstring CFileDialog::GetFileName() const {
  // absoluteFilePath yields forward slashes, so this is the one separator to look for.
  const size_t slash = m_pathName.find_last_of(L'/');
  return slash == std::wstring::npos ? m_pathName : m_pathName.substr(slash + 1);
}

std::wstring CFileDialog::GetFolderPath() const {
  const size_t slash = m_pathName.find_last_of(L'/');
  // A file directly in the root keeps its slash: "/a.txt" gives "/", not an empty path.
  return slash == std::wstring::npos ? std::wstring() : m_pathName.substr(0, slash == 0 ? 1 : slash);
}

INT_PTR CFileDialog::DoModal() {
  if (pb::user::quitPending()) return -1;
  CWnd* owner = m_pParentWnd;
  if (!owner && AfxGetApp()) owner = AfxGetApp()->m_pMainWnd;
  QWidget* ownerWidget = owner ? static_cast<QWidget*>(owner->widget()) : nullptr;
  fileDialogWidget dialog(this, ownerWidget ? ownerWidget->window() : nullptr);
  dialog.setObjectName("pbFileDialog");
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(m_bOpenFileDialog ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dialog.setFileMode(m_bOpenFileDialog ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // Qt asks before overwriting by default, so the question must be switched off when the flag is
  // absent.
  if (!m_bOpenFileDialog && !(m_dwFlags & OFN_OVERWRITEPROMPT)) dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  // Qt adds this suffix to a typed name that has none: with "txt", "notes" is returned as
  // "notes.txt".
  if (!m_defaultExtension.empty()) dialog.setDefaultSuffix(QString::fromStdWString(m_defaultExtension));
  QStringList filters;
  for (const std::wstring& f : nameFilters(m_filter.c_str())) filters << QString::fromStdWString(f);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (!m_fileName.empty()) dialog.selectFile(QString::fromStdWString(m_fileName));
  // Drops the path of an earlier run, which could otherwise pass for this run's choice in the test
  // at the end.
  m_pathName.clear();
  HWND handle = pb::user::createWindow(&dialog, nullptr, owner ? owner->m_hWnd : nullptr, WS_POPUP);
  // The handle is attached before OnInitDone, so that an override can already work with the
  // window.
  Attach(handle);
  OnInitDone();
  QObject::connect(&dialog, &QDialog::finished, [handle](int code) {
    pb::user::endModal(handle, code == QDialog::Accepted ? IDOK : IDCANCEL);
  });
  dialog.setModal(true);
  dialog.show();
  int result = pb::user::runModal(handle);
  Detach();
  pb::user::destroyWindow(handle);
  // An accepted dialog without a stored path counts as cancelled; a negative loop result is passed
  // on as -1.
  if (result != IDOK || m_pathName.empty()) return result < 0 ? -1 : IDCANCEL;
  return IDOK;
}
