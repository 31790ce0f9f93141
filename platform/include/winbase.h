// kernel32: objects, waits, threads, files, time.
#pragma once
#include <windef.h>

DWORD GetLastError();
void SetLastError(DWORD code);
