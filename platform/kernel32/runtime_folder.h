// The folder where this user's processes meet: named mutexes and the
// broadcast sockets live there.
#pragma once
#include <string>

namespace pb {
// $XDG_RUNTIME_DIR when it is set, else (as under su) a 0700 folder of this
// user's own under /tmp, whose owner and mode are checked. Empty, with the
// last error set, when neither can be used.
std::string userRuntimeFolder();
}  // namespace pb
