// The desktop program's one window; it is also the program's run loop,
// the link to the service and the receiver of what the service sends.
#pragma once
#include <afxwin.h>
#include <afxcmn.h>

#include <list>
#include <memory>
#include <string>

#include "client/CBackground.h"
#include "client/CGeneralSettings.h"
#include "client/CPrinterList.h"
#include "client/CSecuritySettings.h"
#include "client/CSystemTray.h"
#include "client/handle_watcher.h"
#include "client/server_stub.h"
#include "core/runloop.h"

class CAboutDlg : public CDialog {
 public:
  CAboutDlg();
};

class CPressbridgeDlg : public CDialog,
                        public pressbridge::server_stub,
                        public pressbridge::runloop,
                        public pressbridge::server::delegate {
 public:
  struct socketSource {
    pressbridge::smart_ptr<pressbridge::socket> socket;
    int events;
    socket_callback callback;
    void* context;
  };

  CPressbridgeDlg();
  ~CPressbridgeDlg() override;

  // The run loop.
  bool registerSource(pressbridge::smart_ptr<pressbridge::socket> socket, int events, socket_callback callback,
                      void* context) override;
  void unregisterSource(pressbridge::smart_ptr<pressbridge::socket> socket) override;
  void dispatch(pressbridge::task work) override;
  bool run(int timeout) override { return true; }
  bool registerHandle(HANDLE handle, handle_callback callback, void* context) override;
  void unregisterHandle(HANDLE handle) override;

  void setConnecting(bool flag);
  void connect();
  int close() override;
  void serviceDidConnect();
  // For the list and the security page (the link's own updatePrinter returns nothing).
  virtual bool updatePrinterFromPage(pressbridge::smart_ptr<pressbridge::model::printer> printer,
                             pressbridge::result_callback done);
  // On a refusal the flags the service keeps stay, and `done` hears the code.
  void saveFilenameGenerationFlags(int flags, pressbridge::result_callback done = nullptr);
  // The code of a change that the link's account may not make.
  static constexpr int refusedByService = 5;
  // Tells the user why a change did not happen, under the pages; empty hides it.
  void showNotice(const std::wstring& text);
  // Selects the row (none: -1) and shows its printer on the pages.
  void selectRow(int row);
  // Whether the user may change the computer's printers and settings, as
  // the service told ("administrator" of its attributes).
  bool administrator = true;
  // The service's log level as it last told or took it; -1 unknown.
  int serviceLogLevel = -1;

  // What the service sends.
  void printersWereUpdated(const pressbridge::printer_list& printers) override;
  void printersWereRemoved(const pressbridge::printer_list& printers) override;
  void devicesWereUpdated(const pressbridge::device_list& devices) override {}
  void devicesWereRemoved(const pressbridge::device_list& devices) override {}
  void print(pressbridge::smart_ptr<pressbridge::model::printer> printer,
             pressbridge::smart_ptr<pressbridge::model::job> job, pressbridge::print_callback done) override;

  BOOL OnInitDialog() override;
  // Return and Escape never end the program (the window is its life).
  void OnOK() override;
  void OnCancel() override;

  // The printer rows: sort order by display name bytes without the symbol,
  // the Dropbox folder of the documents folder (made on first use).
  static int comparePrinters(LPARAM a, LPARAM b, LPARAM unused);
  static pressbridge::ustring dropboxFolder();
  // The printer buttons: "+", "-", "Edit", "Cancel", "Save".
  void OnAddPrinterButton();
  void OnRemovePrinterButton();
  void OnEditButton();
  void OnCancelButton();
  void OnSaveButton();

  static CPressbridgeDlg* instance;

  HICON m_hIcon;
  CSystemTray tray;
  std::list<socketSource*> socketSources;
  bool mayShow = false;
  CImageList* imageList = nullptr;
  CPrinterList printerList;
  CPropertySheet sheet;
  CGeneralSettings generalPage;
  CSecuritySettings securityPage;
  CProgressCtrl progress;
  CMFCButton addUserButton, removeUserButton, editButton, saveButton, cancelButton, addPrinterButton,
      removePrinterButton;
  int pendingNewPrinter = 0;
  std::string pendingNewPrinterUUID;
  CBackground background;
  bool connecting = true;
  int filenameGenerationFlags = 0;
  std::list<pressbridge::task> callQueue;
  CRITICAL_SECTION callQueueLock;
  // Told once per run: the spooler did not start, so jobs are refused.
  bool spoolerFailureShown = false;

 protected:
  void OnSysCommand(UINT id, LPARAM lParam);
  void OnWindowPosChanging(WINDOWPOS* pos);
  void OnTimer(UINT_PTR id);
  void OnInitMenuPopup(CMenu* menu, UINT index, BOOL systemMenu);
  void OnDestroy();
  LRESULT OnSocketEvent(WPARAM wParam, LPARAM lParam);
  LRESULT OnCallQueue(WPARAM wParam, LPARAM lParam);
  LRESULT OnTrayOpen(WPARAM wParam, LPARAM lParam);
  void OnAbout();
  void OnOpen();
  void OnPrinterListItemChanged(NMHDR* header, LRESULT* result);
  void OnAddUserButton();
  void OnRemoveUserButton();
  void OnMeasureItem(int id, MEASUREITEMSTRUCT* measure);
  DECLARE_MESSAGE_MAP()

 private:
  socketSource* findSource(const pressbridge::smart_ptr<pressbridge::socket>& socket);
  void openingSequence();
  // Deletes a printer row with the cell of its item data.
  void deletePrinterRow(int row);
  void showPrinterOnPages(const pressbridge::smart_ptr<pressbridge::model::printer>& printer);
  // The buttons that the shown printer and the user's rights allow.
  void enablePrinterButtons(const pressbridge::model::printer* printer);
  // Whether the printer was handed documents (asked about before "-").
  static bool receivedDocuments(const std::string& uuid);
 public:
  static void noteDocumentReceived(const std::string& uuid);
 private:
  // At the window's start: copies of earlier jobs that have had their day
  // go; a spooler that did not start is logged, and told in a message at
  // the first job it refuses.
  void jobsDidStart();
  void reportSpoolerFailure();
  // A job for the service: kept, opened or printed. The trace says whether
  // it got that far and which folder its copy went to.
  struct jobTrace {
    bool started = false;
    std::wstring folder;
  };
  void perform(pressbridge::smart_ptr<pressbridge::model::printer> printer,
               pressbridge::smart_ptr<pressbridge::model::job> job, std::shared_ptr<jobTrace> trace,
               pressbridge::print_callback done);
  // A failed job's notice from the icon, and its reason for the service.
  void tellUserOfFailure(const pressbridge::model::printer& printer, const pressbridge::model::job& job, int error,
                         int state, const std::wstring& folderUsed);
};
