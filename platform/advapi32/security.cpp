// SIDs, ACLs and security descriptors, kept in their Windows layout.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "advapi32/security_mode.h"

namespace {

// Builds, checks and reads SIDs, ACLs and absolute security descriptors as raw Windows memory
// layouts, and reduces a DACL to POSIX mode bits. ACL bytes are parsed into a list of Ace records,
// each owning a copy of its SID bytes; SetEntriesInAclW edits and sorts that list and writes it
// back as one block, while the mode functions walk it in order. The public calls check a
// descriptor through one shared helper before they read it or set its DACL. Nothing here is kept
// between calls, so the memory belongs to the callers.
struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
};

// The first 8 bytes hold the revision, the count and the authority, so they must fit before the
// count can be read. The count then fixes the full size: two sub-authorities need 8 + 4 * 2 = 16
// bytes.
bool validSid(const void* sid, size_t room) {
  if (!sid || room < 8) return false;
  const SID* s = static_cast<const SID*>(sid);
  if (s->Revision != SID_REVISION || s->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return false;
  return room >= 8u + 4u * s->SubAuthorityCount;
}

size_t sidLength(const void* sid) { return 8u + 4u * static_cast<const SID*>(sid)->SubAuthorityCount; }

// The length comparison comes first, so memcmp reads no further than the end of b. The SID in b
// must already have passed validSid, because its count is used here.
bool sameSid(const std::vector<BYTE>& a, const void* b) {
  return a.size() == sidLength(b) && std::memcmp(a.data(), b, a.size()) == 0;
}

// Reads an ACL's entries; false when it is malformed.
bool parseAcl(const ACL* acl, std::vector<Ace>* out) {
  // Revision 4 is accepted as well as ACL_REVISION because such ACLs use the same header and entry
  // framing; their object entries are stepped over below.
  if (acl->AclRevision != ACL_REVISION && acl->AclRevision != 4) return false;
  if (acl->AclSize < sizeof(ACL)) return false;
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (unsigned i = 0; i < acl->AceCount; ++i) {
    // The header must fit inside AclSize before it is copied out, since AceCount alone says
    // nothing about the bytes present.
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER header;
    std::memcpy(&header, base + at, sizeof header);
    // A minimum of 8 keeps the room calculation below from wrapping around and makes the loop
    // advance on each pass.
    if (header.AceSize < 8 || at + header.AceSize > acl->AclSize) return false;
    if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
      const BYTE* sid = base + at + 8;
      size_t room = header.AceSize - 8u;
      if (!validSid(sid, room)) return false;
      Ace ace;
      ace.type = header.AceType;
      ace.flags = header.AceFlags;
      std::memcpy(&ace.mask, base + at + 4, 4);
      // Takes the length from the SID itself rather than from AceSize, so padding after the SID
      // does not get into later comparisons.
      ace.sid.assign(sid, sid + sidLength(sid));
      out->push_back(std::move(ace));
    }
    // Entry kinds we do not model (object and audit entries) are dropped.
    at += header.AceSize;
  }
  return true;
}

bool sidIs(const std::vector<BYTE>& sid, BYTE authority, std::initializer_list<DWORD> subs) {
  static const BYTE zero[5] = {0, 0, 0, 0, 0};
  const SID* s = reinterpret_cast<const SID*>(sid.data());
  if (s->SubAuthorityCount != subs.size()) return false;
  if (std::memcmp(s->IdentifierAuthority.Value, zero, 5) != 0 || s->IdentifierAuthority.Value[5] != authority)
    return false;
  size_t i = 0;
  for (DWORD sub : subs) {
    DWORD have;
    // Sub-authorities are copied out with memcpy because the byte vector is accessed as raw
    // storage, starting after the 8 fixed bytes.
    std::memcpy(&have, sid.data() + 8 + 4 * i++, 4);
    if (have != sub) return false;
  }
  return true;
}

// Everyone, Users and Authenticated Users stand for every local account.
bool isEveryoneLike(const std::vector<BYTE>& sid) {
  return sidIs(sid, 1, {SECURITY_WORLD_RID}) ||
         sidIs(sid, 5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}) ||
         sidIs(sid, 5, {SECURITY_AUTHENTICATED_USER_RID});
}

// Any one matching right is enough for a bit: FILE_APPEND_DATA alone gives w. A mask of
// GENERIC_READ | GENERIC_EXECUTE gives 4 | 1 = 5.
unsigned modeBits(ACCESS_MASK mask) {
  unsigned bits = 0;
  if (mask & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) bits |= 4;
  if (mask & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD)) bits |= 2;
  if (mask & (GENERIC_EXECUTE | GENERIC_ALL | FILE_EXECUTE)) bits |= 1;
  return bits;
}

// The first entry to mention a bit decides it. If Everyone is denied write and then granted
// GENERIC_ALL, denied becomes 2 and granted becomes 7 & ~2 = 5, so the result is 0755.
unsigned modeOf(const std::vector<Ace>& aces) {
  unsigned granted = 0, denied = 0;
  for (const Ace& ace : aces) {
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    if (!isEveryoneLike(ace.sid)) continue;
    unsigned bits = modeBits(ace.mask);
    if (ace.type == ACCESS_DENIED_ACE_TYPE)
      denied |= bits & ~granted;
    else
      granted |= bits & ~denied;
  }
  return 0700u | (granted << 3) | granted;
}

const SECURITY_DESCRIPTOR* validDescriptor(const void* descriptor) {
  if (!descriptor) return nullptr;
  const SECURITY_DESCRIPTOR* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  // In a self-relative descriptor the DACL field is an offset, not a pointer, so that form is
  // refused before any caller follows sd->Dacl.
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE)) return nullptr;
  return sd;
}

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID* sid) {
  if (!authority || !sid || count > SID_MAX_SUB_AUTHORITIES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The block has room for the largest SID, 8 + 4 * 15 = 68 bytes, whatever the count. It comes
  // from calloc and so must be released through FreeSid, not LocalFree.
  SID* s = static_cast<SID*>(std::calloc(1, 8u + 4u * SID_MAX_SUB_AUTHORITIES));
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = count;
  s->IdentifierAuthority = *authority;
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  std::memcpy(reinterpret_cast<BYTE*>(s) + 8, subs, 4u * count);
  *sid = s;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// The real size of the caller's memory is unknown, so the room passed is the maximum; the check
// covers the pointer, revision and count.
BOOL IsValidSid(PSID sid) { return validSid(sid, 8u + 4u * SID_MAX_SUB_AUTHORITIES) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return IsValidSid(sid) ? static_cast<DWORD>(sidLength(sid)) : 0; }

BOOL EqualSid(PSID sid1, PSID sid2) {
  if (!IsValidSid(sid1) || !IsValidSid(sid2)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Clearing the error lets a caller tell "different" from "invalid", as both return FALSE.
  SetLastError(ERROR_SUCCESS);
  size_t n = sidLength(sid1);
  return n == sidLength(sid2) && std::memcmp(sid1, sid2, n) == 0;
}

DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
  if (!newAcl || (count > 0 && !entries)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  std::vector<Ace> aces;
  if (oldAcl && !parseAcl(oldAcl, &aces)) return ERROR_INVALID_ACL;
  // With no entries and no old ACL there is nothing to build; the call succeeds and *newAcl stays
  // null.
  if (count == 0 && !oldAcl) return ERROR_SUCCESS;

  // Entries are applied in array order to the same list, so a later SET or REVOKE also removes
  // what an earlier entry added for that SID.
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    if (e.grfAccessMode == NOT_USED_ACCESS) continue;
    if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID) return ERROR_NOT_SUPPORTED;
    const void* sid = e.Trustee.ptstrName;
    if (!IsValidSid(const_cast<void*>(sid))) return ERROR_INVALID_SID;
    // INHERITED_ACE is masked out, so whatever is added here counts as explicit.
    BYTE flags = static_cast<BYTE>(e.grfInheritance & (VALID_INHERIT_FLAGS & ~INHERITED_ACE));
    // Matches allow and deny entries alike but skips inherited ones, which therefore survive SET
    // and REVOKE.
    auto explicitOf = [&](const Ace& a) { return !(a.flags & INHERITED_ACE) && sameSid(a.sid, sid); };
    auto add = [&](BYTE type) {
      for (Ace& a : aces)
        if (a.type == type && a.flags == flags && explicitOf(a)) {
          a.mask |= e.grfAccessPermissions;
          return;
        }
      const BYTE* b = static_cast<const BYTE*>(sid);
      aces.push_back(Ace{type, flags, e.grfAccessPermissions, std::vector<BYTE>(b, b + sidLength(sid))});
    };
    switch (e.grfAccessMode) {
      case GRANT_ACCESS:
        add(ACCESS_ALLOWED_ACE_TYPE);
        break;
      case SET_ACCESS:
        std::erase_if(aces, explicitOf);
        add(ACCESS_ALLOWED_ACE_TYPE);
        break;
      case DENY_ACCESS:
        add(ACCESS_DENIED_ACE_TYPE);
        break;
      case REVOKE_ACCESS:
        std::erase_if(aces, explicitOf);
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }

  // Canonical order: explicit denials, explicit grants, then inherited entries.
  std::stable_sort(aces.begin(), aces.end(), [](const Ace& a, const Ace& b) {
    // Ranks are 0, 1 and 2, and the stable sort keeps the order within each rank. Order matters
    // because modeOf lets the first entry for a right win.
    auto rank = [](const Ace& x) { return (x.flags & INHERITED_ACE) ? 2 : (x.type == ACCESS_DENIED_ACE_TYPE ? 0 : 1); };
    return rank(a) < rank(b);
  });
  size_t size = sizeof(ACL);
  for (const Ace& a : aces) size += 8 + a.sid.size();
  // AclSize is a 16-bit field, so a larger total could not be recorded. One Everyone entry needs 8
  // + (8 + 12) = 28 bytes.
  if (size > 0xFFFF) return ERROR_INVALID_ACL;
  // The caller owns this block and frees it with LocalFree.
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  ACL header{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
  std::memcpy(block, &header, sizeof header);
  size_t at = sizeof(ACL);
  for (const Ace& a : aces) {
    ACE_HEADER h{a.type, a.flags, static_cast<WORD>(8 + a.sid.size())};
    std::memcpy(block + at, &h, sizeof h);
    std::memcpy(block + at + 4, &a.mask, 4);
    std::memcpy(block + at + 8, a.sid.data(), a.sid.size());
    at += h.AceSize;
  }
  *newAcl = reinterpret_cast<PACL>(block);
  return ERROR_SUCCESS;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // Zeroing clears Control too, so a fresh descriptor has no DACL present and maps to 0777 until
  // one is set.
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted) {
  if (!validDescriptor(descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  SECURITY_DESCRIPTOR* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  // Both flags are cleared first, so a previous DACL leaves no trace when the call is repeated.
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (daclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    if (daclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    // Only the pointer is stored; the ACL must outlive the descriptor.
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl,
                               LPBOOL daclDefaulted) {
  const SECURITY_DESCRIPTOR* sd = validDescriptor(descriptor);
  if (!sd || !daclPresent || !dacl || !daclDefaulted) {
    SetLastError(sd ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *daclPresent = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
  // Without a DACL the other two outputs are left untouched, so callers must look at *daclPresent
  // first.
  if (*daclPresent) {
    *dacl = sd->Dacl;
    *daclDefaulted = (sd->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  }
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  const SECURITY_DESCRIPTOR* sd = validDescriptor(descriptor);
  if (!sd) return FALSE;
  std::vector<Ace> aces;
  // A present but null DACL is valid; it means full access, not a malformed list.
  if ((sd->Control & SE_DACL_PRESENT) && sd->Dacl && !parseAcl(sd->Dacl, &aces)) return FALSE;
  return TRUE;
}

unsigned pbAclToMode(const ACL* dacl) {
  if (!dacl) return 0777u;
  std::vector<Ace> aces;
  // A malformed ACL falls back to owner-only access here, whereas pbSecurityDescriptorToMode
  // reports failure and leaves *mode alone.
  if (!parseAcl(dacl, &aces)) return 0700u;
  return modeOf(aces);
}

bool pbSecurityDescriptorToMode(const void* descriptor, unsigned* mode) {
  const SECURITY_DESCRIPTOR* sd = validDescriptor(descriptor);
  if (!sd || !mode) return false;
  if (!(sd->Control & SE_DACL_PRESENT) || !sd->Dacl) {
    *mode = 0777u;
    return true;
  }
  std::vector<Ace> aces;
  if (!parseAcl(sd->Dacl, &aces)) return false;
  *mode = modeOf(aces);
  return true;
}
