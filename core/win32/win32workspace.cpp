/*
 * Finds the program folder and settles where the service keeps its data. applicationWillInitialize
 * tries the machine-wide folder first and, once that stands, takes over an older database and
 * clears needsInitialization. Otherwise it points dataFolder at a private temporary folder and
 * leaves the flag set, so that the next call tries again. The database manager calls it while the
 * flag is set, before asking for dataDirectory(), so the folder is settled before SQLite opens
 * anything. An empty dataFolder means there is no place for the database.
 */
#include "core/win32/win32workspace.h"

#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"

namespace pressbridge {

namespace {
const char* const initializeName = "pressbridge::workspace_impl::applicationWillInitialize";
const wchar_t* const folderName = L"PressbridgeService";
const wchar_t* const databaseName = L"pressbridge.db";

workspace_impl theWorkspace;
}  // namespace

workspace& workspace::instance() { return theWorkspace; }

workspace_impl::workspace_impl() = default;

int workspace_impl::applicationWillInitialize() {
  if (!needsInitialization) return 0;

  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
    PB_LOG(log::error, initializeName, "GetModuleFileName() failed: %d", static_cast<int>(GetLastError()));
    return needsInitialization;
  }
  if (!PathRemoveFileSpecW(path)) {
    PB_LOG(log::error, initializeName, "PathRemoveFileSpec() failed: %d", static_cast<int>(GetLastError()));
    return needsInitialization;
  }
  programDirectory = path;

  wchar_t temporary[MAX_PATH];
  // An empty string tells useFallbackFolder that there is no temporary folder to build on.
  if (GetTempPathW(MAX_PATH, temporary) == 0) temporary[0] = L'\0';

  // Everyone may read and traverse the data folder, nothing more: rows of the
  // database decide what the service opens and runs.
  PSID everyone = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes;
  bool made = false;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    PB_LOG(log::error, initializeName, "AllocateAndInitializeSid() failed: %u", GetLastError());
  } else {
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field is read as a pointer to the SID, not as a name.
    access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    // SetEntriesInAcl returns its error instead of setting the last one.
    DWORD result = SetEntriesInAclW(1, &access, nullptr, &acl);
    if (result != ERROR_SUCCESS) {
      PB_LOG(log::error, initializeName, "SetEntriesInAcl failed: %u", result);
    } else if (!(descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH))) {
      PB_LOG(log::error, initializeName, "LocalAlloc failed: %u", GetLastError());
    } else if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
      PB_LOG(log::error, initializeName, "InitializeSecurityDescriptor() failed: %u", GetLastError());
    } else if (!SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
      PB_LOG(log::error, initializeName, "SetSecurityDescriptorDacl() failed: %u", GetLastError());
    } else {
      attributes.nLength = sizeof attributes;
      attributes.lpSecurityDescriptor = descriptor;
      attributes.bInheritHandle = FALSE;
      wchar_t folder[MAX_PATH];
      if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder))) {
        PB_LOG(log::error, initializeName, "SHGetFolderPath() failed: %u", GetLastError());
      } else if (!PathAppendW(folder, folderName) ||
                 (!CreateDirectoryW(folder, &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)) {
        PB_LOG(log::error, initializeName, "CreateDirectory() failed: %u", GetLastError());
      } else {
        dataFolder = folder;
        made = true;
      }
    }
  }

  if (made) {
    // Needs dataFolder set, and has to run before the manager makes an empty database there:
    // migrateDatabase leaves an existing file alone, so the old rows would stay behind.
    migrateDatabase();
    needsInitialization = 0;
    // Only an empty one goes: a database opened there meanwhile stays.
    if (!fallbackFolder.wide.empty()) rmdir(fallbackFolder.utf8());
    fallbackFolder = ustring();
  } else {
    useFallbackFolder(temporary);
  }

  // The descriptor only points to the ACL, so both have to live until CreateDirectoryW has run.
  // FreeSid matches AllocateAndInitializeSid; the other two are local memory.
  if (everyone) FreeSid(everyone);
  if (acl) LocalFree(acl);
  if (descriptor) LocalFree(descriptor);
  return needsInitialization;
}

void workspace_impl::useFallbackFolder(const wchar_t* temporary) {
  // Every account may write into the temporary folder, and so put a link or
  // a file of its own where the database would go: the service uses a new
  // folder there that only it can enter, the same one for every retry.
  if (!fallbackFolder.wide.empty()) {
    struct stat info;
    // lstat looks at the name itself, so a link is not followed. The mode has to match exactly:
    // 0750 or 01700 leads to a new folder.
    if (lstat(fallbackFolder.utf8(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 07777) == 0700) {
      dataFolder = fallbackFolder;
      return;
    }
  }
  // Cleared first, so that a failure below leaves dataFolder empty and the database unopened,
  // instead of keeping a folder that did not pass the check.
  fallbackFolder = ustring();
  dataFolder = ustring();
  if (!*temporary) return;
  std::string pattern = ustring(temporary).utf8();
  if (pattern.back() != '/') pattern += '/';
  pattern += "PressbridgeService-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated copy.
  // It makes the folder with mode 0700, which the check above expects on a retry.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    PB_LOG(log::error, initializeName, "mkdtemp() failed: %d", errno);
    return;
  }
  fallbackFolder = ustring(name.data());
  dataFolder = fallbackFolder;
}

void workspace_impl::migrateDatabase() {
  wchar_t newPath[MAX_PATH];
  // wcscpy does not check the size: at most MAX_PATH - 1 characters fit beside the terminator.
  if (dataFolder.wide.size() >= MAX_PATH) return;
  wcscpy(newPath, dataFolder.wide.c_str());
  if (!PathAppendW(newPath, databaseName) || PathFileExistsW(newPath)) return;

  wchar_t oldPath[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, oldPath))) return;
  if (!PathAppendW(oldPath, folderName) || !PathAppendW(oldPath, databaseName)) return;
  // TRUE makes the copy fail if the new file has appeared since the check above. The old file is
  // deleted only after the copy succeeded, so a failed one does not cost the old rows.
  if (CopyFileW(oldPath, newPath, TRUE)) DeleteFileW(oldPath);
}

int workspace_impl::applicationDidInitialize() { return needsInitialization; }

void workspace_impl::applicationWillTerminate() {}

ustring workspace_impl::dataDirectory() { return ustring(dataFolder.wide); }

}  // namespace pressbridge
