/*
 * Checks the chain that turns Windows access lists into Unix permission bits. SIDs go into
 * explicit entries, the entries are merged into an access list, the list is attached to a security
 * descriptor, and the descriptor is reduced to a mode. Small helpers build the entries and turn
 * lists back into comparable records, so expectations can be written as tables. The last tests
 * take the way back too, from the mode of a real folder to a list and to the folder again. SIDs
 * are released with FreeSid, lists and descriptors with LocalFree.
 */
#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../platform/advapi32/security_mode.h"

namespace {

// The tests allocate this many bytes and use them as a SECURITY_DESCRIPTOR, so the two sizes must
// agree.
static_assert(SECURITY_DESCRIPTOR_MIN_LENGTH == sizeof(SECURITY_DESCRIPTOR));

// Writes the usual S-R-A-... form from the last byte of the authority, which is enough for the
// small authorities used here: authority 5 with parts 32 and 545 gives S-1-5-32-545.
std::string sidText(PSID sid) {
  const SID* s = static_cast<const SID*>(sid);
  std::string out = "S-" + std::to_string(s->Revision) + "-" + std::to_string(s->IdentifierAuthority.Value[5]);
  for (int i = 0; i < s->SubAuthorityCount; ++i) out += "-" + std::to_string(s->SubAuthority[i]);
  return out;
}

// The count of 1 makes the call use the first sub-authority and ignore the zeros after it. The
// caller owns the SID and releases it with FreeSid.
PSID everyone() {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid));
  return sid;
}

// A group of the built-in domain (S-1-5-32-rid).
PSID builtinGroup(DWORD rid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, rid, 0, 0, 0, 0, 0, 0, &sid));
  return sid;
}

PSID users() { return builtinGroup(DOMAIN_ALIAS_RID_USERS); }
PSID admins() { return builtinGroup(DOMAIN_ALIAS_RID_ADMINS); }

// The entry stores the SID's address in the field meant for a name, and TRUSTEE_IS_SID tells the
// reader how to take it. Nothing is copied here, so the SID must outlive the entry.
EXPLICIT_ACCESS_W entry(PSID sid, DWORD rights, ACCESS_MODE mode, DWORD inheritance = NO_INHERITANCE) {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = rights;
  e.grfAccessMode = mode;
  e.grfInheritance = inheritance;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return e;
}

// A plain copy of one list entry, with its SID as text, so that expected lists can be compared by
// value.
struct AceView {
  int type;
  int flags;
  DWORD mask;
  std::string sid;
  bool operator==(const AceView&) const = default;
};

// Entries vary in length with their SID, so the walk advances by the size stored in each one
// instead of by sizeof. It must stop exactly at AclSize, otherwise the list's header and its
// entries disagree.
std::vector<AceView> aces(PACL acl) {
  std::vector<AceView> out;
  const BYTE* at = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
  for (int i = 0; i < acl->AceCount; ++i) {
    const ACCESS_ALLOWED_ACE* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(at);
    // The SID lies inside the entry itself, and SidStart is merely its first four bytes. Allowed
    // and denied entries share this layout, so one struct reads both.
    out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, sidText((PSID)&ace->SidStart)});
    at += ace->Header.AceSize;
  }
  EXPECT_EQ(at, reinterpret_cast<const BYTE*>(acl) + acl->AclSize);
  return out;
}

// gtest finds this function through the argument's type and uses it to show entries readably when
// a comparison fails.
void PrintTo(const AceView& a, std::ostream* os) {
  *os << "{" << a.type << "," << a.flags << "," << std::hex << a.mask << std::dec << "," << a.sid << "}";
}

TEST(Sid, WellKnownSidsAreBuilt) {
  PSID e = everyone(), u = users(), a = admins();
  EXPECT_EQ(sidText(e), "S-1-1-0");
  EXPECT_EQ(sidText(u), "S-1-5-32-545");
  EXPECT_EQ(sidText(a), "S-1-5-32-544");
  // A SID takes 8 bytes plus 4 for each sub-authority: 12 bytes with one and 16 with two.
  EXPECT_EQ(GetLengthSid(e), 12u);
  EXPECT_EQ(GetLengthSid(u), 16u);
  EXPECT_TRUE(IsValidSid(u));
  EXPECT_FALSE(EqualSid(u, a));
  PSID again = users();
  EXPECT_TRUE(EqualSid(u, again));
  EXPECT_EQ(FreeSid(again), nullptr);
  FreeSid(e);
  FreeSid(u);
  FreeSid(a);

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  SetLastError(0);
  // A SID made by this call holds at most eight sub-authorities, so a count of 9 is refused and
  // the output stays null.
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &sid));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(sid, nullptr);
}

TEST(Acl, EntriesAreMergedIntoANewList) {
  PSID e = everyone(), u = users();
  const std::string E = "S-1-1-0", U = "S-1-5-32-545";
  const int both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

  // The data folder's list: one entry for Everyone.
  EXPLICIT_ACCESS_W first = entry(e, GENERIC_READ | GENERIC_EXECUTE, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &first, nullptr, &acl), ERROR_SUCCESS);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->AclRevision, ACL_REVISION);
  EXPECT_EQ(aces(acl), (std::vector<AceView>{{0, both, GENERIC_READ | GENERIC_EXECUTE, E}}));

  // The steps build on each other: a step's change is applied to the list left by the one before,
  // so their order matters. Setting rights for Everyone drops the old entry and adds the new one
  // at the end, behind Users. A denial goes to the front and leaves the same trustee's grant in
  // place; a revoke then removes both.
  struct Step {
    const char* what;
    EXPLICIT_ACCESS_W change;
    std::vector<AceView> expected;
  } steps[] = {
      {"grant Users everything (the spool folder's merge)",
       entry(u, GENERIC_ALL, GRANT_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
       {{0, both, GENERIC_READ | GENERIC_EXECUTE, E}, {0, both, GENERIC_ALL, U}}},
      {"grant adds to the trustee's entry",
       entry(e, GENERIC_WRITE, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),
       {{0, both, GENERIC_READ | GENERIC_EXECUTE | GENERIC_WRITE, E}, {0, both, GENERIC_ALL, U}}},
      {"set replaces the trustee's entries", entry(e, FILE_GENERIC_READ, SET_ACCESS),
       {{0, both, GENERIC_ALL, U}, {0, 0, FILE_GENERIC_READ, E}}},
      {"denials come first", entry(u, FILE_WRITE_DATA, DENY_ACCESS),
       {{1, 0, FILE_WRITE_DATA, U}, {0, both, GENERIC_ALL, U}, {0, 0, FILE_GENERIC_READ, E}}},
      {"revoke removes all of the trustee's entries", entry(u, 0, REVOKE_ACCESS),
       {{0, 0, FILE_GENERIC_READ, E}}},
      {"not used changes nothing", entry(u, GENERIC_ALL, NOT_USED_ACCESS), {{0, 0, FILE_GENERIC_READ, E}}},
  };
  for (Step& step : steps) {
    PACL next = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &step.change, acl, &next), ERROR_SUCCESS) << step.what;
    EXPECT_EQ(aces(next), step.expected) << step.what;
    // The old list is freed after the merge has read it. The new one has to stand on its own,
    // since the next step still reads it.
    LocalFree(acl);
    acl = next;
  }
  LocalFree(acl);
  FreeSid(e);
  FreeSid(u);
}

TEST(Acl, Errors) {
  PSID e = everyone();
  // A value other than null shows that the failing call below really clears the output pointer.
  PACL acl = reinterpret_cast<PACL>(1);

  EXPLICIT_ACCESS_W byName = entry(e, GENERIC_ALL, SET_ACCESS);
  byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  byName.Trustee.ptstrName = const_cast<LPWSTR>(L"Everyone");
  EXPECT_EQ(SetEntriesInAclW(1, &byName, nullptr, &acl), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(acl, nullptr);

  // The entry claims to hold a SID but points to bytes that do not form one, so the content must
  // be checked and not just the form.
  BYTE junk[16] = {7, 200};
  EXPLICIT_ACCESS_W badSid = entry(junk, GENERIC_ALL, SET_ACCESS);
  EXPECT_EQ(SetEntriesInAclW(1, &badSid, nullptr, &acl), DWORD(ERROR_INVALID_SID));

  EXPLICIT_ACCESS_W good = entry(e, GENERIC_ALL, SET_ACCESS);
  EXPECT_EQ(SetEntriesInAclW(1, &good, nullptr, nullptr), DWORD(ERROR_INVALID_PARAMETER));

  ACL truncated{ACL_REVISION, 0, sizeof(ACL), 1, 0};  // claims an entry it has no room for
  EXPECT_EQ(SetEntriesInAclW(1, &good, &truncated, &acl), DWORD(ERROR_INVALID_ACL));

  // With no entries and no old list there is nothing to build: the call succeeds and gives a null
  // list.
  EXPECT_EQ(SetEntriesInAclW(0, nullptr, nullptr, &acl), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(acl, nullptr);
  FreeSid(e);
}

TEST(SecurityDescriptor, InitializedAndGivenADacl) {
  // LPTR fills the memory with zeros, so the descriptor has no valid revision until it is
  // initialised and the first call must fail.
  PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  ASSERT_NE(sd, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE));  // not initialised yet
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SECURITY_DESCR));
  EXPECT_FALSE(InitializeSecurityDescriptor(sd, 2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_UNKNOWN_REVISION));
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));

  PSID e = everyone();
  EXPLICIT_ACCESS_W all = entry(e, 0xFFFFFFFF, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &all, nullptr, &acl), ERROR_SUCCESS);
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE));
  // Both flags start at the opposite of the expected answer, so an output that was not written
  // fails the test.
  BOOL present = FALSE, defaulted = TRUE;
  PACL got = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &got, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  // The descriptor holds the address of the list and not a copy. The list must therefore live as
  // long as the descriptor is used, and both are freed separately.
  EXPECT_EQ(got, acl);
  EXPECT_TRUE(IsValidSecurityDescriptor(sd));
  EXPECT_EQ(static_cast<SECURITY_DESCRIPTOR*>(sd)->Control, SE_DACL_PRESENT);

  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  unsigned mode = 0;
  ASSERT_TRUE(pbSecurityDescriptorToMode(sa.lpSecurityDescriptor, &mode));
  EXPECT_EQ(mode, 0777u);  // all rights for Everyone, as asked

  LocalFree(acl);
  LocalFree(sd);
  FreeSid(e);
}

// Builds a descriptor with the given DACL entries the way callers do.
struct Descriptor {
  explicit Descriptor(std::vector<EXPLICIT_ACCESS_W> entries) {
    sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    EXPECT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
    // Merging into an empty list instead of null matters when there are no entries: the result is
    // a list that grants nothing, expected as 0700, whereas a null DACL would mean full access and
    // 0777.
    ACL empty{ACL_REVISION, 0, sizeof(ACL), 0, 0};
    EXPECT_EQ(SetEntriesInAclW(ULONG(entries.size()), entries.data(), &empty, &acl), ERROR_SUCCESS);
    EXPECT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE));
  }
  ~Descriptor() {
    LocalFree(acl);
    LocalFree(sd);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
};

// In these cases the owner keeps 7, and the group and other digits are equal, made from the rights
// of Everyone and Users together. Read for Users (4) and traverse for Everyone (1) give 5, hence
// 0755. With a denial, full access (7) loses write (2) and again leaves 5.
TEST(SecurityMode, DaclsMapToModes) {
  PSID e = everyone(), u = users(), a = admins();
  const DWORD inherit = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  struct Case {
    const char* what;
    std::vector<EXPLICIT_ACCESS_W> entries;
    unsigned mode;
  } cases[] = {
      {"the data folder: Everyone may read and enter",
       {entry(e, GENERIC_READ | GENERIC_EXECUTE, SET_ACCESS, inherit)}, 0755},
      {"Everyone, all rights", {entry(e, 0xFFFFFFFF, SET_ACCESS, inherit)}, 0777},
      {"Everyone, GENERIC_ALL", {entry(e, GENERIC_ALL, SET_ACCESS)}, 0777},
      {"Everyone, FILE_ALL_ACCESS", {entry(e, FILE_ALL_ACCESS, SET_ACCESS)}, 0777},
      {"Everyone, write only", {entry(e, GENERIC_WRITE, SET_ACCESS)}, 0722},
      {"Everyone, file read rights", {entry(e, FILE_GENERIC_READ, SET_ACCESS)}, 0744},
      {"Everyone, file read and execute", {entry(e, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, SET_ACCESS)}, 0755},
      {"Users, GENERIC_ALL", {entry(u, GENERIC_ALL, GRANT_ACCESS, inherit)}, 0777},
      {"Users read, Everyone execute",
       {entry(u, GENERIC_READ, GRANT_ACCESS), entry(e, FILE_TRAVERSE, GRANT_ACCESS)}, 0755},
      {"Administrators only", {entry(a, GENERIC_ALL, SET_ACCESS)}, 0700},
      {"no entries", {}, 0700},
      {"rights without a mode bit", {entry(e, WRITE_DAC | WRITE_OWNER | READ_CONTROL, SET_ACCESS)}, 0700},
      {"inherit-only entry", {entry(e, GENERIC_ALL, SET_ACCESS, inherit | INHERIT_ONLY)}, 0700},
      {"write denied before all granted",
       {entry(e, GENERIC_ALL, GRANT_ACCESS), entry(u, GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                                          FILE_DELETE_CHILD, DENY_ACCESS)},
       0755},
  };
  for (Case& c : cases) {
    Descriptor d(c.entries);
    // None of the cases expects 1, so a mode that was not written is noticed.
    unsigned mode = 1;
    ASSERT_TRUE(pbSecurityDescriptorToMode(d.sd, &mode)) << c.what;
    EXPECT_EQ(mode, c.mode) << c.what << std::oct << " got 0" << mode;
    // The list on its own must give the same mode as the descriptor that holds it.
    EXPECT_EQ(pbAclToMode(d.acl), c.mode) << c.what;
  }
  FreeSid(e);
  FreeSid(u);
  FreeSid(a);
}

TEST(SecurityMode, DescriptorsWithoutEntries) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  unsigned mode = 1;
  ASSERT_TRUE(pbSecurityDescriptorToMode(&sd, &mode));
  EXPECT_EQ(mode, 0777u);  // no DACL: default security, the umask decides
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  mode = 1;
  ASSERT_TRUE(pbSecurityDescriptorToMode(&sd, &mode));
  EXPECT_EQ(mode, 0777u);  // a NULL DACL lets everyone do everything

  // A zeroed descriptor was not initialised and is refused, as a null pointer is. The mode must
  // keep its old value after both failures.
  SECURITY_DESCRIPTOR zero{};
  mode = 1;
  EXPECT_FALSE(pbSecurityDescriptorToMode(&zero, &mode));
  EXPECT_FALSE(pbSecurityDescriptorToMode(nullptr, &mode));
  EXPECT_EQ(mode, 1u);
}

TEST(FileSecurity, FolderDaclIsReadMergedAndSet) {
  char pattern[] = "/tmp/pb-security-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // chmod sets the bits exactly, whatever the umask is. The leading 1 is the sticky bit, which has
  // no counterpart in the list and is checked at the end.
  ASSERT_EQ(chmod(pattern, 01755), 0);
  int fd = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The test frees the descriptor but not dacl, in the manner of GetSecurityInfo, where the list
  // points into the descriptor. So sd must stay allocated until the merge has read dacl.
  ASSERT_EQ(pbFileDescriptorDacl(fd, &dacl, &sd), ERROR_SUCCESS);
  // The owner's own rights do not appear in the list; the r-x of group and others becomes one
  // entry for Everyone.
  EXPECT_EQ(aces(dacl), (std::vector<AceView>{{0, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, "S-1-1-0"}}));
  unsigned mode = 0;
  ASSERT_TRUE(pbSecurityDescriptorToMode(sd, &mode));
  EXPECT_EQ(mode, 0755u);

  PSID u = users();
  // Full access for Users joins the r-x of Everyone, so the group and other digits grow from 5 to
  // 7.
  EXPLICIT_ACCESS_W grant = entry(u, GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  PACL merged = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &grant, dacl, &merged), ERROR_SUCCESS);
  ASSERT_EQ(pbSetFileDescriptorDacl(fd, merged), ERROR_SUCCESS);
  struct stat st;
  // Looks the folder up by path, to show that the change made through the descriptor reached the
  // folder itself.
  ASSERT_EQ(stat(pattern, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);  // the sticky bit is kept

  LocalFree(merged);
  LocalFree(sd);
  FreeSid(u);
  close(fd);
  rmdir(pattern);
}

TEST(FileSecurity, HandleCallErrors) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetSecurityInfo(INVALID_HANDLE_VALUE, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            DWORD(ERROR_INVALID_HANDLE));
  // The handle is just as invalid as above, but the object type is judged first, so the error
  // names the unsupported type. The owner request below is turned down ahead of the handle check
  // in the same way.
  EXPECT_EQ(GetSecurityInfo(INVALID_HANDLE_VALUE, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(SetSecurityInfo(INVALID_HANDLE_VALUE, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr),
            DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(SetSecurityInfo(INVALID_HANDLE_VALUE, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr),
            DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
