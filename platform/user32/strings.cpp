// LoadStringW over the program's registered string table.
#include <windows.h>
#include <winres.h>

#include <algorithm>
#include <cwchar>

int LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int size) {
  if (!buffer || size < 0) return 0;
  const wchar_t* text = pb::res::findString(id);
  if (size == 0) {
    // The caller gets the resource's own text, read-only.
    *reinterpret_cast<const wchar_t**>(buffer) = text;
    return text ? static_cast<int>(std::wcslen(text)) : 0;
  }
  buffer[0] = L'\0';
  if (!text) return 0;
  const size_t n = std::min(std::wcslen(text), static_cast<size_t>(size - 1));
  std::wmemcpy(buffer, text, n);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}
