// Computer name, local memory, debugger output.
#include <windows.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include "kernel32/errors.h"
#include "kernel32/text.h"

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    pb::setLastErrorFromErrno();
    return FALSE;
  }
  // The short name, as the NetBIOS name is on Windows; the case is kept.
  if (char* dot = strchr(host, '.')) *dot = 0;
  std::wstring name = pb::fromUtf8(host);
  if (!buffer || *size < name.size() + 1) {
    *size = DWORD(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  wmemcpy(buffer, name.c_str(), name.size() + 1);
  *size = DWORD(name.size());
  return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* memory = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  free(memory);
  return nullptr;
}

// No debugger listens here.
void OutputDebugStringA(LPCSTR text) {}
void OutputDebugStringW(LPCWSTR text) {}
