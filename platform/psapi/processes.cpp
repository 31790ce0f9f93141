// The process list over /proc: EnumProcesses, OpenProcess and the image
// file name of a process.
#include <windows.h>
#include <psapi.h>
#include <dirent.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include "kernel32/errors.h"
#include "kernel32/handle.h"
#include "kernel32/text.h"

namespace {

// Answers process queries from /proc: enumeration collects the numeric directory names, opening
// checks that the pid's directory is there, and the image name comes from the files below it. An
// open handle stands for an object that keeps just the pid, so each name query reads /proc afresh.
// The handle is looked up again by type, and one of another kind ends in ERROR_INVALID_HANDLE.
class ProcessHandle : public pb::kernel::Object {
 public:
  explicit ProcessHandle(DWORD pid) : pid(pid) {}
  DWORD pid;
};

}  // namespace

BOOL EnumProcesses(DWORD* ids, DWORD cb, DWORD* bytesReturned) {
  if (!ids || !bytesReturned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DIR* dir = opendir("/proc");
  if (!dir) {
    pb::setLastErrorFromErrno();
    return FALSE;
  }
  // Room is counted in whole ids: a cb of 10 gives 2, and the last 2 bytes stay untouched.
  const DWORD room = cb / sizeof(DWORD);
  DWORD count = 0;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Names such as "self" or "meminfo" leave end on a character that is not a digit and are
    // skipped.
    if (!*entry->d_name || *end || pid == 0 || pid > UINT32_MAX) continue;
    // A full array still ends in success, so bytesReturned equal to the whole room can mean that
    // more processes exist.
    if (count == room) break;
    ids[count++] = DWORD(pid);
  }
  closedir(dir);
  *bytesReturned = count * DWORD(sizeof(DWORD));
  return TRUE;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  const std::string path = "/proc/" + std::to_string(processId);
  if (processId == 0 || access(path.c_str(), F_OK) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = pb::kernel::insert(std::make_shared<ProcessHandle>(processId));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size) {
  auto p = pb::kernel::lookupAs<ProcessHandle>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!imageFileName || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::string base = "/proc/" + std::to_string(p->pid);
  char buffer[PATH_MAX];
  // readlink writes no terminating zero; the name is built from the returned length instead.
  ssize_t n = readlink((base + "/exe").c_str(), buffer, sizeof buffer - 1);
  std::string name;
  if (n > 0) {
    name.assign(buffer, size_t(n));
  } else {
    // Kernel threads and processes we may not look into: their short name.
    std::ifstream comm(base + "/comm");
    if (!std::getline(comm, name) || name.empty()) {
      SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  std::wstring wide = pb::fromUtf8(name);
  // A name of 10 characters needs a size of 11. With a size of 5, 4 characters and a zero are
  // stored and 4 is returned, so only the last error tells a cut name from a whole one.
  if (wide.size() + 1 > size) {
    wmemcpy(imageFileName, wide.c_str(), size - 1);
    imageFileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size - 1;
  }
  wmemcpy(imageFileName, wide.c_str(), wide.size() + 1);
  return DWORD(wide.size());
}
