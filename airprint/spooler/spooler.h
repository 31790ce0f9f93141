// The print pipeline: the spool folder, job file names, and performing a
// job by its printer's action (keep, open, print on a computer's printer).
#pragma once
#include "core/object.h"
#include "core/ustring.h"
#include "data/job.h"
#include "data/printer.h"
#include "service/server.h"

namespace pressbridge {

class spooler : public component {
 public:
  virtual ustring& spoolFolder() = 0;
  // prefix + "-" + whole seconds since the system started.
  virtual ustring uniqueName(const ustring& prefix) = 0;
  // done runs once, before print returns or later on the run-loop thread.
  virtual void print(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done) = 0;
  // Deletes the job's print job on the computer's printer; done likewise.
  virtual void cancel(smart_ptr<model::printer> printer, smart_ptr<model::job> job, result_callback done) = 0;
};

}  // namespace pressbridge
