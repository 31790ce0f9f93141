// Who may change the computer's printers: root and the members of the
// printer administrators' group, as the print server itself has it.
#include <windows.h>
#include <securitybaseapi.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

BOOL PbIsPrinterAdministrator(ULONG uid) {
  if (uid == 0) return TRUE;
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  if (getgrnam_r("lpadmin", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return FALSE;
  const gid_t administrators = found->gr_gid;
  passwd account;
  passwd* who = nullptr;
  std::vector<char> accountBuffer(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &account, accountBuffer.data(), accountBuffer.size(), &who) != 0 ||
      who == nullptr)
    return FALSE;
  // The primary group and every supplementary one.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) return FALSE;
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == administrators) return TRUE;
  return FALSE;
}
