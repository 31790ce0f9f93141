// A stored job as an IPP job: its attribute set, built from its row, which
// is read afresh each time so that the state reported is the stored one.
#pragma once
#include <cstdint>
#include "airprint/object.h"
#include "airprint/printer.h"

namespace pressbridge {
namespace airprint {

class job : public object {
 public:
  // Keeps the row's oid and a use of the printer the job was sent to. The
  // caller builds the attribute set next.
  job(int64_t oid, smart_ptr<airprint::printer> printer);
  ~job() override;

  bool setupAttributes() override;
  // The static attributes are copied in full: a Print-Job answer is written
  // after the job has been handed off.
  void getAttributes(cups_array_t* requested, ipp_t* response) override;
  // A job has nothing that depends on a refresh.
  void refresh() override;

  // A new use of the job's printer.
  smart_ptr<airprint::printer> printer() const;

  // The IPP job-id: the low 32 bits of the row's oid.
  int32_t jobID() const;

  const int64_t oid;

 private:
  smart_ptr<airprint::printer> owner;
};

}  // namespace airprint
}  // namespace pressbridge
