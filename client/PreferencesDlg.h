// The preferences: the program's own start-up choice, and the service's
// logging level and job file names. Every control applies at once.
#pragma once
#include <afxcmn.h>
#include <afxmenubutton.h>

class CPreferencesGeneral : public CPropertyPage {
 public:
  CPreferencesGeneral();
  BOOL OnSetActive() override;
  void DoDataExchange(CDataExchange* exchange) override;
  void OnStartMinimized();

  int startMinimized = 0;
  DECLARE_MESSAGE_MAP()
};

class CPreferencesAdvanced : public CPropertyPage {
 public:
  // The boxes follow the main window's copy of the service's flags.
  CPreferencesAdvanced();
  ~CPreferencesAdvanced() override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void DoDataExchange(CDataExchange* exchange) override;
  void OnLoggingButton();
  void OnDeviceUser();
  void OnDeviceIPAddress();
  void OnDeviceEthernetAddress();
  void updateSample();

  int deviceUser = 0;
  int deviceIPAddress = 0;
  int deviceEthernetAddress = 0;
  CMenu loggingMenu;
  CMFCMenuButton loggingButton;
  DECLARE_MESSAGE_MAP()

 private:
  void applyFlag(int bit, int ticked);
  // Tells why the service's settings do not change.
  void showRefusal();
  // The service's level where it is known, else the program's own.
  static int shownLogLevel();
  static CPreferencesAdvanced* shown(unsigned page);
  static CPreferencesAdvanced* current;
  static unsigned generations;
  const unsigned generation;
  void setLoggingCaption(int level);
};

class PreferencesDlg : public CDialog {
 public:
  explicit PreferencesDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;

  // The pages outlive the sheet that holds them.
  CPreferencesGeneral general;
  CPreferencesAdvanced advanced;
  CPropertySheet sheet;
};
