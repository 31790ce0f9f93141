// The service object: the reactor tied to the machine it runs on. Its
// start-up opens the database and the model, makes the settings key, the
// stop event and the connection to the print spooler; it runs the run loop
// as a service or in the console, keeps the two integer settings and checks
// a printer user's password.
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <windows.h>
#include "core/object.h"
#include "core/ustring.h"
#include "data/media.h"
#include "data/printer.h"
#include "service/reactor.h"

class PressbridgeService : public pressbridge::reactor, public pressbridge::component {
 public:
  // Result of a failing call whose last error reads 0.
  static constexpr int unspecifiedError = -6700;
  // How long a failed stop-event registration waits before it tries again.
  static constexpr int registerRetrySeconds = 300;
  // How long the spooler connection waits between tries.
  static constexpr int spoolerRetrySeconds = 5;
  // How long a refused printer change subscription waits before it is
  // asked for again.
  static constexpr int subscriptionRetrySeconds = 30;

  // Under HKEY_LOCAL_MACHINE.
  static const wchar_t* const settingsKey;

  PressbridgeService();
  ~PressbridgeService() override;

  // The service object, its start-up run first while it is pending. Call it
  // on the main thread.
  static PressbridgeService& shared();
  // The one instance, constructed before main.
  static PressbridgeService object;

  // reactor
  // The name is on the list and a person's; then PAM, on the calling thread.
  bool checkCredentials(const std::string& user, const std::string& password,
                        pressbridge::smart_ptr<pressbridge::model::printer> printer) override;
  // The same, PAM asked on a worker thread, one check at a time. A check
  // that cannot wait (the queue is full) or may not be made is unavailable,
  // one nobody wants any more when its turn comes is dropped unchecked.
  void checkCredentialsLater(const std::string& user, const std::string& password,
                             pressbridge::smart_ptr<pressbridge::model::printer> printer,
                             std::function<void(pressbridge::logon_outcome)> done,
                             std::function<bool()> wanted = {}) override;
  bool isPerson(const std::string& user) override;
  // Checks waiting for the worker; more are unavailable. 64, or the number
  // in PB_MAX_QUEUED_LOGONS (tests make it small).
  static size_t maxQueuedLogons();
  // Checks waiting now.
  size_t queuedLogons() const { return logons.size(); }
  int intSetting(const std::string& name, int fallback) override;
  void setIntSetting(const std::string& name, int value) override;
  void watchJob(pressbridge::smart_ptr<pressbridge::model::printer> printer,
                pressbridge::smart_ptr<pressbridge::model::job> job) override;

  // Jobs followed on their printer until they end: one thread polls every
  // watched job once a second (job_watch.cpp).
  static constexpr int watchIntervalMilliseconds = 1000;
  // While the spooler does not answer, a watched job keeps its state and is
  // polled after a pause that doubles up to this.
  static constexpr DWORD spoolerRetryMaxMilliseconds = 60 * 1000;
  // The IPP job state for a JOB_INFO_1 status; 0 (queued) is pending,
  // unknown bits keep the current state.
  static int jobStateForStatus(DWORD status, int current);
  // A running process whose image file name contains "pc-print.exe".
  static bool isProcessRunning();

  // Starts one printer set-up pass unless one runs; always true. Main thread.
  virtual bool setupPrinters();
  // Create or replace the file and write the buffer; true when written.
  virtual bool writeFile(const std::wstring& path, const void* data, DWORD size);
  // Read the whole file into a new buffer the caller frees with delete[].
  virtual bool readFile(const std::wstring& path, BYTE** data, DWORD* size);
  // A copy with each of * / : < > ? \ | replaced by "_".
  virtual pressbridge::ustring sanitizeFileName(const std::wstring& name);

  // component
  int applicationWillInitialize() override;
  int applicationDidInitialize() override;
  void applicationWillTerminate() override;

  // Runs until the stop event arrives; the console run installs the console
  // control handler first.
  int RunConsole();
  int Run();
  int ServiceSpecificRun();

  int SetupStopEvent();
  int RegisterStopEvent();
  int UnregisterStopEvent();

  static BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType);
  static void StopNotification(HANDLE handle, void* context);
  static void printerChangeNotification(HANDLE handle, void* context);

  // The printer set-up pass and its helpers (printer set-up and status).
  PRINTER_INFO_2W* enumPrinters(DWORD& count);
  pressbridge::smart_ptr<pressbridge::model::printer> setupPrinter(const PRINTER_INFO_2W& info);
  void getMargins(const PRINTER_INFO_2W& info, HANDLE printer, int paperId, pressbridge::model::margins& out);
  bool updatePrinterState(const PRINTER_INFO_2W& info, pressbridge::smart_ptr<pressbridge::model::printer> printer);

  HANDLE printServer;         // the local print server; INVALID_HANDLE_VALUE while not open
  HANDLE changeNotification;  // printer changes on printServer; INVALID_HANDLE_VALUE when none
  bool setupRunning;          // a set-up pass runs; main thread only
  HANDLE stopEvent;           // auto-reset; null after a failed creation
  int quit;                   // set by the stop notification

 private:
  struct logon {
    std::string user;
    std::string password;
    std::function<void(pressbridge::logon_outcome)> done;
    std::function<bool()> wanted;
    bool isWanted() const { return !wanted || wanted(); }
  };
  // Ends the queued checks nobody wants any more.
  void dropUnwanted();
  bool mayLogOn(const std::string& user, const pressbridge::smart_ptr<pressbridge::model::printer>& printer);
  // A network logon through PAM; any thread.
  static bool logOn(const std::string& user, const std::string& password);
  void startLogon();
  void logonEnded(logon& ended, pressbridge::logon_outcome outcome);
  std::deque<logon> logons;  // main thread only
  bool logonRunning = false;

  // Starts the thread that opens the print server (retrying until it
  // answers) and asks for change notifications; then, on the main thread,
  // watches them and runs the first set-up.
  void connectSpooler();
  void spoolerConnected(HANDLE server, HANDLE change, int changeError);
  // Drops the change notification and the print server handle.
  void disconnectSpooler();
  // A refused subscription is asked for again after a while, on a worker
  // thread, until it works or the spooler is let go.
  void subscribeLater();
  void subscribed(unsigned generation, HANDLE change, int changeError);
  // Watches the change notification; false when the run loop cannot.
  bool watchChanges(HANDLE change);
  unsigned subscriptionGeneration = 0;  // main thread only; a retry of an older one is dropped
};
