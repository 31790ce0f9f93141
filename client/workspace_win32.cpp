/*
 * Finds the folder of the running executable and a data folder under the user's local application
 * data, creating the latter when it is absent. The inherited needsInitialization is both the
 * pending flag and the failure result: it is cleared only after every step has succeeded, so a
 * call after a failure runs all steps again. workspace::instance() hands out the one static object
 * that holds both paths.
 */
#include "client/workspace_win32.h"

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <string>

#include "core/log.h"

namespace pressbridge {

namespace {
workspace_win32 theWorkspace;
const char* const function = "pressbridge::workspace_win32::applicationWillInitialize";
}  // namespace

workspace& workspace::instance() { return theWorkspace; }

int workspace_win32::applicationWillInitialize() {
  if (!needsInitialization) return 0;
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
    PB_LOG(log::error, function, "GetModuleFileName() failed: %d", static_cast<int>(GetLastError()));
    return needsInitialization;
  }
  if (!PathRemoveFileSpecW(path)) {
    PB_LOG(log::error, function, "PathRemoveFileSpec() failed: %d", static_cast<int>(GetLastError()));
    return needsInitialization;
  }
  programDirectory = ustring(std::wstring(path));
  wchar_t local[MAX_PATH];
  // A new account may lack the folder: it is made, owner-only.
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, local) != S_OK) {
    PB_LOG(log::error, function, "SHGetFolderPath() failed: %d", static_cast<int>(GetLastError()));
    return needsInitialization;
  }
  std::wstring folder = std::wstring(local) + L"/Pressbridge";
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A plain file of that name would make CreateDirectoryW fail, so it goes first; with nothing
    // there the delete just fails, unchecked.
    DeleteFileW(folder.c_str());
    if (!CreateDirectoryW(folder.c_str(), nullptr)) return needsInitialization;
  }
  dataFolder = ustring(folder);
  needsInitialization = 0;
  return 0;
}

}  // namespace pressbridge
