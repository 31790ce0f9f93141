// Loadable modules over dlopen.
#include <windows.h>
#include <dlfcn.h>
#include <string>
#include "kernel32/module.h"
#include "kernel32/text.h"

namespace pb {

// Maps the Windows module calls onto dlopen, dlsym and dlclose, with the dlopen handle itself
// serving as the HMODULE. Both LoadLibrary forms turn the name into a '/'-separated path and pass
// it to load, which asks programFolder where to look first. Since dlopen counts references, each
// successful load needs its own FreeLibrary.
std::string programFolder() {
  wchar_t program[4096];
  const DWORD n = GetModuleFileNameW(nullptr, program, 4096);
  if (n == 0 || n >= 4096) return std::string();
  std::string path = toUtf8(program, n);
  // Without a '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is erased
  // and the result is empty.
  path.erase(path.find_last_of('/') + 1);
  return path;
}

}  // namespace pb

namespace {

// A bare file name is looked for beside the program first, as Windows does,
// then where the dynamic loader looks.
HMODULE load(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* module = nullptr;
  // Backslashes are already '/' here, so "bin\x.so" counts as a path and goes straight to the
  // second dlopen.
  if (name.find('/') == std::string::npos) {
    const std::string folder = pb::programFolder();
    if (!folder.empty()) module = dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!module) module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) SetLastError(ERROR_MOD_NOT_FOUND);
  return static_cast<HMODULE>(module);
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(pb::nativePath(fileName));
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(pb::nativePath(std::string(fileName)));
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (!module || !procName) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(module, procName);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
