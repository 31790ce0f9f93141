// Process tokens: the layer's processes hold no Windows privilege, so an
// adjustment succeeds as a call and reports that nothing was assigned.
#include <windows.h>

#include <cwchar>
#include <memory>
#include "kernel32/handle.h"

namespace {
struct Token : pb::kernel::Object {};
HANDLE const currentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}  // namespace

HANDLE GetCurrentProcess() { return currentProcess; }

// Major version 6 in the low byte, high bit clear: the NT family.
DWORD GetVersion() { return 6u | (1u << 8); }

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (process != currentProcess || !token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = pb::kernel::insert(std::make_shared<Token>());
  return *token != nullptr;
}

BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, PLUID luid) {
  static const wchar_t* const known[] = {L"SeTcbPrivilege", L"SeShutdownPrivilege", L"SeDebugPrivilege"};
  for (DWORD i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (name && luid && wcscmp(name, known[i]) == 0) {
      luid->LowPart = 7 + i;
      luid->HighPart = 0;
      return TRUE;
    }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, PDWORD) {
  if (!pb::kernel::lookupAs<Token>(token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}
