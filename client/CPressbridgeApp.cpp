// Start-up in order: logging, the single-instance rule, sockets, the
// profile, then the main window's modal loop for the program's life.
#include "client/CPressbridgeApp.h"

#include <afxcmn.h>

#include "client/CPressbridgeDlg.h"
#include "client/CSystemTray.h"
#include "client/PreferencesDlg.h"
#include "client/resource.h"
#include "core/log.h"

// Keeps the whole program inside InitInstance, which blocks in the main window's DoModal and then
// returns FALSE, so MFC ends without running a message loop of its own. A second start finds the
// named mutex taken, broadcasts a registered message and ends. The running copy catches that
// message in PreTranslateMessage and brings its window forward. Both sides depend on
// registeredMessage, which initSingleInstance fills in first.
CPressbridgeApp theApp;
// Names both the mutex and the registered message, so two copies find each other by this one
// string.
const wchar_t* const singleInstanceName = L"{C62BAF6D-46E9-44b5-B495-2150A230D859}";

BEGIN_MESSAGE_MAP(CPressbridgeApp, CSafeApp)
ON_COMMAND(ID_HELP, OnHelp)
ON_COMMAND(ID_TRAY_EXIT, OnExit)
ON_COMMAND(ID_FILE_EXIT, OnExit)
ON_COMMAND(ID_HELP_CONTENTS, OnHelpContents)
ON_COMMAND(ID_TRAY_PREFERENCES, OnPreferences)
ON_COMMAND(ID_FILE_PREFERENCES, OnPreferences)
END_MESSAGE_MAP()

BOOL CPressbridgeApp::InitInstance() {
  pressbridge::log::registerEventSource(pressbridge::log::consoleEventSource);
  pressbridge::log::setLevel(3);
  // Comes before sockets and the window, so a second start builds neither. The log is set up above
  // because this call may write to it.
  if (!initSingleInstance(singleInstanceName)) return FALSE;
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  CWinApp::InitInstance();
  if (!AfxSocketInit()) {
    AfxMessageBox(IDS_SOCKETS_INIT_FAILED, MB_OK, static_cast<UINT>(-1));
    return FALSE;
  }
  AfxEnableControlContainer();
  CMFCButton::EnableWindowsTheming();
  // Has to precede the window: OnInitDialog reads StartMinimized through the profile functions,
  // which this call points at the registry instead of an INI file.
  SetRegistryKey(L"Vantrell Software");
  auto* window = new CPressbridgeDlg();
  m_pMainWnd = window;
  window->DoModal();
  m_pMainWnd = nullptr;
  // The connection part holds the window's own reference; the window goes
  // with the process.
  return FALSE;
}

int CPressbridgeApp::ExitInstance() { return CWinApp::ExitInstance(); }

void CPressbridgeApp::OnExit() { PostQuitMessage(0); }

void CPressbridgeApp::OnPreferences() {
  PreferencesDlg dialog;
  dialog.DoModal();
}

void CPressbridgeApp::OnHelpContents() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0) {
    MessageBoxW(nullptr, L"Unable to display help.", L"Help Error", MB_ICONERROR);
    return;
  }
  std::wstring folder(path, n);
  size_t slash = folder.find_last_of(L"\\/");
  // For C:\App\client.exe the folder becomes C:\App\Help and the document C:\App\Help\index.html.
  folder = (slash == std::wstring::npos ? L"" : folder.substr(0, slash)) + L"\\Help";
  std::wstring document = folder + L"\\index.html";
  ShellExecuteW(nullptr, L"open", document.c_str(), nullptr, folder.c_str(), 0);
}

BOOL CSafeApp::PreTranslateMessage(MSG* message) {
  // Zero means that no message is registered; without that test a WM_NULL, whose number is also 0,
  // would count as another start.
  if (registeredMessage != 0 && message->message == registeredMessage) return onAnotherInstance(message);
  return CWinApp::PreTranslateMessage(message);
}

BOOL CSafeApp::initSingleInstance(const wchar_t* name) {
  if (name) {
    registeredMessage = RegisterWindowMessageW(name);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    // Read at once, before another call can overwrite it: when the name is taken, CreateMutexW
    // returns a handle and sets ERROR_ALREADY_EXISTS as well.
    DWORD error = GetLastError();
    if (mutex) {
      ReleaseMutex(mutex);
      instanceMutex = mutex;  // open for the life of the process
    } else if (error != ERROR_ACCESS_DENIED) {
      PB_LOG(pressbridge::log::error, "CSafeApp::initSingleInstance",
             "no single-instance lock (%d): another start of this account would run beside this one",
             static_cast<int>(error));
    }
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
      CCommandLineInfo info;
      ParseCommandLine(info);
      if (info.m_nShellCommand == CCommandLineInfo::FileNew || info.m_nShellCommand == CCommandLineInfo::FileOpen) {
        ATOM atom = 0;
        // An atom carries the file name across processes, where a pointer would mean nothing; 0
        // stands for a start without a file.
        if (info.m_nShellCommand == CCommandLineInfo::FileOpen) atom = GlobalAddAtomW(info.m_strFileName.c_str());
        if (mutex)
          PB_LOG(pressbridge::log::info, "CSafeApp::initSingleInstance",
                 "Pressbridge already runs for this account: its window is brought forward and this start ends");
        else
          PB_LOG(pressbridge::log::error, "CSafeApp::initSingleInstance",
                 "the single-instance lock is held where this account cannot reach it: this start ends");
        notifyFirstInstance(atom);
        return FALSE;
      }
    }
  }
  return CWinApp::InitInstance();
}

BOOL CSafeApp::notifyFirstInstance(ATOM atom) {
  DWORD recipients = BSM_APPLICATIONS;
  // The top bit of GetVersion marks Windows without NT privileges. Elsewhere, reaching all
  // desktops needs SeTcbPrivilege; without it the broadcast keeps to this desktop.
  if (!(GetVersion() & 0x80000000u) && enableTcbPrivilege()) recipients |= BSM_ALLDESKTOPS;
  return BroadcastSystemMessageW(BSF_IGNORECURRENTTASK | BSF_POSTMESSAGE | BSF_FORCEIFHUNG, &recipients,
                                 registeredMessage, atom, 0) != -1;
}

BOOL CSafeApp::enableTcbPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return FALSE;
  TOKEN_PRIVILEGES privileges{};
  if (!LookupPrivilegeValueW(nullptr, L"SeTcbPrivilege", &privileges.Privileges[0].Luid)) {
    CloseHandle(token);
    return FALSE;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges returns success even when the account lacks the privilege and tells so
  // through GetLastError, so both are checked before CloseHandle can change the error.
  BOOL ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) && GetLastError() == 0;
  CloseHandle(token);
  return ok;
}

BOOL CSafeApp::onAnotherInstance(const MSG* message) {
  // The sender leaves the atom behind, and global atoms outlive their process, so the receiver
  // frees it.
  if (message->wParam != 0) GlobalDeleteAtom(static_cast<ATOM>(message->wParam));
  CWnd* main = m_pMainWnd;
  if (!main || !IsWindow(main->m_hWnd)) return TRUE;
  // With a modal dialog open this is the dialog, which takes input while the main window is
  // disabled; otherwise it is the main window itself.
  CWnd* popup = main->GetLastActivePopup();
  popup->BringWindowToTop();
  if (!main->IsWindowVisible()) {
    main->ShowWindow(SW_SHOWNORMAL);
    if (auto* window = dynamic_cast<CPressbridgeDlg*>(main)) window->tray.restoreFromTray(main);
  } else if (main->IsIconic()) {
    main->ShowWindow(SW_RESTORE);
  }
  popup->BringWindowToTop();
  popup->SetForegroundWindow();
  return TRUE;
}
