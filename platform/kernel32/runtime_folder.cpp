// The user's runtime folder, checked so that another account cannot plant
// a lock or a socket for this one.
#include "kernel32/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <windows.h>
#include "kernel32/errors.h"

namespace pb {

namespace {

// Fallback folders tried after the first, before one of a random name.
constexpr int fallbackCandidates = 9;

// 0 when the folder is a real folder of this account that no one else may
// enter, else why not.
const char* refusal(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is no folder";
  if (st.st_uid != getuid()) return "another account made it";
  if ((st.st_mode & 0077) != 0) return "others may enter it";
  return nullptr;
}

// A folder of this account's own in the temporary folder: the usual name,
// then "-1" ... (the same for every process of the account, so the
// single-instance rule still holds), then a random name.
std::string fallbackFolder(const std::string& base) {
  const char* firstRefusal = nullptr;
  for (int n = 0; n <= fallbackCandidates; ++n) {
    const std::string folder = n == 0 ? base : base + "-" + std::to_string(n);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      setLastErrorFromErrno();
      return "";
    }
    const char* why = refusal(folder);
    if (!why) {
      if (n > 0)
        fprintf(stderr, "warning: the runtime folder %s cannot be used (%s); using %s instead\n", base.c_str(),
                firstRefusal, folder.c_str());
      return folder;
    }
    if (n == 0) firstRefusal = why;
  }
  std::string pattern = base + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    setLastErrorFromErrno();
    return "";
  }
  fprintf(stderr, "warning: the runtime folder %s cannot be used (%s); using %s instead\n", base.c_str(),
          firstRefusal, pattern.c_str());
  return pattern;
}

}  // namespace

std::string userRuntimeFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') {
    const char* tmp = getenv("TMPDIR");
    const std::string base =
        std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/pressbridge-" + std::to_string(getuid());
    // Chosen once for the temporary folder: every named object of the
    // process meets in one folder, and the warning is said once.
    static std::mutex chosenLock;
    static std::string chosenFor, chosen;
    std::lock_guard<std::mutex> hold(chosenLock);
    if (chosenFor != base || chosen.empty() || refusal(chosen)) {
      chosen = fallbackFolder(base);
      chosenFor = base;
    }
    return chosen;
  }
  const std::string folder = runtime;
  // A folder someone else made (or a link) is never used.
  if (refusal(folder)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return "";
  }
  return folder;
}

}  // namespace pb
