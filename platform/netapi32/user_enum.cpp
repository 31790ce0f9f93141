// NetUserEnum over the passwd database: the accounts of people, in the
// database's order, in batches no larger than the caller's preferred length.
#include <lm.h>
#include <winerror.h>

#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel32/text.h"
#include "netapi32/accounts.h"

namespace pb::net {

// An enumeration reads the uid range and the shells, filters the passwd entries into a list of
// names, and copies a slice of that list into one malloc block: first the array of USER_INFO_0,
// then the strings it points to. The resume handle is an index into this list, which is rebuilt on
// each call, so it fits only while the accounts stay the same. The caller releases the block as a
// whole with NetApiBufferFree.
uidRange readUidRange(const char* path) {
  uidRange range;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key[0] == '#') continue;
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(value.c_str(), &end, 10);
    // strtoul accepts a minus sign and stops quietly at trailing text, so both are refused here:
    // "1000x" leaves the default in place. The highest 32-bit value is excluded because it is
    // (uid_t)-1, which means no user.
    if (errno || end == value.c_str() || *end || value[0] == '-' || n > 0xFFFFFFFEul) continue;
    if (key == "UID_MIN") range.first = static_cast<uid_t>(n);
    if (key == "UID_MAX") range.last = static_cast<uid_t>(n);
  }
  return range;
}

std::set<std::string> readShells(const char* path) {
  std::set<std::string> shells;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    // A comment may also follow a shell on the same line.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string shell;
    if (words >> shell) shells.insert(shell);
  }
  return shells;
}

bool isLoginShell(const std::string& shell, const std::set<std::string>& shells) {
  if (shell.empty() || !shells.count(shell)) return false;
  const size_t slash = shell.rfind('/');
  // Compares the last path part, so /usr/sbin/nologin is refused even when it is listed.
  const std::string name = slash == std::string::npos ? shell : shell.substr(slash + 1);
  return name != "nologin" && name != "false";
}

}  // namespace pb::net

namespace {

// getpwent keeps one position per process.
std::mutex passwdLock;

std::vector<std::wstring> people() {
  const pb::net::uidRange range = pb::net::readUidRange("/etc/login.defs");
  const std::set<std::string> shells = pb::net::readShells("/etc/shells");
  std::vector<std::wstring> names;
  // Held for the whole walk. The entry points to storage that the next getpwent call may
  // overwrite, so the name is copied within the loop.
  std::lock_guard<std::mutex> hold(passwdLock);
  setpwent();
  while (passwd* entry = getpwent()) {
    if (entry->pw_uid < range.first || entry->pw_uid > range.last) continue;
    if (!entry->pw_name || !*entry->pw_name) continue;
    if (!pb::net::isLoginShell(entry->pw_shell ? entry->pw_shell : "", shells)) continue;
    names.push_back(pb::fromUtf8(entry->pw_name));
  }
  endpwent();
  return names;
}

// With 8-byte pointers and 4-byte wchar_t, a three-letter name takes 8 + 4 * 4 = 24 bytes.
size_t entrySize(const std::wstring& name) { return sizeof(USER_INFO_0) + (name.size() + 1) * sizeof(wchar_t); }

}  // namespace

NET_API_STATUS NetUserEnum(LPCWSTR server, DWORD level, DWORD filter, LPBYTE* buffer, DWORD preferredLength,
                           LPDWORD entriesRead, LPDWORD totalEntries, LPDWORD resumeHandle) {
  if (!buffer || !entriesRead || !totalEntries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entriesRead = 0;
  *totalEntries = 0;
  // Only this computer's accounts.
  if (server && *server) return NERR_InvalidComputer;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (filter != 0 && !(filter & FILTER_NORMAL_ACCOUNT)) return NERR_Success;
  const std::vector<std::wstring> names = people();
  size_t start = resumeHandle ? *resumeHandle : 0;
  // Keeps the subtraction for the total below from wrapping around.
  if (start > names.size()) start = names.size();
  // At least one entry per call, so that a caller with a small length
  // still gets through the list.
  size_t end = start, bytes = 0;
  while (end < names.size()) {
    const size_t more = entrySize(names[end]);
    // With entries of 24 bytes and a preferred length of 50, two fit and the third would make 72,
    // so the batch ends at 48.
    if (end > start && preferredLength != MAX_PREFERRED_LENGTH && bytes + more > preferredLength) break;
    bytes += more;
    ++end;
  }
  *totalEntries = static_cast<DWORD>(names.size() - start);
  if (end > start) {
    auto* block = static_cast<BYTE*>(std::malloc(bytes));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    auto* info = reinterpret_cast<USER_INFO_0*>(block);
    // The strings begin right behind the array; bytes counted both parts, so they fill the block
    // exactly.
    auto* text = reinterpret_cast<wchar_t*>(block + (end - start) * sizeof(USER_INFO_0));
    for (size_t i = start; i < end; ++i) {
      info[i - start].usri0_name = text;
      std::wmemcpy(text, names[i].c_str(), names[i].size() + 1);
      text += names[i].size() + 1;
    }
    *buffer = block;
  }
  *entriesRead = static_cast<DWORD>(end - start);
  if (end < names.size()) {
    if (resumeHandle) *resumeHandle = static_cast<DWORD>(end);
    return ERROR_MORE_DATA;
  }
  // Back to 0, so that the next call starts from the beginning.
  if (resumeHandle) *resumeHandle = 0;
  return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}
