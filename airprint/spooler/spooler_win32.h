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

  // Makes the folder owner-only.
  static bool applyPermissions(const wchar_t* folder);
  // The path quoted as one argument by the Windows command-line rules.
  static std::wstring quoteArgument(const std::wstring& text);

  ustring spoolFolderPath;
  // Jobs (oids) canceled before they reached print, oldest first; bounded,
  // as a job that another program prints never arrives here.
  static constexpr size_t maxCanceledAhead = 256;
  std::deque<int64_t> canceledAhead;
};

}  // namespace pressbridge
