// shell32: starting programs and opening documents.
#pragma once
#include <windef.h>

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// Verb "open" (or null) only. With parameters, or when the file is an
// executable program, the file is started (posix_spawnp) with the
// parameters split by CommandLineToArgvW's rules as its arguments; never
// through a shell. Otherwise the document is opened with xdg-open. The
// child is not waited for. A value above 32 on success, else an SE_ERR_
// code (the last error tells more).
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand);
#define ShellExecute ShellExecuteW

// ShellExecuteW with its result in the structure; with
// SEE_MASK_NOCLOSEPROCESS, hProcess is a handle to the started program (for
// a document: to xdg-open), signalled when it has exited, whose exit code
// GetExitCodeProcess reads. FALSE with the last error and hInstApp.
#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
#define ShellExecuteEx ShellExecuteExW

// Splits a command line by the Windows rules: blanks separate arguments,
// double quotes group, 2n backslashes before a quote give n and the quote
// groups, 2n+1 give n and a literal quote, other backslashes are literal,
// "" inside quotes is a literal quote. The first argument follows the same
// rules (it is not taken as a program path) and an empty line gives none.
// The array (one block) is freed with
// LocalFree; null with the last error.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs);

// The notification-area icon, over the desktop's status notifier. A click
// posts the icon's callback message with its id and the mouse message
// (WM_RBUTTONUP for the menu, WM_LBUTTONDBLCLK, WM_LBUTTONUP for a single
// click, which is all that most status notifier hosts report). Adding works
// without a notification area too (logged as a warning): the icon appears
// when one comes.
struct HICON__;
#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
// A balloon notification from the icon (NIM_MODIFY or NIM_ADD): szInfoTitle
// and szInfo, shown for uTimeout milliseconds (the desktop's default for
// 0), with the kind of NIIF_ in dwInfoFlags. An empty szInfo shows nothing.
#define NIF_INFO 0x00000010
#define NIIF_NONE 0x00000000
#define NIIF_INFO 0x00000001
#define NIIF_WARNING 0x00000002
#define NIIF_ERROR 0x00000003
typedef struct _NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON__* hIcon;
  WCHAR szTip[128];
  WCHAR szInfo[256];
  UINT uTimeout;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

// Where the icon sits on the screen (the status notifier's geometry); E_FAIL
// while no notification area shows it.
typedef struct _NOTIFYICONIDENTIFIER {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  GUID guidItem;
} NOTIFYICONIDENTIFIER;
HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* where);

// ABM_GETTASKBARPOS only: TRUE while the desktop has a notification area,
// with the band that the panels keep free of windows on the primary screen
// (an empty band along the bottom when they keep none).
#define ABM_GETTASKBARPOS 0x00000005
#define ABE_LEFT 0
#define ABE_TOP 1
#define ABE_RIGHT 2
#define ABE_BOTTOM 3
typedef struct _AppBarData {
  DWORD cbSize;
  HWND hWnd;
  UINT uCallbackMessage;
  UINT uEdge;
  RECT rc;
  LPARAM lParam;
} APPBARDATA, *PAPPBARDATA;
UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data);

// File information from the desktop's icon theme (QFileIconProvider).
// With SHGFI_SYSICONINDEX: the index of the file's icon in the system image
// list, and that list as the result (0 when the file gives none).
#define SHGFI_ICON 0x000000100
#define SHGFI_SYSICONINDEX 0x000004000
typedef struct _SHFILEINFOW {
  HICON__* hIcon;
  int iIcon;
  DWORD dwAttributes;
  WCHAR szDisplayName[260];
  WCHAR szTypeName[80];
} SHFILEINFOW;
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);
#define SHGetFileInfo SHGetFileInfoW
