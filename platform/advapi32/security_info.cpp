// A file's DACL read from and written to its POSIX mode.
#include <windows.h>
#include <aclapi.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "advapi32/security_mode.h"
#include "kernel32/errors.h"

namespace {

// Presents an open file's permission bits as a Windows DACL and applies a DACL back as a mode. The
// handle calls accept only file objects and DACL requests, turn the handle into a descriptor
// number, and pass it to the two functions that work on descriptors. Reading goes from fstat
// through the SID and ACL builders into a single returned block; writing goes through pbAclToMode
// into fchmod. Failures come back as Windows error codes in the return value.
int descriptorOf(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return -1;
  return pbHandleFileDescriptor(handle);
}

constexpr SECURITY_INFORMATION kDaclOnly =
    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;

}  // namespace

DWORD pbFileDescriptorDacl(int fd, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (fstat(fd, &st) != 0) return pb::win32ErrorFromErrno(errno);

  // Only the "other" bits are consulted. A mode of 0754 gives Everyone FILE_GENERIC_READ, because
  // its last digit is 4; the group digit 5 plays no part.
  ACCESS_MASK rights = 0;
  if (st.st_mode & S_IROTH) rights |= FILE_GENERIC_READ;
  if (st.st_mode & S_IWOTH) rights |= FILE_GENERIC_WRITE | FILE_DELETE_CHILD;
  if (st.st_mode & S_IXOTH) rights |= FILE_GENERIC_EXECUTE;

  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
    return ERROR_NOT_ENOUGH_MEMORY;
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  // With no rights the entry is skipped, leaving an ACL with no entries. That maps back to 0700,
  // while a NULL DACL would mean 0777.
  entry.grfAccessMode = rights ? SET_ACCESS : NOT_USED_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  ACL empty{ACL_REVISION, 0, sizeof(ACL), 0, 0};
  PACL acl = nullptr;
  DWORD rc = SetEntriesInAclW(1, &entry, &empty, &acl);
  // SetEntriesInAclW copied the SID bytes into the ACL, so the SID can go now, before the result
  // is checked, and no path leaks it.
  FreeSid(everyone);
  if (rc != ERROR_SUCCESS) return rc;

  // One block: the descriptor, then the DACL it points to.
  size_t aclSize = acl->AclSize;
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR) + aclSize));
  if (!block) {
    LocalFree(acl);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::memcpy(block + sizeof(SECURITY_DESCRIPTOR), acl, aclSize);
  LocalFree(acl);
  // Initialising must come first: SetSecurityDescriptorDacl rejects a block whose revision is not
  // yet set.
  InitializeSecurityDescriptor(block, SECURITY_DESCRIPTOR_REVISION);
  PACL inside = reinterpret_cast<PACL>(block + sizeof(SECURITY_DESCRIPTOR));
  SetSecurityDescriptorDacl(block, TRUE, inside, FALSE);
  *descriptor = block;
  if (dacl) *dacl = inside;
  return ERROR_SUCCESS;
}

DWORD pbSetFileDescriptorDacl(int fd, const ACL* dacl) {
  struct stat st;
  if (fstat(fd, &st) != 0) return pb::win32ErrorFromErrno(errno);
  // Keeps the set-id and sticky bits, which a DACL cannot express. For a file at 04755, an empty
  // DACL gives 04000 | 0700 = 04700.
  mode_t mode = (st.st_mode & 07000) | pbAclToMode(dacl);
  if (fchmod(fd, mode) != 0) return pb::win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  // Any request beyond the DACL is refused outright rather than answered in part. The two
  // protection flags are tolerated but have no effect.
  if (type != SE_FILE_OBJECT || (info & ~kDaclOnly) || !(info & DACL_SECURITY_INFORMATION))
    return ERROR_NOT_SUPPORTED;
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  int fd = descriptorOf(handle);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  // These parts are not supplied, so the outputs are nulled to keep callers from using stale
  // pointers.
  if (owner) *owner = nullptr;
  if (group) *group = nullptr;
  if (sacl) *sacl = nullptr;
  return pbFileDescriptorDacl(fd, dacl, descriptor);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      PACL dacl, PACL sacl) {
  if (type != SE_FILE_OBJECT || (info & ~kDaclOnly) || !(info & DACL_SECURITY_INFORMATION))
    return ERROR_NOT_SUPPORTED;
  int fd = descriptorOf(handle);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  // A null dacl is meaningful here: it grants everyone full access, mode 0777.
  return pbSetFileDescriptorDacl(fd, dacl);
}
