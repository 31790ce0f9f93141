// A thread that runs one closure and ends.
#pragma once
#include <windef.h>
#include "core/object.h"
#include "core/runloop.h"

namespace pressbridge {

class thread : public ref_counted_object {
 public:
  thread();
  // Closes the thread's handle without waiting for it: keep the object (for
  // example a smart pointer captured in the body) until the body has ended.
  ~thread() override;

  // Starts a new thread running the body; true when it was created. The body
  // belongs to the new thread, so a smart pointer to this object captured in
  // it is released when the body is destroyed, once it has run.
  bool start(task body);

  HANDLE handle;
};

}  // namespace pressbridge
