// The user's runtime folder, checked so that another account cannot plant
// a lock or a socket for this one.
#include "kernel32/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <windows.h>
#include "kernel32/errors.h"

namespace pb {

std::string userRuntimeFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime && runtime[0] == '/') {
    folder = runtime;
  } else {
    folder = "/tmp/pressbridge-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      setLastErrorFromErrno();
      return "";
    }
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    setLastErrorFromErrno();
    return "";
  }
  // A folder someone else made (or a link) is never used.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return "";
  }
  return folder;
}

}  // namespace pb
