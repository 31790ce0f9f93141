// advapi32: building ACLs and reading or setting a file's DACL.
//
// SetEntriesInAclW returns an ACL that the caller frees with LocalFree.
// GetSecurityInfo/SetSecurityInfo work on files and folders only
// (SE_FILE_OBJECT) and on the DACL only: a file's DACL is what its POSIX mode
// says (see platform/advapi32/security_mode.h).
#pragma once
#include <windef.h>
#include <winerror.h>
#include <accctrl.h>
#include <securitybaseapi.h>

// Returns a Windows error code (it does not set the last error). Entries are
// merged into a copy of oldAcl (which may be NULL): GRANT_ACCESS adds rights
// to the trustee's allowed entry, SET_ACCESS replaces every entry of the
// trustee, DENY_ACCESS adds a denied entry (denied entries come first),
// REVOKE_ACCESS removes the trustee's entries. Only TRUSTEE_IS_SID trustees.
// With no entries and no oldAcl, *newAcl is NULL.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);
#define SetEntriesInAcl SetEntriesInAclW

// DACL_SECURITY_INFORMATION only. *dacl points into *descriptor, which the
// caller frees with LocalFree; either may be asked for alone. The handle is a
// file or folder handle of kernel32.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// Applies the DACL as the file's mode (the owner keeps full access).
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      PACL dacl, PACL sacl);
