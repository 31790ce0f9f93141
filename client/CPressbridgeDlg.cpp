// The main window: its views, its visibility rules, the run loop on window
// messages, the reconnect timer, the opening sequence and print mode;
// the jobs the service hands over are in print_requests.cpp.
#include "client/CPressbridgeDlg.h"

#include <arpa/inet.h>
#include <cstring>

#include "client/CEditACL.h"
#include "client/resource.h"
#include "core/log.h"

using namespace pressbridge;

// Drives the desktop program from one window: socket events, queued tasks and timer ticks arrive
// as window messages, so their callbacks run on the window's thread. setConnecting(true) shows the
// waiting panel and calls connect, which retries until the local service accepts; openingSequence
// then authenticates, reads the settings and starts observing. close leads back to the waiting
// panel, so closing the link starts the same path again. Two flags steer what is seen: connecting
// keeps notices hidden, and mayShow decides whether the window may appear at all.
CPressbridgeDlg* CPressbridgeDlg::instance = nullptr;

// The desktop program's run loop is the window.
runloop* runloop::instance() { return CPressbridgeDlg::instance; }

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

// WM_APP + 1 and WM_APP + 5 are repeated in registerSource and dispatch; a number changed here
// alone would leave those messages without a handler.
BEGIN_MESSAGE_MAP(CPressbridgeDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_WINDOWPOSCHANGING()
ON_WM_TIMER()
ON_WM_INITMENUPOPUP()
ON_WM_DESTROY()
ON_MESSAGE(WM_APP + 1, OnSocketEvent)
ON_MESSAGE(WM_APP + 5, OnCallQueue)
ON_MESSAGE(WM_APP + 2, OnTrayOpen)
ON_COMMAND(ID_ABOUT, OnAbout)
ON_COMMAND(ID_OPEN, OnOpen)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_PRINTERS, OnPrinterListItemChanged)
ON_BN_CLICKED(IDC_ADDUSER, OnAddUserButton)
ON_BN_CLICKED(IDC_REMOVEUSER, OnRemoveUserButton)
ON_WM_MEASUREITEM()
ON_BN_CLICKED(IDC_ADDPRINTER, OnAddPrinterButton)
ON_BN_CLICKED(IDC_REMOVEPRINTER, OnRemovePrinterButton)
ON_BN_CLICKED(IDC_EDIT, OnEditButton)
ON_BN_CLICKED(IDC_CANCELEDIT, OnCancelButton)
ON_BN_CLICKED(IDC_SAVE, OnSaveButton)
END_MESSAGE_MAP()

CPressbridgeDlg::CPressbridgeDlg() : CDialog(IDD_PRESSBRIDGE_DIALOG) {
  serverDelegate = static_cast<server::delegate*>(this);
  InitializeCriticalSection(&callQueueLock);
  instance = this;
  m_hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME));
  // The window's own reference: the connection lives as long as the window.
  static_cast<jsonrpc::connection*>(this)->retain();
  // Two passes, so that all components have heard of the coming start before the first is told
  // that it happened. The instance pointer is already set, so runloop::instance answers during
  // both.
  for (component* c = component::first; c; c = c->next) c->applicationWillInitialize();
  for (component* c = component::first; c; c = c->next) c->applicationDidInitialize();
}

CPressbridgeDlg::~CPressbridgeDlg() {
  DeleteCriticalSection(&callQueueLock);
  for (socketSource* s : socketSources) delete s;
  socketSources.clear();
}

BOOL CPressbridgeDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  if (CMenu* system = GetSystemMenu(FALSE)) {
    std::wstring about = AfxLoadString(IDS_ABOUTBOX);
    if (!about.empty()) {
      system->AppendMenuW(MF_SEPARATOR);
      system->AppendMenuW(MF_STRING, IDM_ABOUTBOX, about.c_str());
    }
  }
  background.SubclassDlgItem(IDC_BACKGROUND, this);
  progress.SubclassDlgItem(IDC_PROGRESS, this);
  printerList.SubclassDlgItem(IDC_PRINTERS, this);
  addUserButton.SubclassDlgItem(IDC_ADDUSER, this);
  removeUserButton.SubclassDlgItem(IDC_REMOVEUSER, this);
  editButton.SubclassDlgItem(IDC_EDIT, this);
  cancelButton.SubclassDlgItem(IDC_CANCELEDIT, this);
  saveButton.SubclassDlgItem(IDC_SAVE, this);
  addPrinterButton.SubclassDlgItem(IDC_ADDPRINTER, this);
  removePrinterButton.SubclassDlgItem(IDC_REMOVEPRINTER, this);
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  if (!tray.create(m_hIcon)) return -1;
  progress.ModifyStyle(0, PBS_MARQUEE);
  imageList = new CImageList();
  imageList->Create(24, 40, ILC_COLOR32, 1, 0);
  // Pages are added before Create, which builds the tabs from them. WS_CHILD puts the sheet inside
  // this window, and WS_EX_CONTROLPARENT lets Tab move into its controls.
  sheet.AddPage(&generalPage);
  sheet.AddPage(&securityPage);
  sheet.Create(this, WS_CHILD);
  sheet.ModifyStyleEx(0, WS_EX_CONTROLPARENT);
  sheet.ModifyStyle(0, WS_TABSTOP);
  RECT frame;
  GetDlgItem(IDC_SHEETFRAME)->GetWindowRect(&frame);
  ScreenToClient(&frame);
  // Sets the sheet 7 pixels left of and above the frame control: a frame at 300, 20 puts it at
  // 293, 13.
  sheet.SetWindowPos(nullptr, frame.left - 7, frame.top - 7, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  sheet.ShowWindow(SW_HIDE);
  printerList.InsertColumn(0, L"", LVCFMT_LEFT, 24);
  printerList.InsertColumn(1, L"", LVCFMT_LEFT, 235, 1);
  printerList.InsertColumn(2, L"", LVCFMT_LEFT, 24, 2);
  printerList.SetImageList(imageList, LVSIL_SMALL);
  printerList.ModifyStyle(LVS_OWNERDRAWFIXED, 0);
  printerList.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  tray.setTarget(this);
  // Shows and hides the controls subclassed above and makes the first connection attempt, so it
  // has to wait until they are attached.
  setConnecting(true);
  // Without a notification area nothing would bring a hidden window back.
  if (AfxGetApp()->GetProfileIntW(L"Preferences", L"StartMinimized", 0) == 0 || !tray.areaAvailable()) mayShow = true;
  jobsDidStart();
  return TRUE;
}

// With true it hides the pages, empties the list, drops an open edit and, last, tries to connect.
// With false it brings back the list and pages and stops the retry timer; the Save, Cancel and
// user buttons are not shown again here.
void CPressbridgeDlg::setConnecting(bool flag) {
  connecting = flag;
  if (flag) {
    progress.SetMarquee(TRUE, 0);
    for (int id : {IDC_SHEETFRAME, IDC_NOTICE}) GetDlgItem(id)->ShowWindow(SW_HIDE);
    sheet.ShowWindow(SW_HIDE);
    for (CWnd* b : std::initializer_list<CWnd*>{&addPrinterButton, &removePrinterButton, &editButton, &saveButton,
                                                 &cancelButton, &addUserButton, &removeUserButton, &printerList})
      b->ShowWindow(SW_HIDE);
    background.ShowWindow(SW_SHOW);
    GetDlgItem(IDC_PICTURE)->ShowWindow(SW_SHOW);
    GetDlgItem(IDC_PICTURE)->BringWindowToTop();
    progress.ShowWindow(SW_SHOW);
    progress.BringWindowToTop();
    GetDlgItem(IDC_CONNECTING)->ShowWindow(SW_SHOW);
    // The panel goes under the others: Qt stacks the last raised on top.
    background.BringWindowToTop();
    GetDlgItem(IDC_PICTURE)->BringWindowToTop();
    progress.BringWindowToTop();
    GetDlgItem(IDC_CONNECTING)->BringWindowToTop();
    background.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    while (printerList.GetItemCount() > 0) deletePrinterRow(printerList.GetItemCount() - 1);
    generalPage.cancelEdit();
    connect();
  } else {
    for (int id : {IDC_BACKGROUND, IDC_PICTURE, IDC_CONNECTING, IDC_NOTICE}) GetDlgItem(id)->ShowWindow(SW_HIDE);
    progress.ShowWindow(SW_HIDE);
    printerList.ShowWindow(SW_SHOW);
    sheet.ShowWindow(SW_SHOW);
    progress.SetMarquee(FALSE, 0);
    addPrinterButton.ShowWindow(SW_SHOW);
    removePrinterButton.ShowWindow(SW_SHOW);
    editButton.ShowWindow(SW_SHOW);
    sheet.SetActivePage(&generalPage);
    KillTimer(1);
  }
}

void CPressbridgeDlg::connect() {
  sockaddr_in peer;
  socklen_t length = sizeof peer;
  // getpeername succeeds only on a connected socket, so a late timer tick finds the link up and
  // does not open a second one.
  if (sock != INVALID_SOCKET && getpeername(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    KillTimer(1);
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(6631);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server_stub::connect(reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Setting timer 1 again replaces the running one, so repeated failures do not pile up timers.
    // OnTimer calls connect again after 3000 ms.
    SetTimer(1, 3000, nullptr);
    return;
  }
  KillTimer(1);
  openingSequence();
}

// The steps are chained through their answers, except printMode, whose answer is ignored. A failed
// authentication ends the chain; failed attributes do not: the fields keep their values and
// observe still follows. Because observe is sent last, administrator and the file name flags are
// settled before its answer arrives.
void CPressbridgeDlg::openingSequence() {
  authenticate("", [this](int code) {
    if (code != 0) return;
    Json::Value mode(Json::objectValue);
    mode["printMode"] = 1;
    saveAttributes(mode, [](int) {});
    attributes([this](int code, Json::Value& value) {
      if (code == 0 && value.isObject()) {
        const Json::Value& level = value["logLevel"];
        if (level.isInt()) log::setLevel(level.asInt());
        if (level.isInt()) serviceLogLevel = level.asInt();
        const Json::Value& flags = value["filenameGenerationFlags"];
        if (flags.isInt()) filenameGenerationFlags = flags.asInt();
        // A service that does not say lets the user try; it refuses what it must.
        const Json::Value& mayChange = value["administrator"];
        administrator = !mayChange.isBool() || mayChange.asBool();
      }
      observe(true, [this](int code) {
        if (code == 0) serviceDidConnect();
      });
    });
  });
}


int CPressbridgeDlg::close() {
  // The socket closes first: connect, called through setConnecting, would otherwise find the old
  // link still up and return without a new attempt.
  int rc = socket::close();
  setConnecting(true);
  return rc;
}

// Returns true at once; the outcome reaches done later. The lambda holds printer, which keeps the
// object alive and lets its address be compared with the row's: the same address means that no
// newer copy has taken its place.
bool CPressbridgeDlg::updatePrinterFromPage(smart_ptr<model::printer> printer, result_callback done) {
  server_stub::updatePrinter(printer, [this, printer, done](int code) {
    if (code == refusedByService) {
      showNotice(AfxLoadString(IDS_REFUSED_PRINTERS));
      // The service sends its row back before it answers; when it did not,
      // the row still holds the refused values: ask for them all again.
      const int row = printerList.findItem(printer->uuid);
      if (row >= 0 && CPrinterList::printerOf(printerList.GetItemData(row)) == printer.get()) observe(true, [](int) {});
    } else if (code == 0) {
      showNotice(L"");
    }
    if (done) done(code);
  });
  return true;
}

void CPressbridgeDlg::saveFilenameGenerationFlags(int flags, result_callback done) {
  // The new flags count at once and are put back on a refusal only if they are still current. With
  // 1 stored, a call with 3 and then one with 5, a refusal of 3 finds 5 and leaves it.
  const int before = filenameGenerationFlags;
  filenameGenerationFlags = flags;
  Json::Value value(Json::objectValue);
  value["filenameGenerationFlags"] = flags;
  saveAttributes(value, [this, before, flags, done](int code) {
    // What the service keeps is what the next job's name shows.
    if (code == refusedByService && filenameGenerationFlags == flags) filenameGenerationFlags = before;
    if (done) done(code);
  });
}

void CPressbridgeDlg::showNotice(const std::wstring& text) {
  CWnd* notice = GetDlgItem(IDC_NOTICE);
  if (!notice) return;
  notice->SetWindowTextW(text.c_str());
  // While connecting, the text is stored but the notice stays hidden.
  notice->ShowWindow(text.empty() || connecting ? SW_HIDE : SW_SHOW);
}

// Matches the same object or another one with the same socket handle, so a handle keeps a single
// record whichever wrapper the caller holds. Returns nullptr when nothing matches.
CPressbridgeDlg::socketSource* CPressbridgeDlg::findSource(const smart_ptr<socket>& s) {
  for (socketSource* record : socketSources)
    if (record->socket == s || (record->socket && s && record->socket->sock == s->sock)) return record;
  return nullptr;
}

namespace {

// A registration reads unless it asked for the close alone.
bool reads(int events) {
  // So event_read with event_close reads, and 0 reads too, while event_close alone or with
  // event_write does not.
  return (events & (runloop::event_read | runloop::event_accept)) != 0 || (events & runloop::event_close) == 0;
}

// Writing is watched too: a send that would block leaves bytes queued in
// the socket, and only write readiness sends them. A connection that reads
// nothing for now still hears of its peer's close.
long selectionFor(int events) { return (reads(events) ? FD_READ : 0) | FD_CLOSE | FD_WRITE; }

}  // namespace

bool CPressbridgeDlg::registerSource(smart_ptr<socket> s, int events, socket_callback callback, void* context) {
  if (socketSource* record = findSource(s)) {
    // Compared before events is overwritten. WSAAsyncSelect replaces the socket's whole earlier
    // selection and can post again for data already waiting, so it is repeated only when the mask
    // changes.
    const bool reselect = selectionFor(record->events) != selectionFor(events);
    record->events = events;
    record->callback = callback;
    record->context = context;
    if (reselect) WSAAsyncSelect(s->sock, m_hWnd, WM_APP + 1, selectionFor(events));
    return true;
  }
  auto* record = new socketSource{s, events, callback, context};
  WSAAsyncSelect(s->sock, m_hWnd, WM_APP + 1, selectionFor(events));
  socketSources.push_back(record);
  return true;
}

void CPressbridgeDlg::unregisterSource(smart_ptr<socket> s) {
  socketSource* record = findSource(s);
  if (!record) return;
  // A zero mask stops further messages, but one already queued may still arrive; OnSocketEvent
  // then finds no record and ignores it.
  WSAAsyncSelect(record->socket->sock, m_hWnd, 0, 0);
  socketSources.remove(record);
  delete record;
}

bool CPressbridgeDlg::registerHandle(HANDLE handle, handle_callback callback, void* context) {
  return handleWatcher::shared().add(handle, callback, context);
}

void CPressbridgeDlg::unregisterHandle(HANDLE handle) { handleWatcher::shared().remove(handle); }

// The lock lets other threads add work, and the posted message moves it to the window's thread,
// where tasks run in the order queued.
void CPressbridgeDlg::dispatch(task work) {
  EnterCriticalSection(&callQueueLock);
  callQueue.push_back(std::move(work));
  LeaveCriticalSection(&callQueueLock);
  ::PostMessageW(m_hWnd, WM_APP + 5, 0, 0);
}

LRESULT CPressbridgeDlg::OnCallQueue(WPARAM, LPARAM) {
  // Empties the queue in one go, including tasks added meanwhile, so later messages may find
  // nothing to do. A task is taken out and the lock released before it runs: it can call dispatch
  // itself, and a message loop inside it cannot run it twice.
  for (;;) {
    EnterCriticalSection(&callQueueLock);
    if (callQueue.empty()) {
      LeaveCriticalSection(&callQueueLock);
      break;
    }
    task work = callQueue.front();
    callQueue.pop_front();
    LeaveCriticalSection(&callQueueLock);
    work();
  }
  return 1;
}

LRESULT CPressbridgeDlg::OnSocketEvent(WPARAM wParam, LPARAM lParam) {
  // Reading and closing are both reported as readable (the read finds the
  // end of the stream), the close also as such to whoever asked for it.
  const int selected = WSAGETSELECTEVENT(lParam);
  for (socketSource* record : socketSources)
    if (record->socket && record->socket->sock == static_cast<SOCKET>(wParam)) {
      int event = runloop::event_read;
      if (selected == FD_WRITE) {
        event = runloop::event_write;
      } else if (selected == FD_CLOSE) {
        // A record that asked for read and close gets both bits, one for close alone gets just
        // that. A record without event_close counts as reading, so the event does not end up 0.
        event = (record->events & runloop::event_close) != 0 ? runloop::event_close : 0;
        if (reads(record->events)) event |= runloop::event_read;
      }
      // The callback may unregister the socket and delete the record, so this copy keeps the
      // socket alive through the call. The loop then has to stop, as its iterator may be gone.
      smart_ptr<socket> s = record->socket;
      record->callback(s, event, record->context);
      break;
    }
  return 1;
}

LRESULT CPressbridgeDlg::OnTrayOpen(WPARAM, LPARAM) {
  OnOpen();
  return 0;
}

void CPressbridgeDlg::OnSysCommand(UINT id, LPARAM lParam) {
  // Windows uses the low four bits of a system command itself, so they are masked off before
  // comparing: 0xF063 still counts as SC_CLOSE, 0xF060.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    OnAbout();
  } else if ((id & 0xFFF0) == SC_CLOSE || (id & 0xFFF0) == SC_MINIMIZE) {
    if (!tray.areaAvailable()) {
      // No icon to come back by: the task list keeps the window.
      ShowWindow(SW_MINIMIZE);
      return;
    }
    mayShow = false;
    ShowWindow(SW_HIDE);
  } else {
    Default();
  }
}

void CPressbridgeDlg::OnOK() {
  // In an edit Return saves it; elsewhere it does nothing.
  if (generalPage.editing) OnSaveButton();
}

void CPressbridgeDlg::OnCancel() {
  // In an edit Escape cancels it; elsewhere it closes as the close box does.
  if (generalPage.editing)
    OnCancelButton();
  else
    OnSysCommand(SC_CLOSE, 0);
}

void CPressbridgeDlg::OnWindowPosChanging(WINDOWPOS* pos) {
  // The modal loop shows its dialog unasked; taking out the flag before Default handles the
  // message is what keeps a minimized start hidden.
  if (!mayShow) pos->flags &= ~SWP_SHOWWINDOW;
  Default();
}

void CPressbridgeDlg::OnTimer(UINT_PTR id) {
  if (id == 1) connect();
}

void CPressbridgeDlg::OnInitMenuPopup(CMenu* menu, UINT, BOOL systemMenu) {
  if (systemMenu || !menu) return;
  // MFC updates menu items this way for frame windows but not for dialogs, so the window does it
  // here just before a menu opens.
  CCmdUI state;
  state.m_pMenu = menu;
  state.m_nIndexMax = menu->GetMenuItemCount();
  for (state.m_nIndex = 0; state.m_nIndex < state.m_nIndexMax; ++state.m_nIndex) {
    state.m_nID = menu->GetMenuItemID(static_cast<int>(state.m_nIndex));
    if (state.m_nID == 0) continue;  // separator
    // An entry that opens a submenu has no command of its own, so the submenu's first command
    // stands for it; one that starts with a separator or a further submenu is skipped.
    if (state.m_nID == static_cast<UINT>(-1)) {
      CMenu* sub = menu->GetSubMenu(static_cast<int>(state.m_nIndex));
      if (!sub) continue;
      state.m_nID = sub->GetMenuItemID(0);
      if (state.m_nID == 0 || state.m_nID == static_cast<UINT>(-1)) continue;
      state.m_pSubMenu = sub;
    } else {
      state.m_pSubMenu = nullptr;
    }
    // FALSE leaves items without a handler enabled instead of greying them.
    state.DoUpdate(this, FALSE);
  }
}

void CPressbridgeDlg::OnDestroy() {
  delete imageList;
  imageList = nullptr;
  // Without this the icon would stay in the notification area after the window is gone.
  tray.removeIcon();
  Default();
}

void CPressbridgeDlg::OnAbout() {
  CAboutDlg about;
  about.DoModal();
}

void CPressbridgeDlg::OnOpen() {
  // Set before ShowWindow, or OnWindowPosChanging would strip the show request.
  mayShow = true;
  ShowWindow(SW_SHOW);
  SetForegroundWindow();
  BringWindowToTop();
}

void CPressbridgeDlg::OnAddUserButton() {
  CEditACL dialog(this);
  if (dialog.DoModal() == IDOK) securityPage.addUser(dialog.selectedUser);
}

void CPressbridgeDlg::OnRemoveUserButton() { securityPage.removeSelectedUser(); }

void CPressbridgeDlg::OnPrinterListItemChanged(NMHDR* header, LRESULT* result) {
  printerList.onItemChanged(header);
  // The notification also comes for check marks and for the row losing its selection, so the
  // selected row is asked for afresh. With none selected, the pages and buttons keep the last
  // printer.
  const int row = printerList.GetNextItem(-1, LVNI_SELECTED);
  if (model::printer* p = row >= 0 ? CPrinterList::printerOf(printerList.GetItemData(row)) : nullptr) {
    showPrinterOnPages(p);
    enablePrinterButtons(p);
  }
  *result = 0;
}

void CPressbridgeDlg::enablePrinterButtons(const model::printer* p) {
  addPrinterButton.EnableWindow(TRUE);
  // Printers the service made from the computer's are not removed here.
  removePrinterButton.EnableWindow(p && !p->autoCreated);
  // Only administrators change the computer's printers.
  editButton.EnableWindow(p && (administrator || p->action != model::actionPrint));
}

void CPressbridgeDlg::OnMeasureItem(int id, MEASUREITEMSTRUCT* measure) {
  // Windows asks for this height only for owner-drawn controls, so it counts while the list has
  // LVS_OWNERDRAWFIXED, which OnInitDialog takes away. The 20 is added to the height passed in.
  if (id == IDC_PRINTERS && measure) measure->itemHeight += 20;
}
