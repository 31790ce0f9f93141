// Job dispatch's settings, apart from the reactor's own.
#pragma once

namespace pressbridge {
namespace dispatch {

// How long a "print" request to a desktop program may stay unanswered; a
// later reply is ignored. Tests set it shorter.
extern int printTimeoutMilliseconds;

}  // namespace dispatch
}  // namespace pressbridge
