// How a security descriptor becomes POSIX permissions.
//
// The owner (the process's own account) always gets rwx. Entries for
// Everyone (S-1-1-0), the Users group (S-1-5-32-545) and Authenticated Users
// (S-1-5-11) decide the group and other bits alike: read rights give r,
// write rights (write data, append, add file or folder, delete child) give
// w, execute/traverse gives x; GENERIC_* and FILE_ALL_ACCESS count as their
// parts. Entries are taken in order, so a right denied before it is granted
// stays off. Entries for other trustees and inherit-only entries do not
// change the mode; rights without a POSIX counterpart (WRITE_DAC, ...) are
// dropped.
//
//   Everyone GENERIC_READ | GENERIC_EXECUTE          -> 0755
//   Everyone GENERIC_ALL (or 0xFFFFFFFF)             -> 0777
//   an empty DACL                                    -> 0700
//   a NULL DACL (everyone may do everything)         -> 0777
//   no DACL present (default security)               -> 0777, so the
//     process umask alone decides, as for a folder made without attributes.
#pragma once
#include <windef.h>

struct _ACL;

// False for a descriptor that is NULL or not a valid revision-1 descriptor;
// then *mode is left alone. The mode is meant for mkdir/open, which apply
// the process umask.
bool pbSecurityDescriptorToMode(const void* descriptor, unsigned* mode);

// The same mapping for a DACL alone (NULL: everyone full access, 0777).
unsigned pbAclToMode(const struct _ACL* dacl);

// The DACL of an open file as its mode shows it: one entry for Everyone with
// the rights of the "other" bits (the owner's full access is implied). The
// DACL lies inside the block returned in *descriptor, which the caller frees
// with LocalFree. Returns a Windows error code.
DWORD pbFileDescriptorDacl(int fd, struct _ACL** dacl, void** descriptor);
// Sets the mode the DACL maps to (keeping the set-id and sticky bits).
DWORD pbSetFileDescriptorDacl(int fd, const struct _ACL* dacl);

// Defined by kernel32 (handle.h): the descriptor behind a file handle, -1
// for any other handle. GetSecurityInfo/SetSecurityInfo use it.
int pbHandleFileDescriptor(HANDLE handle);
