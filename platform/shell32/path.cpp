// Path helpers. '/' is the separator; '\' counts as one too, so that paths
// built the Windows way still split.
#include <windows.h>
#include <shlwapi.h>
#include <sys/stat.h>
#include <cwchar>
#include <string>
#include "kernel32/text.h"

namespace {

bool separator(wchar_t c) { return c == L'/' || c == L'\\'; }

}  // namespace

BOOL PathRemoveFileSpecW(LPWSTR path) {
  if (!path || !*path) return FALSE;
  size_t length = wcslen(path);
  size_t last = length;
  for (size_t i = length; i-- > 0;) {
    if (separator(path[i])) {
      last = i;
      break;
    }
  }
  if (last == length) {  // a bare name: nothing is left
    path[0] = 0;
    return TRUE;
  }
  if (last == 0) {  // "/name" keeps the root; "/" has nothing to remove
    if (path[1] == 0) return FALSE;
    path[1] = 0;
    return TRUE;
  }
  path[last] = 0;
  return TRUE;
}

BOOL PathFileExistsW(LPCWSTR path) {
  if (!path) return FALSE;
  struct stat st;
  return stat(pb::nativePath(path).c_str(), &st) == 0 ? TRUE : FALSE;
}

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (!path || !more) return FALSE;
  while (separator(*more)) ++more;
  std::wstring joined = path;
  if (*more) {
    if (!joined.empty() && !separator(joined.back())) joined += L'/';
    joined += more;
  }
  if (joined.size() >= MAX_PATH) return FALSE;
  wmemcpy(path, joined.c_str(), joined.size() + 1);
  return TRUE;
}
