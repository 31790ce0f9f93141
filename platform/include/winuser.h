// Windows, messages and timers of the desktop program, over Qt (the layer's
// Qt-linked part). A window belongs to the thread that made it, which must
// be the thread that made the application; only PostMessageW may be called
// from other threads.
#pragma once
#include <windef.h>

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef struct tagWINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x, y, cx, cy;
  UINT flags;
} WINDOWPOS, *LPWINDOWPOS;

struct HMENU__;
typedef HMENU__* HMENU;
struct HICON__;
typedef HICON__* HICON;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef DWORD COLORREF;
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SETTINGCHANGE 0x001A
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_NOTIFY 0x004E
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_INITMENUPOPUP 0x0117
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_USER 0x0400
#define WM_APP 0x8000

#define SC_MINIMIZE 0xF020
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

#define SW_HIDE 0
#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif
#define SW_SHOWMINIMIZED 2
#ifndef SW_SHOW
#define SW_SHOW 5
#endif
#define SW_MINIMIZE 6
#define SW_RESTORE 9

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_TABSTOP 0x00010000L
#define WS_POPUP 0x80000000L
#define WS_SYSMENU 0x00080000L
#define WS_CAPTION 0x00C00000L
#define WS_EX_CONTROLPARENT 0x00010000L
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)

#define RDW_INVALIDATE 0x0001
#define RDW_INTERNALPAINT 0x0002
#define RDW_ERASE 0x0004
#define RDW_ALLCHILDREN 0x0080
#define RDW_UPDATENOW 0x0100
#define RDW_FRAME 0x0400

#define MF_STRING 0x0000
#define MF_SEPARATOR 0x0800
#define MF_BYCOMMAND 0x0000
#define MF_BYPOSITION 0x0400
#define MF_POPUP 0x0010
#define MF_GRAYED 0x0001
#define MF_ENABLED 0x0000
#define TPM_LEFTALIGN 0x0000
#define TPM_RETURNCMD 0x0100

#define MB_OK 0x0000
#define MB_OKCANCEL 0x0001
#define MB_YESNO 0x0004
#define MB_ICONERROR 0x0010
#define MB_ICONWARNING 0x0030
#define MB_ICONINFORMATION 0x0040
#ifndef IDOK
#define IDOK 1
#endif
#define IDCANCEL 2
#define IDABORT 3
#define IDYES 6
#define IDNO 7

#define BN_CLICKED 0
#define SS_CENTER 0x00000001L
#define BSF_IGNORECURRENTTASK 0x00000002
#define BSF_POSTMESSAGE 0x00000010
#define BSF_FORCEIFHUNG 0x00000020
#define BSM_APPLICATIONS 0x00000008
#define BSM_ALLDESKTOPS 0x00000010

#define ICC_WIN95_CLASSES 0x000000FF
typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX;
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls);

// Delivered on the window's thread; the application's PreTranslateMessage
// sees each first (see the class library). False for a window that is gone.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the window's procedure now; the caller's thread must own the window.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Ends every modal loop that runs, the outer ones included.
void PostQuitMessage(int exitCode);
// The same id for the same name (compared without case) in one process,
// 0xC000 and up; the broadcast carries the name, so ids need not agree
// between processes.
UINT RegisterWindowMessageW(LPCWSTR name);
// The name of a registered message, for the broadcast; 0 for others.
UINT GetRegisteredMessageNameW(UINT message, LPWSTR buffer, int size);
// Repeats WM_TIMER to the window every `elapse` ms; the same id replaces.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);

// Reaches this user's other processes that have windows: a datagram to a
// socket of each in the user's runtime folder, carrying the registered
// message's name and, when wParam is an atom, its text; the receiver posts
// the message to its top-level windows with an atom of its own. -1 when it
// could not be sent; processes that are gone are skipped.
long BroadcastSystemMessageW(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam);

// Showing passes WM_WINDOWPOSCHANGING (with SWP_SHOWWINDOW) to the window,
// which may take the show away. There is no animation and no iconic state
// beyond Qt's minimised one.
BOOL ShowWindow(HWND window, int command);
BOOL IsWindow(HWND window);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
BOOL SetForegroundWindow(HWND window);
BOOL BringWindowToTop(HWND window);
HWND SetActiveWindow(HWND window);
HWND GetLastActivePopup(HWND window);
HWND GetParent(HWND window);
HWND SetParent(HWND child, HWND parent);
// WS_VISIBLE set here makes the window visible without WM_WINDOWPOSCHANGING.
LONG SetWindowLongW(HWND window, int index, LONG value);
LONG GetWindowLongW(HWND window, int index);
BOOL RedrawWindow(HWND window, const RECT* update, void* region, UINT flags);
BOOL GetCursorPos(POINT* point);
// SPI_GETWORKAREA only: the primary screen's area outside the panels.
#define SPI_GETWORKAREA 0x0030
BOOL SystemParametersInfoW(UINT action, UINT param, void* value, UINT winIni);

HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// String resources: copies at most size - 1 characters and a terminator and
// gives the number copied; size 0 stores a pointer to the resource's own
// text in *buffer. A missing string gives 0 (and an empty buffer).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
HMENU GetSubMenu(HMENU menu, int position);
HMENU GetSystemMenu(HWND window, BOOL revert);
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT flags);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);
int GetMenuStringW(HMENU menu, UINT item, LPWSTR text, int size, UINT flags);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
BOOL DestroyMenu(HMENU menu);
// Shows the menu at the point and sends the chosen command to the owner
// as WM_COMMAND (or returns it with TPM_RETURNCMD); WM_INITMENUPOPUP first.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
// Icons made at run time (from a file's type, from a bitmap) are released
// here; a resource's icon stays.
BOOL DestroyIcon(HICON icon);
#define MB_OK_BEEP 0xFFFFFFFF
BOOL MessageBeep(UINT type);

#define PostMessage PostMessageW
#define SendMessage SendMessageW
#define RegisterWindowMessage RegisterWindowMessageW
#define MessageBox MessageBoxW
#define LoadMenu LoadMenuW
#define LoadIcon LoadIconW
#define AppendMenu AppendMenuW
