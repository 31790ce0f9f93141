// Deadlines on the run-loop thread: one waitable timer, watched by the run
// loop, serves them all, so a thousand idle connections cost no thread and
// no handle each.
#pragma once
#include <cstdint>
#include "core/runloop.h"

namespace pressbridge {
namespace deadline {

typedef uint64_t id;  // 0 is never an id

// Runs the task on the run-loop thread once the time has passed, unless it
// was cancelled first. Run-loop thread only; 0 when the timer is missing.
id schedule(int milliseconds, task work);
// Nothing happens for 0, an id that ran or one already cancelled.
void cancel(id which);
// Deadlines waiting.
size_t pending();

}  // namespace deadline
}  // namespace pressbridge
