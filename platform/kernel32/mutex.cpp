// Named mutexes over lock files: the name exists while some process holds
// the file's flock, so a crashed first instance never leaves it behind.
#include <windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <string>
#include "kernel32/errors.h"
#include "kernel32/handle.h"
#include "kernel32/runtime_folder.h"
#include "kernel32/text.h"

namespace {

struct Mutex : pb::kernel::Object {
  ~Mutex() override {
    if (fd >= 0) ::close(fd);  // lets go of the name
  }
  int fd = -1;
  bool owned = false;
};

// Names become file names: anything but letters, digits and a few marks is
// escaped, so "Global\x" cannot leave the folder.
std::string fileName(const std::wstring& name) {
  std::string utf8 = pb::toUtf8(name), out = "mutex-";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : utf8) {
    if (isalnum(c) || c == '{' || c == '}' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + ".lock";
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  auto mutex = std::make_shared<Mutex>();
  DWORD error = ERROR_SUCCESS;
  if (name && *name) {
    std::string folder = pb::userRuntimeFolder();
    if (folder.empty()) return nullptr;
    std::string path = folder + "/" + fileName(name);
    mutex->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (mutex->fd < 0) {
      pb::setLastErrorFromErrno();
      return nullptr;
    }
    if (flock(mutex->fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        pb::setLastErrorFromErrno();
        return nullptr;
      }
      // Held by another handle: this one only refers to it.
      ::close(mutex->fd);
      mutex->fd = -1;
      error = ERROR_ALREADY_EXISTS;
    }
  }
  mutex->owned = initialOwner && error == ERROR_SUCCESS;
  HANDLE handle = pb::kernel::insert(mutex);
  if (!handle) return nullptr;
  SetLastError(error);
  return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
  auto mutex = pb::kernel::lookupAs<Mutex>(handle);
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!mutex->owned) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  mutex->owned = false;
  return TRUE;
}
