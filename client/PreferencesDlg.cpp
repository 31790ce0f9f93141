// The preferences dialog and its two pages. Nothing is applied at OK: each
// click has already gone to the profile or the service.
#include "client/PreferencesDlg.h"

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "core/log.h"

using namespace pressbridge;

namespace {

// Drives a two-page preferences dialog in which a click takes effect at once. The general page
// keeps one profile value; the advanced page starts from the main window's copy of the service's
// flags and log level and sends changes back through that window, which answers in a callback. A
// callback may run after its page is gone, so it carries the page's generation number instead of a
// pointer and asks shown() for the page. On a refusal the controls go back to what still holds and
// a notice appears.
enum { bitUser = 1, bitIPAddress = 2, bitEthernetAddress = 4 };

// Read afresh at each call, so that a click builds on the window's latest flags; without a main
// window no bit is set.
int mainWindowFlags() { return CPressbridgeDlg::instance ? CPressbridgeDlg::instance->filenameGenerationFlags : 0; }

}  // namespace

BEGIN_MESSAGE_MAP(CPreferencesGeneral, CPropertyPage)
ON_BN_CLICKED(IDC_STARTMINIMIZED, OnStartMinimized)
END_MESSAGE_MAP()

CPreferencesGeneral::CPreferencesGeneral() : CPropertyPage(IDD_PREFERENCES_GENERAL) {
  startMinimized = static_cast<int>(AfxGetApp()->GetProfileIntW(L"Preferences", L"StartMinimized", 0));
}

void CPreferencesGeneral::DoDataExchange(CDataExchange* exchange) { DDX_Check(exchange, IDC_STARTMINIMIZED, startMinimized); }

BOOL CPreferencesGeneral::OnSetActive() {
  CPropertyPage::OnSetActive();
  return TRUE;
}

void CPreferencesGeneral::OnStartMinimized() {
  // Brings the new tick into startMinimized through DoDataExchange; without it the value from
  // before the click would be written.
  UpdateData(TRUE);
  AfxGetApp()->WriteProfileInt(L"Preferences", L"StartMinimized", startMinimized ? 1 : 0);
}

BEGIN_MESSAGE_MAP(CPreferencesAdvanced, CPropertyPage)
ON_BN_CLICKED(IDC_LOGGING, OnLoggingButton)
ON_BN_CLICKED(IDC_DEVICEUSER, OnDeviceUser)
ON_BN_CLICKED(IDC_DEVICEIPADDRESS, OnDeviceIPAddress)
ON_BN_CLICKED(IDC_DEVICEETHERNETADDRESS, OnDeviceEthernetAddress)
END_MESSAGE_MAP()

CPreferencesAdvanced* CPreferencesAdvanced::current = nullptr;
unsigned CPreferencesAdvanced::generations = 0;

// A reply may come after the dialog closed: only the page still open hears it.
CPreferencesAdvanced* CPreferencesAdvanced::shown(unsigned page) {
  // The number matters when the dialog was closed and opened again: a reply to page 3 finds page 4
  // in current and gets null, so it never touches the newer page.
  return current && current->generation == page && current->m_hWnd ? current : nullptr;
}

CPreferencesAdvanced::~CPreferencesAdvanced() {
  // A newer page may have registered itself already; its entry must stay.
  if (current == this) current = nullptr;
}

CPreferencesAdvanced::CPreferencesAdvanced() : CPropertyPage(IDD_PREFERENCES_ADVANCED), generation(++generations) {
  current = this;
  // The members are set before the window exists; the base OnInitDialog then carries them to the
  // boxes. Flags of 5 tick the user and the Ethernet address (1 + 4) and leave the IP address
  // clear.
  const int flags = mainWindowFlags();
  deviceUser = (flags & bitUser) ? 1 : 0;
  deviceIPAddress = (flags & bitIPAddress) ? 1 : 0;
  deviceEthernetAddress = (flags & bitEthernetAddress) ? 1 : 0;
}

void CPreferencesAdvanced::DoDataExchange(CDataExchange* exchange) {
  DDX_Check(exchange, IDC_DEVICEUSER, deviceUser);
  DDX_Check(exchange, IDC_DEVICEIPADDRESS, deviceIPAddress);
  DDX_Check(exchange, IDC_DEVICEETHERNETADDRESS, deviceEthernetAddress);
}

BOOL CPreferencesAdvanced::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  loggingButton.SubclassDlgItem(IDC_LOGGING, this);
  // The button gets only the handle of the submenu, so loggingMenu has to be a member and live as
  // long as the button does.
  if (loggingMenu.LoadMenuW(IDR_LOGGINGMENU))
    if (CMenu* levels = loggingMenu.GetSubMenu(0)) loggingButton.m_hMenu = levels->m_hMenu;
  // The service's settings hold for every user: only its administrators
  // change them, and the others are told why the controls are off.
  if (CPressbridgeDlg* window = CPressbridgeDlg::instance; window && !window->administrator) {
    for (int id : {IDC_DEVICEUSER, IDC_DEVICEIPADDRESS, IDC_DEVICEETHERNETADDRESS, IDC_LOGGING})
      if (CWnd* control = GetDlgItem(id)) control->EnableWindow(FALSE);
    showRefusal();
  }
  return TRUE;
}

void CPreferencesAdvanced::showRefusal() {
  if (CWnd* notice = GetDlgItem(IDC_PREFERENCES_NOTICE)) {
    notice->SetWindowTextW(AfxLoadString(IDS_REFUSED_SETTINGS).c_str());
    notice->ShowWindow(SW_SHOW);
  }
}

int CPreferencesAdvanced::shownLogLevel() {
  CPressbridgeDlg* window = CPressbridgeDlg::instance;
  // A negative level means the service's is not known; 0 is a real answer and is shown as such.
  return window && window->serviceLogLevel >= 0 ? window->serviceLogLevel : log::level();
}

BOOL CPreferencesAdvanced::OnSetActive() {
  CPropertyPage::OnSetActive();
  // The sample and the caption are not part of DoDataExchange, so they are filled in whenever the
  // page comes to the front.
  updateSample();
  setLoggingCaption(shownLogLevel());
  return TRUE;
}

void CPreferencesAdvanced::setLoggingCaption(int level) {
  // Levels 1, 2, 3 and 10 have a caption of their own; any other, 0 included, is shown as none.
  UINT string = IDS_LOG_NONE;
  switch (level) {
    case 1: string = IDS_LOG_ERROR; break;
    case 2: string = IDS_LOG_WARNING; break;
    case 3: string = IDS_LOG_INFORMATION; break;
    case 10: string = IDS_LOG_VERBOSE; break;
    default: break;
  }
  wchar_t caption[64];
  LoadStringW(AfxGetResourceHandle(), string, caption, 64);
  loggingButton.SetWindowTextW(caption);
}

void CPreferencesAdvanced::OnLoggingButton() {
  int level = 0;
  switch (loggingButton.m_nMenuResult) {
    case ID_LOGGING_ERROR: level = 1; break;
    case ID_LOGGING_WARNING: level = 2; break;
    case ID_LOGGING_INFORMATION: level = 3; break;
    case ID_LOGGING_VERBOSE: level = 10; break;
    default: level = 0; break;
  }
  setLoggingCaption(level);
  // Kept for a refusal, which restores it only if the level set here still holds: after a click on
  // 2 and another on 3, the refusal of 2 leaves 3 in force.
  const int before = log::level();
  log::setLevel(level);
  if (CPressbridgeDlg* window = CPressbridgeDlg::instance) {
    Json::Value attributes(Json::objectValue);
    attributes["logLevel"] = level;
    // Copied so that the callback captures a number and not this page, which may be destroyed by
    // then.
    const unsigned page = generation;
    window->saveAttributes(attributes, [page, window, before, level](int code) {
      // The window's copy follows only when the service has accepted the level.
      if (code == 0) window->serviceLogLevel = level;
      if (code != CPressbridgeDlg::refusedByService) return;
      // Refused: the level that holds is the service's.
      if (log::level() == level) log::setLevel(before);
      if (CPreferencesAdvanced* open = shown(page)) {
        open->setLoggingCaption(shownLogLevel());
        open->showRefusal();
      }
    });
  }
}

void CPreferencesAdvanced::applyFlag(int bit, int ticked) {
  int flags = mainWindowFlags();
  // Changes one bit and keeps the others: with flags 5, ticking bit 2 gives 7 and clearing bit 1
  // gives 4.
  flags = ticked ? (flags | bit) : (flags & ~bit);
  if (CPressbridgeDlg* window = CPressbridgeDlg::instance) {
    const unsigned page = generation;
    window->saveFilenameGenerationFlags(flags, [page](int code) {
      CPreferencesAdvanced* open = shown(page);
      if (code != CPressbridgeDlg::refusedByService || !open) return;
      // The boxes show what the service kept.
      const int kept = mainWindowFlags();
      open->deviceUser = (kept & bitUser) ? 1 : 0;
      open->deviceIPAddress = (kept & bitIPAddress) ? 1 : 0;
      open->deviceEthernetAddress = (kept & bitEthernetAddress) ? 1 : 0;
      // FALSE copies from the members to the boxes, the reverse of the click handlers.
      open->UpdateData(FALSE);
      open->updateSample();
      open->showRefusal();
    });
  }
  // Shows the click at once, before the service has answered; a refusal draws the sample again.
  updateSample();
}

void CPreferencesAdvanced::OnDeviceUser() {
  // The member must hold the new tick before applyFlag is given it and updateSample reads it.
  UpdateData(TRUE);
  applyFlag(bitUser, deviceUser);
}

void CPreferencesAdvanced::OnDeviceIPAddress() {
  UpdateData(TRUE);
  applyFlag(bitIPAddress, deviceIPAddress);
}

void CPreferencesAdvanced::OnDeviceEthernetAddress() {
  UpdateData(TRUE);
  applyFlag(bitEthernetAddress, deviceEthernetAddress);
}

void CPreferencesAdvanced::updateSample() {
  // The parts are fixed examples, in the order user, IP address, Ethernet address. With the first
  // and last ticked the text ends in "doc+johndoe+12-34-56-78-9A-BC.pdf".
  std::wstring sample = L"Sample: doc";
  if (deviceUser) sample += L"+johndoe";
  if (deviceIPAddress) sample += L"+192.168.1.10";
  if (deviceEthernetAddress) sample += L"+12-34-56-78-9A-BC";
  sample += L".pdf";
  if (CWnd* text = GetDlgItem(IDC_SAMPLE)) text->SetWindowTextW(sample.c_str());
}

PreferencesDlg::PreferencesDlg(CWnd* parent) : CDialog(IDD_PREFERENCES, parent) {}

BOOL PreferencesDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  sheet.AddPage(&general);
  sheet.AddPage(&advanced);
  // Created after the pages are added, as a child inside this dialog; WS_EX_CONTROLPARENT lets the
  // Tab key reach the controls on the pages.
  sheet.Create(this, WS_CHILD | WS_TABSTOP, WS_EX_CONTROLPARENT);
  RECT frame;
  GetDlgItem(IDC_PREFERENCESFRAME)->GetWindowRect(&frame);
  // GetWindowRect gives screen coordinates, but a child window is placed in its parent's client
  // coordinates.
  ScreenToClient(&frame);
  // A frame at 20, 30 puts the sheet at 13, 23; the zero sizes are ignored because of SWP_NOSIZE.
  sheet.SetWindowPos(nullptr, frame.left - 7, frame.top - 7, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  sheet.ShowWindow(SW_SHOW);
  // The desktop's own settings picture in the title bar and the task list.
  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_PREFERENCES));
  SetIcon(icon, TRUE);
  SetIcon(icon, FALSE);
  return TRUE;
}
