// kernel32: objects, waits, threads, files, time.
//
// A HANDLE is a pointer to a reference-counted layer object (event, thread,
// Winsock event). CloseHandle drops the caller's reference; the object goes
// away when nothing (a wait in progress, a running thread) holds it any more.
#pragma once
#include <windef.h>
#include <winerror.h>
#include <pthread.h>

DWORD GetLastError();
void SetLastError(DWORD code);

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Objects and waits. WaitForMultipleObjects takes 1 to 64 handles (else
// WAIT_FAILED, ERROR_INVALID_PARAMETER; a handle that is not open or not
// waitable: ERROR_INVALID_HANDLE). Waiting for any, the lowest signalled
// index is returned and only that object is taken (an auto-reset event
// reset); waiting for all takes every object at once.
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 WAIT_ABANDONED
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 ((DWORD)0x00000000L)

// Unnamed events only (a name gives ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
#define CreateEvent CreateEventW
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE object);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// This layer's own: waits for any like WaitForMultipleObjects, then takes
// every object found signalled by the same look, not only the lowest, and
// writes their indexes in handle order to `signalled` (room for `count`)
// and their number to `taken`. WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD pbWaitForSignalledObjects(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD* signalled,
                                DWORD* taken);

// Waitable timers (unnamed, without completion routines). A negative due
// time is relative in 100 ns units, a positive one an absolute FILETIME;
// setting a timer makes it non-signalled, cancelling leaves its state.
typedef void (*PTIMERAPCROUTINE)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name);
#define CreateWaitableTimer CreateWaitableTimerW
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE completion,
                      LPVOID argument, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

// Critical sections: recursive mutexes.
typedef struct _CRITICAL_SECTION {
  pthread_mutex_t mutex;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Threads and time.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
void Sleep(DWORD milliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
#define STILL_ACTIVE 259
// A process handle (ShellExecuteExW): STILL_ACTIVE while it runs, then its
// exit status, or 128 + the signal that ended it.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Files and folders. Paths are Linux paths; '\\' separates like '/'.
// GetModuleFileNameW(NULL) is /proc/self/exe; GetTempPathW is $TMPDIR or
// /tmp, with a trailing '/'. CreateDirectoryW: mode 0755 without a security
// descriptor, else the mode the descriptor maps to (both under the umask);
// ERROR_ALREADY_EXISTS when the path exists (nothing is changed),
// ERROR_PATH_NOT_FOUND when its folder is missing. CopyFileW with
// failIfExists gives ERROR_FILE_EXISTS for an existing target.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
BOOL RemoveDirectoryW(LPCWSTR pathName);
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
BOOL DeleteFileW(LPCWSTR fileName);
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
DWORD GetFileAttributesW(LPCWSTR fileName);
// With unique 0: creates the file (mode 0600, exclusively) as pathName +
// prefix (3 characters at most) + a unique part + ".tmp" and returns a
// nonzero number; otherwise only builds the name from unique. The name must
// fit in MAX_PATH characters (ERROR_BUFFER_OVERFLOW).
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
// Listing a folder: the pattern is a folder followed by "\\*" or "/*"
// (other wildcards are not offered); "." and ".." are listed as on
// Windows. ERROR_FILE_NOT_FOUND for an empty match, ERROR_NO_MORE_FILES at
// the end. Times are FILETIMEs (100 ns since 1601).
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);
void GetSystemTimeAsFileTime(LPFILETIME systemTimeAsFileTime);
#define GetModuleFileName GetModuleFileNameW
#define GetTempPath GetTempPathW
#define CreateDirectory CreateDirectoryW
#define CopyFile CopyFileW
#define DeleteFile DeleteFileW
#define GetFileAttributes GetFileAttributesW
#define GetTempFileName GetTempFileNameW

// File handles. Sharing modes are accepted and not enforced (Linux has no
// mandatory sharing). A folder opens only with FILE_FLAG_BACKUP_SEMANTICS
// (else ERROR_ACCESS_DENIED); a handle opened for READ_CONTROL | WRITE_DAC
// alone reads and sets the DACL (GetSecurityInfo/SetSecurityInfo). New
// files get mode 0666 under the umask, or the mode a security descriptor
// maps to.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
#define CreateFile CreateFileW
// Overlapped I/O is not offered: lpOverlapped must be null.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
// The low 32 bits of the size (the high ones in *fileSizeHigh when given);
// INVALID_FILE_SIZE with the last error on failure.
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);

// Names and environment. The computer name is the host name up to its first
// dot, in its own case, and may be longer than MAX_COMPUTERNAME_LENGTH.
#define MAX_COMPUTERNAME_LENGTH 15
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
#define GetComputerName GetComputerNameW

// Local memory: plain heap blocks.
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

// Debugger output goes nowhere.
void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);
#define OutputDebugString OutputDebugStringW

// Loadable modules over dlopen. A bare file name is looked for beside the
// program first, then where the dynamic loader looks; ERROR_MOD_NOT_FOUND
// and ERROR_PROC_NOT_FOUND as on Windows.
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
#define LoadLibrary LoadLibraryW
