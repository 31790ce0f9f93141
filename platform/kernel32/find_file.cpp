// Listing a folder and the system time as FILETIMEs (100 ns since 1601).
#include <windows.h>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <cerrno>
#include <cwchar>
#include <string>
#include "kernel32/errors.h"
#include "kernel32/text.h"

namespace {

// Seconds from 1601 to 1970.
constexpr unsigned long long epochOffset = 11644473600ULL;

FILETIME fileTimeOf(const timespec& t) {
  // The seconds move to the 1601 epoch before scaling, and nanoseconds below 100 are dropped. One
  // second and 500 ns after 1970 gives 116444736010000005.
  const unsigned long long ticks = (static_cast<unsigned long long>(t.tv_sec) + epochOffset) * 10000000ULL +
                                   static_cast<unsigned long long>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The state behind a find handle. FindFirstFileW allocates it and FindClose frees it, except that
// a failing FindFirstFileW frees it itself. The folder is kept because readdir gives bare names
// and lstat needs a path.
struct finder {
  DIR* dir;
  std::string folder;
};

// The next entry that can be described; false at the end.
bool nextEntry(finder& f, LPWIN32_FIND_DATAW data) {
  errno = 0;
  // readdir also gives "." and "..", and both are passed on to the caller.
  while (dirent* entry = readdir(f.dir)) {
    const std::wstring name = pb::fromUtf8(entry->d_name);
    // cFileName has MAX_PATH places including the terminator, so longer names are skipped rather
    // than cut.
    if (name.size() >= MAX_PATH) continue;
    struct stat st;
    // lstat describes a link itself, so a link to a folder is not marked as a directory.
    if (lstat((f.folder + "/" + entry->d_name).c_str(), &st) != 0) continue;  // gone meanwhile
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (!S_ISDIR(st.st_mode) && !(st.st_mode & 0222)) data->dwFileAttributes = FILE_ATTRIBUTE_READONLY;
    // stat has no creation time on Linux; the inode's change time takes its place.
    data->ftCreationTime = fileTimeOf(st.st_ctim);
    data->ftLastAccessTime = fileTimeOf(st.st_atim);
    data->ftLastWriteTime = fileTimeOf(st.st_mtim);
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<unsigned long long>(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
    wmemcpy(data->cFileName, name.c_str(), name.size() + 1);
    return true;
  }
  SetLastError(errno != 0 ? pb::win32ErrorFromErrno(errno) : ERROR_NO_MORE_FILES);
  return false;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!fileName || !findData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring pattern(fileName);
  if (pattern.size() < 2 || pattern.back() != L'*' || (pattern[pattern.size() - 2] != L'\\' && pattern[pattern.size() - 2] != L'/')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  pattern.resize(pattern.size() - 2);
  auto* f = new finder{nullptr, pb::nativePath(pattern.empty() ? L"/" : pattern.c_str())};
  f->dir = opendir(f->folder.c_str());
  if (!f->dir) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : pb::win32ErrorFromErrno(errno));
    delete f;
    return INVALID_HANDLE_VALUE;
  }
  // The first entry is read at once, since the caller expects it together with the handle.
  if (!nextEntry(*f, findData)) {
    if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
    closedir(f->dir);
    delete f;
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(f);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
  if (!findFile || findFile == INVALID_HANDLE_VALUE || !findData) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The handle is the finder's own address and not an entry of the kernel handle table, so it must
  // come from FindFirstFileW and not be closed yet.
  return nextEntry(*reinterpret_cast<finder*>(findFile), findData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE findFile) {
  if (!findFile || findFile == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* f = reinterpret_cast<finder*>(findFile);
  closedir(f->dir);
  delete f;
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME systemTimeAsFileTime) {
  if (!systemTimeAsFileTime) return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *systemTimeAsFileTime = fileTimeOf(now);
}
