// The spooler of both programs: the spool folder (owner-only, in the data
// folder), job file names, and jobs performed by their printer's action.
#pragma once
#include <deque>
#include <string>
#include "airprint/spooler/WinSpooler.h"
#include "airprint/spooler/spooler.h"

namespace pressbridge {

class spooler_impl : public spooler {
 public:
  // The spool folder's name inside the data folder.
  static const wchar_t* const folderName;

  spooler_impl();
  ~spooler_impl() override;

  // The one spooler, started first while it is pending.
  static spooler_impl& instance();

  int applicationWillInitialize() override;
  int applicationDidInitialize() override;
  void applicationWillTerminate() override;

  ustring& spoolFolder() override;
  ustring uniqueName(const ustring& prefix) override;
  void print(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done) override;
  void cancel(smart_ptr<model::printer> printer, smart_ptr<model::job> job, result_callback done) override;

  // Opening a document (action 1): a program of the printer's that ends
  // within the first bound must end with 0, and the desktop's handler must
  // end with 0 within the second; one still running then has it open.
  static constexpr DWORD openProgramMilliseconds = 2000;
  static constexpr DWORD openHandlerMilliseconds = 15000;
  // Completes (0, 9, 0) when opened, else (error, 8, 0) with the job's
  // stateMessage saying why; later, on the run loop, unless the program
  // cannot start at all.
  void open(smart_ptr<model::printer> printer, smart_ptr<model::job> job, const std::wstring& document,
            print_callback done);

  // Makes the folder owner-only.
  static bool applyPermissions(const wchar_t* folder);
  // The path quoted as one argument by the Windows command-line rules.
  static std::wstring quoteArgument(const std::wstring& text);

  ustring spoolFolderPath;
  // Jobs (oids) canceled before they reached print, oldest first; bounded,
  // as a job that another program prints never arrives here.
  static constexpr size_t maxCanceledAhead = 256;
  std::deque<int64_t> canceledAhead;
  // True when the job was canceled on its way here; it is taken off the list.
  bool takeCanceledAhead(int64_t oid);
};

}  // namespace pressbridge
