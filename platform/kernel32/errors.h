// Windows error codes from errno, for the layer's own modules.
#pragma once
#include <windef.h>

namespace pb {
// The Win32 code for a file or system call's errno.
DWORD win32ErrorFromErrno(int error);
// SetLastError(win32ErrorFromErrno(errno)).
void setLastErrorFromErrno();
}  // namespace pb
