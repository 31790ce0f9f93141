// Multimedia timer: milliseconds since an arbitrary start, monotonic.
#pragma once
#include <windef.h>

DWORD timeGetTime();
