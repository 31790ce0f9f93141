// Named mutexes and global atoms, as the desktop program's single-instance
// rule uses them.
#pragma once
#include <windef.h>

// A named mutex is a lock file in the user's runtime folder, held with
// flock for the life of the handle; while another process holds it the call
// still returns a handle and the last error is ERROR_ALREADY_EXISTS. An
// unnamed mutex is a plain handle.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// The handle names the mutex; ownership is never taken, so this reports
// ERROR_NOT_OWNER unless the mutex was created owned.
BOOL ReleaseMutex(HANDLE mutex);
#define CreateMutex CreateMutexW

typedef WORD ATOM;
// Atoms of this process (0xC000 and up), counted: each add of the same
// text (compared without case) counts once more, each delete once less.
ATOM GlobalAddAtomW(LPCWSTR text);
ATOM GlobalDeleteAtom(ATOM atom);  // 0 on success, as on Windows
UINT GlobalGetAtomNameW(ATOM atom, LPWSTR buffer, int size);
ATOM GlobalFindAtomW(LPCWSTR text);
#define GlobalAddAtom GlobalAddAtomW

// Privileges: the layer holds none, so adjusting one reports
// ERROR_NOT_ALL_ASSIGNED.
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_QUERY 0x0008
#define SE_PRIVILEGE_ENABLED 0x00000002L
typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;
typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;
typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD length,
                           PTOKEN_PRIVILEGES previous, PDWORD returnLength);
DWORD GetVersion();
