// The user's runtime folder, checked so that another account cannot plant
// a lock or a socket for this one.
#include "kernel32/runtime_folder.h"

#include <pwd.h>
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

// Fallback folders tried after the first, before one in the data folder.
constexpr int fallbackCandidates = 9;
const char* const ownFolderName = "pressbridge-runtime";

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

// This account's data folder ($XDG_DATA_HOME, else ~/.local/share): a folder
// no other account may write to, where no one can take a name first.
std::string dataFolder() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  const char* home = getenv("HOME");
  std::string folder = home && home[0] == '/' ? home : "";
  if (folder.empty()) {
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
      folder = found->pw_dir;
  }
  return folder.empty() ? "" : folder + "/.local/share";
}

// mkdir -p, the folders made owner-only.
bool makeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The last resort, the same for every process of the account: a folder in
// its data folder. Empty, with the last error set, when that is not usable.
std::string ownDataFolder(const std::string& base, const char* why) {
  const std::string data = dataFolder();
  const std::string folder = data.empty() ? "" : data + "/" + ownFolderName;
  if (folder.empty() || !makeFolders(folder)) {
    if (folder.empty()) SetLastError(ERROR_PATH_NOT_FOUND);
    else setLastErrorFromErrno();
    fprintf(stderr, "error: the runtime folder %s cannot be used (%s), nor a folder in the data folder\n",
            base.c_str(), why);
    return "";
  }
  if (const char* refused = refusal(folder)) {
    SetLastError(ERROR_ACCESS_DENIED);
    fprintf(stderr, "error: the runtime folder %s cannot be used (%s), nor %s (%s)\n", base.c_str(), why,
            folder.c_str(), refused);
    return "";
  }
  fprintf(stderr, "warning: the runtime folder %s cannot be used (%s); using %s instead\n", base.c_str(), why,
          folder.c_str());
  return folder;
}

// A folder of this account's own in the temporary folder: the usual name,
// then "-1" ... (the same for every process of the account, so the
// single-instance rule still holds), then one in its data folder, which no
// other account can take first.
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
  return ownDataFolder(base, firstRefusal);
}

}  // namespace

std::string userRuntimeFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const bool given = runtime && runtime[0] == '/';
  std::string base = given ? runtime : "";
  if (!given) {
    const char* tmp = getenv("TMPDIR");
    base = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/pressbridge-" + std::to_string(getuid());
  }
  // Chosen once for each starting point: every named object of the process
  // meets in one folder, and a warning is said once.
  static std::mutex chosenLock;
  static std::string chosenFor, chosen;
  std::lock_guard<std::mutex> hold(chosenLock);
  if (chosenFor != base || chosen.empty() || refusal(chosen)) {
    // A folder someone else made (or a link) is never used.
    const char* why = given ? refusal(base) : nullptr;
    chosen = !given ? fallbackFolder(base) : why ? ownDataFolder(base, why) : base;
    chosenFor = base;
  }
  return chosen;
}

}  // namespace pb
