// Known folders. Each can be moved by an environment variable so that tests
// (and packagers) can run in folders of their own.
#include <windows.h>
#include <shlobj.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "kernel32/errors.h"
#include "kernel32/text.h"

namespace {

// Turns a CSIDL number into a folder path and creates the folder on request. SHGetFolderPathW gets
// the path and its creation mode from folderPath, insists on an absolute path, creates missing
// levels when CSIDL_FLAG_CREATE is set and copies the result out as wide characters. An empty
// string means "not known" throughout: unset and empty variables read alike, and a home folder
// that cannot be found ends as ERROR_PATH_NOT_FOUND.
std::string environment(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : "";
}

std::string homeFolder() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  // The entry's strings lie in the local buffer; returning pw_dir as a std::string copies it
  // before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "";
}

// XDG_DOCUMENTS_DIR of the user's user-dirs.dirs ("$HOME/..." or an
// absolute path), else the home folder, as xdg-user-dir answers.
std::string documentsFolder() {
  const std::string home = homeFolder();
  std::string config = environment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset.
  if (config.empty() || config[0] != '/') config = home.empty() ? "" : home + "/.config";
  std::string found;
  if (FILE* f = config.empty() ? nullptr : fopen((config + "/user-dirs.dirs").c_str(), "re")) {
    char line[4096];
    while (fgets(line, sizeof line, f)) {
      std::string text = line;
      const std::string key = "XDG_DOCUMENTS_DIR=\"";
      // The key must start the line, which also skips lines commented out with '#'.
      if (text.compare(0, key.size(), key) != 0) continue;
      const size_t end = text.find('"', key.size());
      if (end == std::string::npos) continue;
      std::string value = text.substr(key.size(), end - key.size());
      // With the home folder /home/me, "$HOME/Papers" becomes /home/me/Papers. With no home folder
      // the value turns empty and is dropped below.
      if (value.compare(0, 5, "$HOME") == 0)
        value = home.empty() ? "" : home + value.substr(5);
      // A later valid line replaces an earlier one, as it would if a shell read the file.
      if (!value.empty() && value[0] == '/') found = value;
    }
    fclose(f);
  }
  return found.empty() ? home : found;
}

// The folder and the mode it is created with.
bool folderPath(int csidl, std::string& path, mode_t& mode) {
  switch (csidl) {
    case CSIDL_PERSONAL:
      path = documentsFolder();
      mode = 0700;
      return true;
    case CSIDL_COMMON_APPDATA:
      path = environment("PB_COMMON_APPDATA");
      if (path.empty()) path = "/var/lib";
      mode = 0755;
      return true;
    case CSIDL_LOCAL_APPDATA:
      path = environment("PB_LOCAL_APPDATA");
      if (path.empty()) {
        path = environment("XDG_DATA_HOME");
        if (path.empty() || path[0] != '/') {
          std::string home = homeFolder();
          path = home.empty() ? "" : home + "/.local/share";
        }
      }
      mode = 0700;  // a user's data folder is private to that user
      return true;
    default:
      return false;
  }
}

// mkdir -p; false with errno set.
bool createFolders(const std::string& path, mode_t mode) {
  // For "/a/b" this makes "/a" and then "/a/b". Starting at 1 passes over the leading slash, which
  // would give an empty name.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // mkdir also says EEXIST for a plain file of that name, so the final path is checked to be a
  // folder.
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path) {
  std::string found;
  mode_t mode = 0755;
  // The folder number is in the low byte; flags such as CSIDL_FLAG_CREATE lie above it.
  if (!path || !folderPath(folder & 0xFF, found, mode)) return E_INVALIDARG;
  if (found.empty() || found[0] != '/') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return E_FAIL;
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  struct stat st;
  if (stat(found.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!(folder & CSIDL_FLAG_CREATE)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return E_FAIL;
    }
    if (!createFolders(found, mode)) {
      pb::setLastErrorFromErrno();
      return E_FAIL;
    }
  }
  std::wstring wide = pb::fromUtf8(found);
  // MAX_PATH includes the final zero, so at most 259 characters pass.
  if (wide.size() >= MAX_PATH) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return E_FAIL;
  }
  wmemcpy(path, wide.c_str(), wide.size() + 1);
  return S_OK;
}
