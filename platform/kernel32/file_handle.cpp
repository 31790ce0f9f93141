// File handles: CreateFileW, ReadFile, WriteFile, GetFileSize. The handle is
// a kernel File object around a descriptor, so CloseHandle and the DACL
// calls of advapi32 work on it.
#include <windows.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <string>
#include "advapi32/security_mode.h"
#include "kernel32/errors.h"
#include "kernel32/handle.h"
#include "kernel32/text.h"

namespace {

// Opens files as kernel File objects and reads, writes and measures them through their
// descriptors. CreateFileW turns the access and disposition into open flags and a security
// descriptor into a mode, then puts the File into the handle table; the other calls get the
// descriptor back from the handle. Transfers are synchronous: they loop until the whole count is
// done, the file ends or an error comes, and an OVERLAPPED is refused.
int openFlags(DWORD access, DWORD disposition, bool& ok) {
  ok = true;
  const bool reads = access & (GENERIC_READ | GENERIC_ALL);
  const bool writes = access & (GENERIC_WRITE | GENERIC_ALL);
  int flags = O_CLOEXEC | (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
  switch (disposition) {
    case CREATE_NEW:
      return flags | O_CREAT | O_EXCL;
    case CREATE_ALWAYS:
      return flags | O_CREAT | O_TRUNC;
    case OPEN_EXISTING:
      return flags;
    case OPEN_ALWAYS:
      return flags | O_CREAT;
    case TRUNCATE_EXISTING:
      // Truncating needs write access; without it the caller reports an invalid parameter.
      return writes ? flags | O_TRUNC : (ok = false, 0);
    default:
      ok = false;
      return 0;
  }
}

int descriptorOf(HANDLE file) {
  // Null and INVALID_HANDLE_VALUE skip the lookup, and a handle without a File gives -1 as well.
  int fd = file && file != INVALID_HANDLE_VALUE ? pbHandleFileDescriptor(file) : -1;
  if (fd < 0) SetLastError(ERROR_INVALID_HANDLE);
  return fd;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool ok = false;
  int flags = openFlags(desiredAccess, creationDisposition, ok);
  if (!ok) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // open uses the mode, less the umask, only for a file it creates; an existing file keeps its
  // permissions.
  unsigned mode = 0666;
  if (securityAttributes && securityAttributes->lpSecurityDescriptor &&
      !pbSecurityDescriptorToMode(securityAttributes->lpSecurityDescriptor, &mode)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = pb::nativePath(fileName);
  int fd = open(path.c_str(), flags, mode_t(mode));
  // open gives EISDIR when write access to a folder is asked for. With backup semantics it is
  // tried once more, read-only.
  if (fd < 0 && errno == EISDIR && (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
    // A folder: opened for its attributes and DACL only.
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    // Saved because the stat below may change errno.
    int error = errno;
    if (error == EEXIST) SetLastError(ERROR_FILE_EXISTS);
    else if (error == EISDIR) SetLastError(ERROR_ACCESS_DENIED);
    else if (error == ENOENT) {
      // For "/a/b.txt", an existing folder "/a" gives ERROR_FILE_NOT_FOUND and a missing one
      // ERROR_PATH_NOT_FOUND.
      size_t slash = path.find_last_of('/');
      std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      struct stat st;
      SetLastError(stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    } else SetLastError(pb::win32ErrorFromErrno(error));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // A read-only open of a folder succeeds on Linux, so without backup semantics it has to be
  // refused here.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // The File owns the descriptor from here and closes it when its last reference goes, so the
  // failure path below has no close.
  HANDLE h = pb::kernel::insert(std::make_shared<pb::kernel::File>(fd));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // Windows sets ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS found the file.
  SetLastError(0);
  return h;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  if (bytesRead) *bytesRead = 0;
  int fd = descriptorOf(file);
  if (fd < 0) return FALSE;
  // A null buffer is accepted only when no bytes are asked for.
  if (overlapped || (!buffer && bytesToRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD done = 0;
  // One read may return less than asked. Asking for 100 bytes with 30 left reads 30, then 0, and
  // succeeds with 30.
  while (done < bytesToRead) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, bytesToRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : pb::win32ErrorFromErrno(errno));
      if (bytesRead) *bytesRead = done;
      return FALSE;
    }
    if (n == 0) break;  // end of file: success with fewer bytes
    done += DWORD(n);
  }
  if (bytesRead) *bytesRead = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  if (bytesWritten) *bytesWritten = 0;
  int fd = descriptorOf(file);
  if (fd < 0) return FALSE;
  if (overlapped || (!buffer && bytesToWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD done = 0;
  while (done < bytesToWrite) {
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, bytesToWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The handle was already found, so EBADF here means a descriptor not open for writing:
      // access is denied rather than the handle invalid.
      SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : pb::win32ErrorFromErrno(errno));
      // Bytes written before the failure are still reported.
      if (bytesWritten) *bytesWritten = done;
      return FALSE;
    }
    done += DWORD(n);
  }
  if (bytesWritten) *bytesWritten = done;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  int fd = descriptorOf(file);
  if (fd < 0) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    pb::setLastErrorFromErrno();
    return INVALID_FILE_SIZE;
  }
  uint64_t size = uint64_t(st.st_size);
  // A file of 5 GiB is 0x140000000 bytes: the high part is 1 and the returned low part 0x40000000.
  if (fileSizeHigh) *fileSizeHigh = DWORD(size >> 32);
  // A low part of 0xFFFFFFFF equals INVALID_FILE_SIZE; a last error of zero tells the caller that
  // it is a real size.
  SetLastError(0);
  return DWORD(size);
}
