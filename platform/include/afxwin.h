// The desktop program's class library: application, windows with message
// tables and command routing, dialogs from templates, menus, controls. Over
// Qt Widgets inside the layer; no Qt type appears here.
#pragma once
#include <windows.h>
#include <winsock2.h>
#include <shellapi.h>
#include <winres.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CCmdTarget;
class CWnd;
class CMenu;
class CCmdUI;

// Dialog data exchange: DoDataExchange moves values between the controls
// and the members; m_bSaveAndValidate reads the controls.
class CDataExchange {
 public:
  CDataExchange(CWnd* window, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(window) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
};
// A check box's state as 0 or 1.
void DDX_Check(CDataExchange* exchange, int id, int& value);

#define AFX_IDS_APP_TITLE 0xE000
#define ID_HELP 0xE146
#define CN_COMMAND 0
#define CN_UPDATE_COMMAND_UI ((UINT)(-1))
#define AFX_IDW_PANE_FIRST 0xE900

typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;

// One row of a message table: a window message, or WM_COMMAND / WM_NOTIFY
// with a control code and an id range.
struct AFX_MSGMAP_ENTRY {
  UINT message;
  UINT code;
  UINT id;
  UINT lastId;
  // Returns whether it handled the message; the result goes to *result.
  BOOL (*call)(CCmdTarget* target, WPARAM wParam, LPARAM lParam, LRESULT* result, void* extra);
};
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*base)();
  const AFX_MSGMAP_ENTRY* entries;
};

#define DECLARE_MESSAGE_MAP()                    \
 public:                                         \
  static const AFX_MSGMAP* GetThisMessageMap();  \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                  \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }            \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                             \
    typedef theClass ThisClass;                                                                 \
    typedef baseClass TheBaseClass;                                                             \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                          \
  {0, 0, 0, 0, nullptr}                                                            \
  }                                                                                \
  ;                                                                                \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};       \
  return &map;                                                                     \
  }

#define PB_ENTRY(msg, code, first, last, body)                                                              \
  {msg, (UINT)(code), (UINT)(first), (UINT)(last),                                                          \
   [](CCmdTarget* t, WPARAM wParam, LPARAM lParam, LRESULT* result, void* extra) -> BOOL {                \
     ThisClass* self = static_cast<ThisClass*>(t);                                                          \
     (void)self; (void)wParam; (void)lParam; (void)result; (void)extra;                                     \
     body;                                                                                                  \
     return TRUE;                                                                                           \
   }},

#define ON_COMMAND(id, fn) PB_ENTRY(WM_COMMAND, CN_COMMAND, id, id, self->fn())
#define ON_COMMAND_RANGE(first, last, fn) PB_ENTRY(WM_COMMAND, CN_COMMAND, first, last, self->fn((UINT)LOWORD(wParam)))
#define ON_BN_CLICKED(id, fn) PB_ENTRY(WM_COMMAND, BN_CLICKED, id, id, self->fn())
#define ON_UPDATE_COMMAND_UI(id, fn) PB_ENTRY(WM_COMMAND, CN_UPDATE_COMMAND_UI, id, id, self->fn((CCmdUI*)extra))
#define ON_NOTIFY(code, id, fn) PB_ENTRY(WM_NOTIFY, code, id, id, self->fn((NMHDR*)lParam, result))
#define ON_MESSAGE(msg, fn) PB_ENTRY(msg, 0, 0, 0, *result = self->fn(wParam, lParam))
#define ON_WM_SYSCOMMAND() PB_ENTRY(WM_SYSCOMMAND, 0, 0, 0, self->OnSysCommand((UINT)wParam, lParam))
#define ON_WM_TIMER() PB_ENTRY(WM_TIMER, 0, 0, 0, self->OnTimer((UINT_PTR)wParam))
#define ON_WM_DESTROY() PB_ENTRY(WM_DESTROY, 0, 0, 0, self->OnDestroy())
#define ON_WM_PAINT() PB_ENTRY(WM_PAINT, 0, 0, 0, self->OnPaint())
#define ON_WM_ERASEBKGND() PB_ENTRY(WM_ERASEBKGND, 0, 0, 0, *result = self->OnEraseBkgnd())
#define ON_WM_WINDOWPOSCHANGING() PB_ENTRY(WM_WINDOWPOSCHANGING, 0, 0, 0, self->OnWindowPosChanging((WINDOWPOS*)lParam))
#define ON_WM_INITMENUPOPUP() \
  PB_ENTRY(WM_INITMENUPOPUP, 0, 0, 0, self->OnInitMenuPopup(CMenu::FromHandle((HMENU)wParam), LOWORD(lParam), HIWORD(lParam)))
#define WM_MEASUREITEM 0x002C
#define WM_GETFONT 0x0031
#define WM_SETREDRAW 0x000B
#define WM_REFLECT_BASE 0xBC00
typedef struct tagMEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  ULONG_PTR itemData;
} MEASUREITEMSTRUCT, *LPMEASUREITEMSTRUCT;
// A control's own handler of a notification it sends its parent.
#define ON_NOTIFY_REFLECT(code, fn) PB_ENTRY(WM_REFLECT_BASE + WM_NOTIFY, code, 0, 0xFFFF, self->fn((NMHDR*)lParam, result))
#define ON_WM_MEASUREITEM() PB_ENTRY(WM_MEASUREITEM, 0, 0, 0, self->OnMeasureItem((int)wParam, (LPMEASUREITEMSTRUCT)lParam))
#define ON_WM_SETTINGCHANGE() PB_ENTRY(WM_SETTINGCHANGE, 0, 0, 0, self->OnSettingChange((UINT)wParam, (LPCWSTR)lParam))

class CObject {
 public:
  virtual ~CObject() = default;
};

class CCmdTarget : public CObject {
 public:
  // Finds a command (or update) handler in the class's message tables.
  virtual BOOL OnCmdMsg(UINT id, int code, void* extra, void* handlerInfo);
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

 protected:
  // Looks a message up in the tables, most derived first.
  BOOL dispatchEntry(UINT message, UINT code, UINT id, WPARAM wParam, LPARAM lParam, LRESULT* result, void* extra);
};

class CCmdUI {
 public:
  UINT m_nID = 0;
  UINT m_nIndex = 0;
  UINT m_nIndexMax = 0;
  CMenu* m_pMenu = nullptr;
  CMenu* m_pSubMenu = nullptr;
  CWnd* m_pOther = nullptr;
  BOOL m_bEnableChanged = FALSE;
  virtual ~CCmdUI() = default;
  virtual void Enable(BOOL on = TRUE);
  // The target's update handler, else (with disableIfNoHandler) disabled
  // when no command handler exists either.
  BOOL DoUpdate(CCmdTarget* target, BOOL disableIfNoHandler);
};

class CCommandLineInfo {
 public:
  enum { FileNew = 0, FileOpen = 1, FilePrint = 2, FilePrintTo = 3, FileDDE = 4, AppRegister = 5, AppUnregister = 6, FileNothing = -1 };
  virtual ~CCommandLineInfo() = default;
  // Flags begin with "-" (a "/" begins a path here).
  virtual void ParseParam(const wchar_t* param, BOOL flag, BOOL last);
  int m_nShellCommand = FileNew;
  std::wstring m_strFileName;
  BOOL m_bShowSplash = TRUE;
};

class CWinThread : public CCmdTarget {
 public:
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }
  virtual BOOL PreTranslateMessage(MSG* message) { return FALSE; }
  CWnd* m_pMainWnd = nullptr;
};

class CWinApp : public CWinThread {
 public:
  explicit CWinApp(const wchar_t* appName = nullptr);
  ~CWinApp() override;
  BOOL InitInstance() override;
  int ExitInstance() override;
  void SetRegistryKey(const wchar_t* company);
  UINT GetProfileIntW(const wchar_t* section, const wchar_t* entry, int defaultValue);
  BOOL WriteProfileInt(const wchar_t* section, const wchar_t* entry, int value);
  std::wstring GetProfileStringW(const wchar_t* section, const wchar_t* entry, const wchar_t* defaultValue = L"");
  BOOL WriteProfileStringW(const wchar_t* section, const wchar_t* entry, const wchar_t* value);
  void ParseCommandLine(CCommandLineInfo& info);
  void OnHelp();
  void SetDialogBkColor() {}

  std::wstring m_pszAppName;
  std::wstring m_pszRegistryKey;
  std::wstring m_pszProfileName;
  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;
};

CWinApp* AfxGetApp();
// The program entry: makes the Qt application, runs InitInstance and then
// ExitInstance; the exit code.
int AfxWinMain(int argc, char** argv);
// The same without running the application object, for programs that
// drive the classes themselves (tests).
void AfxWinInit(int argc, char** argv);
std::vector<std::wstring>& AfxArguments();
BOOL AfxSocketInit();
void AfxEnableControlContainer();
BOOL AfxInitRichEdit2();
int AfxMessageBox(const wchar_t* text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT stringId, UINT type = MB_OK, UINT helpId = (UINT)-1);
std::wstring AfxLoadString(UINT id);
HINSTANCE AfxGetResourceHandle();

class CMenu {
 public:
  HMENU m_hMenu = nullptr;
  static CMenu* FromHandle(HMENU menu);
  BOOL LoadMenuW(UINT id);
  CMenu* GetSubMenu(int position);
  UINT GetMenuItemCount() const;
  UINT GetMenuItemID(int position) const;
  BOOL AppendMenuW(UINT flags, UINT_PTR id = 0, const wchar_t* text = nullptr);
  BOOL SetDefaultItem(UINT item, BOOL byPosition = FALSE);
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, const RECT* rect = nullptr);
  BOOL DestroyMenu();
  ~CMenu();
};

class CRect : public RECT {
 public:
  CRect() { left = top = right = bottom = 0; }
  CRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

class CWnd : public CCmdTarget {
 public:
  CWnd();
  ~CWnd() override;
  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return this ? m_hWnd : nullptr; }
  static CWnd* FromHandlePermanent(HWND window);
  // The permanent object, else a wrapper that lives as long as the window.
  static CWnd* FromHandle(HWND window);

  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual BOOL PreTranslateMessage(MSG* message) { return FALSE; }
  virtual void PostNcDestroy() {}
  // The default handling of the message being handled.
  LRESULT Default();
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  // Takes over a child control of the parent's: its messages come here.
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  // Data exchange: true reads the controls into the members.
  BOOL UpdateData(BOOL save = TRUE);
  virtual void DoDataExchange(CDataExchange* exchange) {}
  BOOL Attach(HWND window);
  HWND Detach();
  BOOL DestroyWindow();

  CWnd* GetDlgItem(int id) const;
  HWND GetDlgItemHwnd(int id) const;
  int GetDlgCtrlID() const;
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  BOOL IsIconic() const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
  void GetWindowRect(RECT* rect) const;
  void GetClientRect(RECT* rect) const;
  void ScreenToClient(RECT* rect) const;
  void SetWindowTextW(const wchar_t* text);
  std::wstring GetWindowTextW() const;
  void Invalidate(BOOL erase = TRUE);
  // Off: nothing is repainted until it is switched on again.
  void SetRedraw(BOOL redraw = TRUE);
  void UpdateWindow();
  BOOL RedrawWindow(const RECT* update = nullptr, void* region = nullptr, UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
  BOOL SetForegroundWindow();
  void BringWindowToTop();
  CWnd* SetActiveWindow();
  CWnd* GetLastActivePopup() const;
  CMenu* GetSystemMenu(BOOL revert) const;
  CMenu* GetMenu() const;
  HICON SetIcon(HICON icon, BOOL big);
  LONG GetStyle() const;
  LONG GetExStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc);
  BOOL KillTimer(UINT_PTR id);
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  CWnd* GetParent() const;
  // A hidden top-level window of its own that only receives messages.
  BOOL CreateEx(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y, int cx,
                int cy, HWND parent, HMENU menu);

  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;

  // The widget behind the window, for the layer's own classes.
  void* widget() const;

  // Called once the window has taken over its control, before its first message.
  virtual void PreSubclassWindow() {}

 protected:
  void OnSysCommand(UINT id, LPARAM lParam) { Default(); }
  void OnTimer(UINT_PTR id) { Default(); }
  void OnDestroy() { Default(); }
  void OnPaint() { Default(); }
  BOOL OnEraseBkgnd() { return (BOOL)Default(); }
  void OnWindowPosChanging(WINDOWPOS* pos) { Default(); }
  void OnInitMenuPopup(CMenu* menu, UINT index, BOOL systemMenu) { Default(); }
  void OnSettingChange(UINT flags, const wchar_t* section) { Default(); }
  void OnMeasureItem(int id, MEASUREITEMSTRUCT* measure) { Default(); }

  struct current {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  } m_current{0, 0, 0};
  std::map<HWND, std::unique_ptr<CWnd>> m_temporaries;
  mutable CMenu m_systemMenu;
  bool m_ownsWindow = false;  // made by CreateEx, destroyed with the object
};

// Paints the window while it handles WM_PAINT.
class CPaintDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC();
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF color);
  // A one-pixel outline of the rectangle's inside, in the colour.
  void FrameRectangle(int x, int y, int cx, int cy, COLORREF color);
  void DrawIcon(int x, int y, HICON icon);
  // A window device context over the paint, for GDI and GDI+ calls.
  HDC GetSafeHdc() const { return m_hDC; }
  operator HDC() const { return m_hDC; }
  HDC m_hDC = nullptr;

 private:
  void* painter;
};

class CDialog : public CWnd {
 public:
  CDialog(UINT templateId, CWnd* parent = nullptr);
  ~CDialog() override;
  // Runs a nested loop until EndDialog or WM_QUIT (then -1; WM_QUIT ends
  // every modal loop that runs).
  virtual INT_PTR DoModal();
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  void EndDialog(int result);
  // Makes the window from the template (for pages and modeless use).
  BOOL Create(UINT templateId, CWnd* parent);
  UINT m_nIDHelp = 0;
  UINT m_lpszTemplateName;
  CWnd* m_pParentWnd;

  BOOL OnCmdMsg(UINT id, int code, void* extra, void* handlerInfo) override;
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;

 protected:
  BOOL createFromTemplate(CWnd* parent, bool child);
  void* m_dialogState = nullptr;  // the layer's widgets of this dialog
};

// Dialog unit conversion of the template's font, for tests and layout.
POINT AfxDialogUnitsToPixels(const wchar_t* font, int pointSize, int x, int y);

// A control's text and the member, in the exchange's direction.
void DDX_Text(CDataExchange* dx, int id, std::wstring& value);
// The control becomes the member's window the first time.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
