// psapi: the process list over /proc.
#pragma once
#include <windef.h>

#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000

// Fills ids with up to cb / sizeof(DWORD) process ids; *bytesReturned is
// what was written (a full buffer may mean more processes).
BOOL EnumProcesses(DWORD* ids, DWORD cb, DWORD* bytesReturned);
// A handle on a running process for queries; close it with CloseHandle.
// ERROR_INVALID_PARAMETER for a process that does not exist.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// The program file of the process (its path, the form /proc gives), cut to
// size characters; the length copied, 0 with the last error.
DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size);
#define GetProcessImageFileName GetProcessImageFileNameW
