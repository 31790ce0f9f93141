// Job dispatch's settings, apart from the reactor's own.
#pragma once
#include <cstdint>

namespace pressbridge {
namespace dispatch {

// How long a "print" request to a desktop program may stay unanswered; a
// later reply is ignored. Tests set it shorter.
extern int printTimeoutMilliseconds;

// Whether the job's "print" request went to a desktop program that has not
// answered it yet: it can no longer be stopped from here.
bool heldByDesktop(int64_t oid);

}  // namespace dispatch
}  // namespace pressbridge
