// Files and folders: program file, temporary folder, create, copy, delete.
#include <windows.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include "kernel32/errors.h"
#include "kernel32/text.h"
#include "advapi32/security_mode.h"

namespace {

// ENOENT means a missing file only when its folder exists.
void setPathError(const std::string& path) {
  // Saved first, because the stat below may change errno.
  int error = errno;
  if (error == ENOENT) {
    size_t slash = path.find_last_of('/');
    // For "/tmp/a/b" the parent is "/tmp/a". A bare "b" is looked up in "." and "/b" in "/", where
    // substr would give an empty path.
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    SetLastError(stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return;
  }
  SetLastError(pb::win32ErrorFromErrno(error));
}

// Copies the text into a caller's buffer of 'size' characters by the
// Windows rule: the length without the terminator, or the size needed with
// the terminator when it does not fit.
DWORD copyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  // "/tmp/" has 5 characters: a size of 5 writes nothing and returns 6, while a size of 6 copies
  // the terminator too and returns 5.
  if (!buffer || size < text.size() + 1) return DWORD(text.size() + 1);
  wmemcpy(buffer, text.c_str(), text.size() + 1);
  return DWORD(text.size());
}

// Copies from the current positions of both descriptors to the end of the source. On false, errno
// is that of the failed read or write, and CopyFileW saves it at once.
bool copyContents(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered, so the rest of the block is offered again until all
    // n are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

// A null module means the running program, found through /proc/self/exe. Any other handle goes to
// dlinfo, and the path comes from the loader's link map.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::string path;
  if (!module) {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the path is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
      pb::setLastErrorFromErrno();
      return 0;
    }
    path.assign(buffer, size_t(n));
  } else {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = map->l_name;
  }
  std::wstring wide = pb::fromUtf8(path);
  if (!fileName || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path of 10 characters needs a size of 11. With a size of 10 the first 9 are copied, a zero
  // follows, and 10 is returned.
  if (wide.size() + 1 > size) {
    // Cut and terminated, as Windows does.
    wmemcpy(fileName, wide.c_str(), size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wmemcpy(fileName, wide.c_str(), wide.size() + 1);
  return DWORD(wide.size());
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  const char* dir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which also keeps path.back() below valid.
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return copyOut(pb::fromUtf8(path), buffer, bufferLength);
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  if (!pathName || !*pathName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Used when no security descriptor is given. The umask still takes bits away in mkdir.
  unsigned mode = 0755;
  if (securityAttributes && securityAttributes->lpSecurityDescriptor &&
      !pbSecurityDescriptorToMode(securityAttributes->lpSecurityDescriptor, &mode)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  std::string path = pb::nativePath(pathName);
  if (mkdir(path.c_str(), mode_t(mode)) != 0) {
    // A missing folder on the way is the path's fault, not a missing file.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : pb::win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  std::string path = pb::nativePath(pathName);
  if (rmdir(path.c_str()) != 0) {
    // The general table would make this ERROR_PATH_NOT_FOUND; removing a plain file gets
    // ERROR_DIRECTORY instead.
    if (errno == ENOTDIR) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    setPathError(path);
    return FALSE;
  }
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  if (!existingFileName || !newFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string from = pb::nativePath(existingFileName), to = pb::nativePath(newFileName);
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    setPathError(from);
    return FALSE;
  }
  struct stat st;
  // Opening a folder read-only succeeds on Linux, so it is turned away here, before the target is
  // created or truncated.
  bool statted = fstat(in, &st) == 0;
  if (!statted || S_ISDIR(st.st_mode)) {
    SetLastError(statted ? ERROR_ACCESS_DENIED : pb::win32ErrorFromErrno(errno));
    close(in);
    return FALSE;
  }
  // O_EXCL makes "fail if it exists" one atomic step.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
  // The source's permission bits, less the umask, apply only to a target created here; an existing
  // one keeps its own.
  int out = open(to.c_str(), flags, st.st_mode & 0777);
  if (out < 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      setPathError(to);
    }
    close(in);
    return FALSE;
  }
  bool ok = copyContents(in, out);
  // Saved before the closes and the unlink can overwrite it; it counts only when the copy failed.
  int error = errno;
  if (ok) {
    // Set after the last write, which would otherwise move the modification time again.
    timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);  // CopyFile keeps the last-write time
  }
  // close can report a delayed write error, so its failure fails the copy. An earlier copy error
  // keeps its own code.
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(in);
  if (!ok) {
    unlink(to.c_str());
    SetLastError(pb::win32ErrorFromErrno(error));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = pb::nativePath(fileName);
  // For a folder, unlink gives EISDIR on Linux, which becomes ERROR_ACCESS_DENIED.
  if (unlink(path.c_str()) != 0) {
    setPathError(path);
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
  if (!existingFileName || !newFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string from = pb::nativePath(existingFileName), to = pb::nativePath(newFileName);
  // MoveFile never replaces an existing target.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    setPathError(from);  // an existing target: ERROR_ALREADY_EXISTS
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = pb::nativePath(fileName);
  struct stat st;
  // stat follows symbolic links: a link shows its target's attributes, and a dangling one fails as
  // missing.
  if (stat(path.c_str(), &st) != 0) {
    setPathError(path);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // Read-only means no write bit for owner, group or others: 0444 has the attribute, 0644 does
  // not. Whether the caller itself may write is not tested.
  if (!(st.st_mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
  // FILE_ATTRIBUTE_NORMAL is valid only alone, so it is returned just when nothing else applies.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}
