// The folder where this user's processes meet: named mutexes and the
// broadcast sockets live there.
#pragma once
#include <string>

namespace pb {
// $XDG_RUNTIME_DIR when it is set, else (as under su) a 0700 folder of this
// user's own in the temporary folder, "pressbridge-<uid>", whose owner and
// mode are checked; when another account holds that name, the first of
// "pressbridge-<uid>-1" ... that is this user's; when another account took
// them all, or $XDG_RUNTIME_DIR is not this user's own, "pressbridge-runtime"
// in the user's data folder ($XDG_DATA_HOME, else ~/.local/share), which no
// other account can take first; said on standard error. Empty, with the
// last error set, when none can be used.
std::string userRuntimeFolder();
}  // namespace pb
