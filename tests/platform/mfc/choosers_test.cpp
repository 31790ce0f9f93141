// The file dialog, the folder chooser and the shell's file icons, on Qt's
// own dialogs driven as a user would.
#include <afxwin.h>
#include <afxcmn.h>
#include <afxdlgs.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winres.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mfc/mfc_support.h"
#include "user32/window.h"

namespace fs = std::filesystem;
using mfctest::waitFor;

namespace {

// Gives each test a fresh temporary folder with a subfolder, a plain file and an executable one,
// and drives Qt dialogs from inside their own modal loops. The folder is removed after each test,
// including after failed assertions.
class choosers : public ::testing::Test {
 protected:
  void SetUp() override {
    mfctest::start();
    // A writable array is required, because mkdtemp replaces the six X characters in place and
    // returns the same buffer.
    char pattern[] = "/tmp/pb-choosers-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "sub folder");
    std::ofstream(root / "plain.txt") << "text";
    std::ofstream(root / "tool") << "#!/bin/true\n";
    // A file made through ofstream has no execute permission, so it is added here.
    chmod((root / "tool").c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs `drive` on the open file dialog once it is shown.
  static void whenOpen(const char* name, std::function<void(QFileDialog*)> drive) {
    // The zero timer only queues the work, and it runs once an event loop turns, which is the one
    // of the modal dialog. So whenOpen has to be called before the blocking call that opens the
    // dialog. The name is kept as a pointer and must outlive the timer, as string literals do.
    QTimer::singleShot(0, [name, drive] {
      QFileDialog* dialog = nullptr;
      waitFor(
          [&] {
            dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return dialog && dialog->objectName() == name && dialog->isVisible();
          },
          3000);
      // The pointer can still be null if no file dialog turned up within the 3000 ms, so each
      // driver checks it first.
      drive(dialog);
    });
  }
  fs::path root;
};

// The class library format is pairs of label and pattern split by bars, ended by a double bar. A
// bare label gets its pattern in brackets, so "Text" with "*.txt" gives "Text (*.txt)". A label
// that already shows its patterns is not given them twice, and its semicolons become the spaces Qt
// expects. Empty and null filters give an empty list.
TEST(fileDialogFilter, classLibraryFiltersBecomeQtNameFilters) {
  struct {
    const wchar_t* filter;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"Programs (*)|*||", {L"Programs (*)"}},
      {L"Executables (*.exe;*.com;*.bat;*.pif)|*.exe; *.com; *.bat; *.pif||", {L"Executables (*.exe *.com *.bat *.pif)"}},
      {L"Text|*.txt|All files|*.*||", {L"Text (*.txt)", L"All files (*.*)"}},
      {L"", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CFileDialog::nameFilters(c.filter), c.expected);
}

// Records each name it is asked about and accepts only "tool", so one run shows both a refusal and
// an acceptance.
class refusing : public CFileDialog {
 public:
  refusing() : CFileDialog(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, L"Programs (*)|*||") {}
  void OnInitDone() override { SetWindowTextW(L"Choose Executable"); }
  BOOL OnFileNameOK() override {
    asked.push_back(GetFileName());
    // Nonzero means refused and keeps the dialog open; zero lets it close. So "plain.txt" is
    // turned down and "tool" passes.
    return GetFileName() != L"tool";
  }
  std::vector<std::wstring> asked;
};

TEST_F(choosers, fileDialogTakesAChosenFileAndKeepsARefusedOneOpen) {
  refusing dialog;
  QString title, filter;
  bool stayedOpen = false;
  whenOpen("pbFileDialog", [&](QFileDialog* d) {
    ASSERT_NE(d, nullptr);
    title = d->windowTitle();
    filter = d->nameFilters().join(";");
    // Needed because the dialog would otherwise start in some other folder than the one holding
    // the test files.
    d->setDirectory(QString::fromStdString(root.string()));
    d->selectFile(QString::fromStdString((root / "plain.txt").string()));
    // QFileDialog declares accept as protected, while in QDialog it is public. The call is
    // virtual, so it still runs the dialog's own override, as the Open button does.
    static_cast<QDialog*>(d)->accept();
    stayedOpen = d->isVisible();
    d->selectFile(QString::fromStdString((root / "tool").string()));
    static_cast<QDialog*>(d)->accept();
  });
  // Blocks until the driver queued above has closed the dialog, so the captured locals are filled
  // in when the checks below run.
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(title, "Choose Executable");
  EXPECT_EQ(filter, "Programs (*)");
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(dialog.asked, (std::vector<std::wstring>{L"plain.txt", L"tool"}));
  EXPECT_EQ(dialog.GetPathName(), (root / "tool").wstring());
  EXPECT_EQ(dialog.GetFileName(), L"tool");
  EXPECT_EQ(dialog.GetFolderPath(), root.wstring());
}

TEST_F(choosers, fileDialogCancelledOrMissingFile) {
  CFileDialog dialog(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
  bool stayedOpen = false;
  whenOpen("pbFileDialog", [&](QFileDialog* d) {
    ASSERT_NE(d, nullptr);
    // The file does not exist, so OFN_FILEMUSTEXIST must stop the accept and leave the dialog open
    // for the reject that follows.
    d->selectFile(QString::fromStdString((root / "missing").string()));
    static_cast<QDialog*>(d)->accept();
    stayedOpen = d->isVisible();
    d->reject();
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_TRUE(stayedOpen);
  // After a cancel no path may remain, not even that of the name tried before.
  EXPECT_TRUE(dialog.GetPathName().empty());
}

// Shared between a test and the callback through the lParam of BROWSEINFOW. It collects the
// messages in order of arrival and holds what the callback needs: the folder to select at the
// start, if not empty, and the answer to a bad name, where 1 keeps the dialog open and 0 closes
// it.
struct browseRecord {
  std::vector<UINT> messages;
  std::wstring initial;
  int validateAnswer = 1;
};

int CALLBACK browseCallback(HWND window, UINT message, LPARAM lParam, LPARAM data) {
  auto* record = reinterpret_cast<browseRecord*>(data);
  record->messages.push_back(message);
  // The selection can be sent only now, when the window exists. TRUE as the wParam says that the
  // lParam is a path string and not an item identifier list.
  if (message == BFFM_INITIALIZED && !record->initial.empty())
    SendMessageW(window, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(record->initial.c_str()));
  if (message == BFFM_VALIDATEFAILEDW) return record->validateAnswer;
  return 0;
}

TEST_F(choosers, folderChooserGivesAFolderPath) {
  browseRecord record;
  record.initial = root.wstring();
  // Receives the display name of the chosen folder, without its path; the API expects room for
  // MAX_PATH characters.
  wchar_t name[MAX_PATH] = L"";
  BROWSEINFOW info{};
  info.pszDisplayName = name;
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  info.lpfn = browseCallback;
  info.lParam = reinterpret_cast<LPARAM>(&record);
  QString startedIn;
  bool openAfterBadName = false;
  whenOpen("pbFolderDialog", [&](QFileDialog* d) {
    ASSERT_NE(d, nullptr);
    // Read before anything is selected, so it shows the folder that the callback asked for on
    // BFFM_INITIALIZED.
    startedIn = d->directory().absolutePath();
    // A typed name that is no folder: the callback keeps the dialog open.
    d->selectFile(QString::fromStdString((root / "nowhere").string()));
    static_cast<QDialog*>(d)->accept();
    openAfterBadName = d->isVisible();
    d->selectFile(QString::fromStdString((root / "sub folder").string()));
    static_cast<QDialog*>(d)->accept();
  });
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
  ASSERT_NE(item, nullptr);
  wchar_t path[MAX_PATH];
  EXPECT_TRUE(SHGetPathFromIDListW(item, path));
  // The returned list belongs to the caller and is released only after its path has been read.
  CoTaskMemFree(item);
  EXPECT_EQ(std::wstring(path), (root / "sub folder").wstring());
  EXPECT_EQ(std::wstring(name), L"sub folder");
  EXPECT_EQ(startedIn.toStdString(), root.string());
  EXPECT_TRUE(openAfterBadName);
  ASSERT_FALSE(record.messages.empty());
  EXPECT_EQ(record.messages.front(), static_cast<UINT>(BFFM_INITIALIZED));
  EXPECT_NE(std::find(record.messages.begin(), record.messages.end(), BFFM_VALIDATEFAILEDW), record.messages.end());
}

TEST_F(choosers, folderChooserCancelledOrClosedByTheCallback) {
  // The values select the way out: -1 presses Cancel, 0 types a bad name that the callback then
  // answers with 0. Both must give a null result.
  for (int validateAnswer : {-1, 0}) {
    SCOPED_TRACE(validateAnswer);
    browseRecord record;
    record.validateAnswer = validateAnswer < 0 ? 1 : 0;
    BROWSEINFOW info{};
    info.lpfn = browseCallback;
    info.lParam = reinterpret_cast<LPARAM>(&record);
    whenOpen("pbFolderDialog", [&](QFileDialog* d) {
      ASSERT_NE(d, nullptr);
      if (validateAnswer < 0) {
        d->reject();  // Cancel
      } else {
        d->selectFile(QString::fromStdString((root / "nowhere").string()));
        static_cast<QDialog*>(d)->accept();  // the callback answers 0: closed without a choice
      }
    });
    EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
  }
}

TEST(itemIdentifiers, onlyOurBlocksWithAShortPathConvert) {
  wchar_t path[MAX_PATH] = L"unchanged";
  EXPECT_FALSE(SHGetPathFromIDListW(nullptr, path));
  char foreign[16] = "not an item";
  EXPECT_FALSE(SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(foreign), path));
  // MAX_PATH is 260, so a path of a slash and 265 letters cannot fit the caller's buffer and has
  // to be refused.
  const std::string tooLong = "PBID/" + std::string(MAX_PATH + 5, 'x');
  EXPECT_FALSE(SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(tooLong.c_str()), path));
}

TEST_F(choosers, fileIconsFromTheIconTheme) {
  SHFILEINFOW first{}, again{}, missing{};
  const std::wstring tool = (root / "tool").wstring();
  // With SHGFI_SYSICONINDEX the return value is the system image list and the icon's index arrives
  // in iIcon. Zero means failure, as for the missing file below.
  DWORD_PTR list = SHGetFileInfoW(tool.c_str(), 0, &first, sizeof first, SHGFI_SYSICONINDEX);
  ASSERT_NE(list, 0u);
  EXPECT_NE(SHGetFileInfoW(tool.c_str(), 0, &again, sizeof again, SHGFI_SYSICONINDEX), 0u);
  // Asking twice for one file must give the same index, so an index stays usable for later
  // lookups.
  EXPECT_EQ(first.iIcon, again.iIcon);
  EXPECT_EQ(SHGetFileInfoW((root / "missing").wstring().c_str(), 0, &missing, sizeof missing, SHGFI_SYSICONINDEX), 0u);

  HIMAGELIST large = nullptr;
  ASSERT_EQ(SHGetImageList(SHIL_EXTRALARGE, IID_IImageList, reinterpret_cast<void**>(&large)), S_OK);
  void* none = nullptr;
  // No image list size has the number 7.
  EXPECT_EQ(SHGetImageList(7, IID_IImageList, &none), E_INVALIDARG);
  // Makes a new icon from the list entry, which the caller has to destroy.
  HICON icon = ImageList_GetIcon(large, first.iIcon, ILD_TRANSPARENT);
  ASSERT_NE(icon, nullptr);
  const auto* image = pb::user::findImage(static_cast<UINT>(reinterpret_cast<uintptr_t>(icon)));
  ASSERT_NE(image, nullptr);
  // Only an upper limit, as the icon theme may offer nothing as large as 48 pixels.
  EXPECT_LE(image->width, 48);
  EXPECT_GT(image->width, 0);
  EXPECT_EQ(ImageList_GetIcon(large, 100000, ILD_TRANSPARENT), nullptr);
  EXPECT_EQ(ImageList_GetIcon(large, -1, ILD_TRANSPARENT), nullptr);
  // A run-time icon goes with DestroyIcon; a resource's stays.
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_EQ(pb::user::findImage(static_cast<UINT>(reinterpret_cast<uintptr_t>(icon))), nullptr);
  // Registers a single-pixel image under a resource id, to compare with the run-time icon
  // destroyed above.
  pb::res::addImage(9030, 1, 1, {0xFF000000});
  DestroyIcon(LoadIconW(nullptr, MAKEINTRESOURCEW(9030)));
  EXPECT_NE(LoadIconW(nullptr, MAKEINTRESOURCEW(9030)), nullptr);
}

}  // namespace
