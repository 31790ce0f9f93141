// The application object: one copy per user, the main window's modal loop
// as the program's life, and the program-wide commands.
#pragma once
#include <afxwin.h>

class CSafeApp : public CWinApp {
 public:
  BOOL PreTranslateMessage(MSG* message) override;
  virtual BOOL initSingleInstance(const wchar_t* name);
  virtual BOOL onAnotherInstance(const MSG* message);
  BOOL notifyFirstInstance(ATOM atom);
  BOOL enableTcbPrivilege();

  UINT registeredMessage = 0;
  HANDLE instanceMutex = nullptr;
};

class CPressbridgeApp : public CSafeApp {
 public:
  BOOL InitInstance() override;
  int ExitInstance() override;

  void OnExit();
  void OnHelpContents();
  void OnPreferences();
  DECLARE_MESSAGE_MAP()
};

extern CPressbridgeApp theApp;
extern const wchar_t* const singleInstanceName;
