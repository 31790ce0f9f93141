// Unique temporary file names: the file is made at once, exclusively and
// owner-only, so no other account can take the name or read what follows.
#include <windows.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include "kernel32/errors.h"
#include "kernel32/text.h"

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
  if (!pathName || !tempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring folder = pathName;
  if (!folder.empty() && folder.back() != L'/' && folder.back() != L'\\') folder += L'/';
  std::wstring prefix = prefixString ? std::wstring(prefixString).substr(0, 3) : std::wstring();
  std::wstring name;
  UINT number = unique;
  if (unique != 0) {
    // The caller's number: the name only, nothing is created.
    wchar_t hex[16];
    swprintf(hex, 16, L"%X", unique & 0xFFFF);
    name = folder + prefix + hex + L".tmp";
  } else {
    std::string pattern = pb::nativePath((folder + prefix).c_str()) + "XXXXXX.tmp";
    if (pb::fromUtf8(pattern).size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    int fd = mkstemps(pattern.data(), 4);  // 0600, O_EXCL
    if (fd < 0) {
      SetLastError(errno == ENOENT ? ERROR_DIRECTORY : pb::win32ErrorFromErrno(errno));
      return 0;
    }
    close(fd);
    name = pb::fromUtf8(pattern);
    number = 0;
    for (wchar_t c : name) number = number * 31 + static_cast<UINT>(c);
    number &= 0xFFFF;
    if (number == 0) number = 1;
  }
  if (name.size() >= MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  name.copy(tempFileName, name.size());
  tempFileName[name.size()] = L'\0';
  return number;
}
