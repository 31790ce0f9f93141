// The application object, its profile in the registry store, the command
// line and the program entry.
#include <afxwin.h>

#include <QApplication>

#include <unistd.h>
#include <string>
#include <vector>

#include "kernel32/text.h"
#include "user32/window.h"

namespace {
// Holds the single application object and brings the program up around it. The CWinApp constructor
// registers the object here, so it must exist before AfxWinMain looks for it; AfxWinMain first
// sets up Qt and the argument list, then calls InitInstance. The argument list later feeds
// ParseCommandLine, and the names settled by the constructor, SetRegistryKey and InitInstance form
// the registry path of the profile calls.
CWinApp* theApplication = nullptr;
QApplication* qtApplication = nullptr;
// QApplication keeps a reference to argc and uses the argv array for its whole life, so both are
// kept here and not on a caller's stack. The strings themselves still belong to the caller.
int argcKept = 0;
std::vector<char*> argvKept;

// Asks for the application at each message, so the hook also holds before one is constructed and
// after it is gone.
BOOL preTranslateHook(MSG* message) {
  CWinApp* app = AfxGetApp();
  return app ? app->PreTranslateMessage(message) : FALSE;
}
}  // namespace

// Built on first use, so it is ready even for a constructor of a global object in another source
// file.
std::vector<std::wstring>& AfxArguments() {
  static std::vector<std::wstring> arguments;
  return arguments;
}

void AfxWinInit(int argc, char** argv) {
  // Qt allows one QApplication per process. A second call leaves it alone and only refreshes the
  // arguments and hooks.
  if (!qtApplication) {
    argcKept = argc;
    argvKept.assign(argv, argv + argc);
    argvKept.push_back(nullptr);
    qtApplication = new QApplication(argcKept, argvKept.data());
    // Otherwise Qt would ask to quit when the last window closes, even if the program is about to
    // open another.
    qtApplication->setQuitOnLastWindowClosed(false);
  }
  AfxArguments().clear();
  for (int i = 0; i < argc; ++i) AfxArguments().push_back(pb::fromUtf8(argv[i]));
  pb::user::preTranslate = preTranslateHook;
  pb::user::listenForBroadcasts();
}

int AfxWinMain(int argc, char** argv) {
  AfxWinInit(argc, argv);
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  int code = 0;
  if (!app->InitInstance()) code = app->ExitInstance();
  return code;
}

CWinApp* AfxGetApp() { return theApplication; }

CWinApp::CWinApp(const wchar_t* appName) {
  if (appName) m_pszAppName = appName;
  theApplication = this;
}

CWinApp::~CWinApp() {
  // An application constructed later has replaced this one and must stay registered.
  if (theApplication == this) theApplication = nullptr;
}

BOOL CWinApp::InitInstance() {
  if (m_pszAppName.empty()) {
    // The title string, else the program file's name without extension.
    std::wstring title = AfxLoadString(AFX_IDS_APP_TITLE);
    if (title.empty()) {
      wchar_t path[MAX_PATH];
      DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
      std::wstring file(path, n);
      size_t slash = file.find_last_of(L"/\\");
      if (slash != std::wstring::npos) file = file.substr(slash + 1);
      size_t dot = file.rfind(L'.');
      // Only the last extension goes: "/opt/tools/view.er.exe" becomes "view.er".
      title = dot == std::wstring::npos ? file : file.substr(0, dot);
    }
    m_pszAppName = title;
  }
  if (m_pszProfileName.empty()) m_pszProfileName = m_pszAppName;
  return TRUE;
}

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(const wchar_t* company) {
  m_pszRegistryKey = company ? company : L"";
  // May run before the application name is known; the profile name then stays empty and
  // InitInstance fills it in. A name already set is kept.
  if (m_pszProfileName.empty()) m_pszProfileName = m_pszAppName;
}

namespace {
// HKEY_CURRENT_USER\Software\<company>\<profile>\<section>.
HKEY sectionKey(const CWinApp& app, const wchar_t* section, bool create) {
  // Without a registry key the profile is off: reads give the default and writes return FALSE.
  if (app.m_pszRegistryKey.empty() || !section) return nullptr;
  std::wstring path = L"Software\\" + app.m_pszRegistryKey + L"\\" + app.m_pszProfileName + L"\\" + section;
  HKEY key = nullptr;
  // Reads only open the key, so asking for a missing setting leaves no empty key behind.
  LONG rc = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                     &key, nullptr)
                   : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
  return rc == ERROR_SUCCESS ? key : nullptr;
}
}  // namespace

UINT CWinApp::GetProfileIntW(const wchar_t* section, const wchar_t* entry, int defaultValue) {
  HKEY key = sectionKey(*this, section, false);
  if (!key) return static_cast<UINT>(defaultValue);
  DWORD value = 0, type = 0, size = sizeof value;
  LONG rc = RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // A value of another type, or one too large for a DWORD, counts as missing. Negative numbers
  // pass through as their unsigned pattern: a default of -1 comes back as 4294967295.
  return rc == ERROR_SUCCESS && type == REG_DWORD ? value : static_cast<UINT>(defaultValue);
}

BOOL CWinApp::WriteProfileInt(const wchar_t* section, const wchar_t* entry, int value) {
  HKEY key = sectionKey(*this, section, true);
  if (!key) return FALSE;
  DWORD v = static_cast<DWORD>(value);
  LONG rc = RegSetValueExW(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

std::wstring CWinApp::GetProfileStringW(const wchar_t* section, const wchar_t* entry, const wchar_t* defaultValue) {
  HKEY key = sectionKey(*this, section, false);
  if (!key) return defaultValue;
  wchar_t buffer[1024];
  DWORD type = 0, size = sizeof buffer;
  LONG rc = RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  // A string too long for the buffer makes the query fail, so the default is returned and not a
  // cut text.
  if (rc != ERROR_SUCCESS || type != REG_SZ) return defaultValue;
  // size is in bytes and the stored text may lack its terminator, so the length is bounded by what
  // was read.
  return std::wstring(buffer, wcsnlen(buffer, size / sizeof(wchar_t)));
}

BOOL CWinApp::WriteProfileStringW(const wchar_t* section, const wchar_t* entry, const wchar_t* value) {
  HKEY key = sectionKey(*this, section, true);
  if (!key) return FALSE;
  // The registry counts bytes and expects the terminator with them: "abc" is stored as 4
  // characters.
  LONG rc = RegSetValueExW(key, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void CWinApp::ParseCommandLine(CCommandLineInfo& info) {
  auto& args = AfxArguments();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    // A lone "-" is an ordinary parameter. "-nologo" arrives as "nologo" with flag set; a leading
    // slash marks no flag, so absolute paths pass as file names.
    const bool flag = a.size() > 1 && a[0] == L'-';
    info.ParseParam(flag ? a.c_str() + 1 : a.c_str(), flag, i + 1 == args.size());
  }
}

void CCommandLineInfo::ParseParam(const wchar_t* param, BOOL flag, BOOL) {
  std::wstring p = param;
  if (flag) {
    if (p == L"p") m_nShellCommand = FilePrint;
    else if (p == L"pt") m_nShellCommand = FilePrintTo;
    else if (p == L"dde") m_nShellCommand = FileDDE;
    else if (p == L"nologo") m_bShowSplash = FALSE;
    else if (p == L"register" || p == L"regserver") m_nShellCommand = AppRegister;
    else if (p == L"unregister" || p == L"unregserver") m_nShellCommand = AppUnregister;
    return;
  }
  if (m_strFileName.empty()) {
    m_strFileName = p;
    // Only the first file name is kept, and it turns the default command into FileOpen. With "-p
    // a.txt" the command stays FilePrint, whichever of the two comes first.
    if (m_nShellCommand == FileNew) m_nShellCommand = FileOpen;
  }
}

void CWinApp::OnHelp() {}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

BOOL AfxSocketInit() {
  WSADATA data;
  return WSAStartup(MAKEWORD(1, 1), &data) == 0;
}
void AfxEnableControlContainer() {}
BOOL AfxInitRichEdit2() { return TRUE; }
HINSTANCE AfxGetResourceHandle() { return nullptr; }

std::wstring AfxLoadString(UINT id) {
  const wchar_t* text = pb::res::findString(id);
  return text ? text : L"";
}

int AfxMessageBox(const wchar_t* text, UINT type, UINT) {
  CWinApp* app = AfxGetApp();
  std::wstring caption = app && !app->m_pszAppName.empty() ? app->m_pszAppName : L"Error";
  HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : nullptr;
  return MessageBoxW(owner, text, caption.c_str(), type);
}

int AfxMessageBox(UINT stringId, UINT type, UINT helpId) {
  // The temporary string lives until the whole call returns, so its pointer stays valid while the
  // box is open.
  return AfxMessageBox(AfxLoadString(stringId).c_str(), type, helpId);
}
